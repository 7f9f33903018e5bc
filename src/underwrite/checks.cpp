/*
 * Runs sanity checks over a deal's imported documents and returns them as a list of Check entries,
 * each with an id, a severity, a message and the refs it points at. document_checks runs the
 * rent-roll checks only when the roll has units, then the T12 checks. It then reports import trace
 * ties that failed, and finally compares the two documents and the OM against each other. Each
 * kind of finding is collected first and added once, so a list holds at most one entry per id. The
 * text helpers percent_text and money_text, and the annual rent from rent_roll_gpr, are also used
 * outside this file.
 */
#include "underwrite/checks.hpp"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>

namespace tolvane::uw {

namespace {

// Takes the values by value so sorting leaves the caller's vector as it was. An even count
// averages the middle two: {1,3,5,7} gives 4. Both callers pass at least three values.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A unit count as written: 48, or 48.5 for a count that is not whole.
std::string count_number(double n) {
  char buf[64];
  // A whole value below 1e15 prints with no decimals (48 gives "48"); anything else uses %g (48.5
  // gives "48.5").
  std::snprintf(buf, sizeof buf, n == std::floor(n) && std::fabs(n) < 1e15 ? "%.0f" : "%g", n);
  return buf;
}

std::string count_text(std::size_t n, const char* one, const char* many) {
  // Only a count of exactly 1 takes the singular, so 0 gives "0 units".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Collects the checks in the order they are added; that order is the order of the returned list.
struct Checks {
  std::vector<Check> list;
  // Takes the refs by copy: call sites build the message from the same list
  // in the same argument list, so moving it could empty it first.
  void add(std::string id, const char* severity, std::string message, const std::vector<std::string>& refs = {}) {
    list.push_back(Check{std::move(id), severity, std::move(message), refs});
  }
};

// Each finding below gathers the check_ref of every unit it concerns and adds one Check. The
// unit-count comparison at the end also looks at the OM in `docs`.
void rent_roll_checks(Checks& out, const RentRollDoc& rr, const Date& as_of, Opt deal_units, const Documents& docs) {
  const auto& units = rr.units;
  const double total = static_cast<double>(units.size());

  // Duplicate unit numbers: listed once each, in order of first appearance.
  // Sorting positions by number keeps a roll of thousands of units cheap.
  {
    std::vector<std::size_t> order;
    order.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i)
      if (units[i].has_number) order.push_back(i);
    // stable_sort keeps units with equal numbers in roll order. Units without a number never enter
    // `order`, so they cannot be reported as duplicates.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return units[a].number < units[b].number; });
    std::vector<std::size_t> firsts;  // first position of each repeated number
    // One entry per run of equal numbers: the pair at the start of a run is taken, later pairs are
    // skipped. Numbers A,B,A,A sort to A(0),A(2),A(3),B(1), which gives firsts = [0].
    for (std::size_t k = 1; k < order.size(); ++k)
      if (units[order[k]].number == units[order[k - 1]].number &&
          (k == 1 || units[order[k - 1]].number != units[order[k - 2]].number))
        firsts.push_back(order[k - 1]);
    // Puts the first appearances back into roll order for the refs.
    std::sort(firsts.begin(), firsts.end());
    std::vector<std::string> refs;
    for (std::size_t i : firsts) refs.push_back(units[i].check_ref());
    if (!refs.empty())
      out.add("rent_roll_duplicate_units", "critical",
              "The rent roll lists " + count_text(refs.size(), "unit number", "unit numbers") +
                  " more than once; its unit count and rents double-count them.",
              refs);
  }

  std::vector<std::string> no_rent, vacant_rent, above_market, no_market, bad_dates, end_before_start, expired;
  std::size_t month_to_month = 0, occupied = 0, leased = 0;
  for (const auto& u : units) {
    // A rent counts only when an in-place value is present and above zero.
    bool has_rent = u.in_place && *u.in_place > 0;
    if (u.occupied()) ++occupied;
    if (u.status == UnitStatus::MonthToMonth) ++month_to_month;
    if (u.occupied() && !has_rent) no_rent.push_back(u.check_ref());
    if (u.status == UnitStatus::Vacant && has_rent) vacant_rent.push_back(u.check_ref());
    // The margin is 10% of market: with a market of 1000, 1101 is flagged and 1100 is not.
    if (u.occupied() && has_rent && u.market && *u.market > 0 && *u.in_place > 1.10 * *u.market)
      above_market.push_back(u.check_ref());
    // Matches how rent_roll_gpr values a unit: an occupied unit's positive in-place rent, or else
    // a positive market rent.
    if (!(u.occupied() && has_rent) && !(u.market && *u.market > 0)) no_market.push_back(u.check_ref());
    if (u.status == UnitStatus::Occupied) {
      ++leased;
      if (!u.start || !u.end) bad_dates.push_back(u.check_ref());
    } else if (u.status == UnitStatus::MonthToMonth) {
      // A month-to-month tenant has no running lease; only dates that are
      // given yet unreadable are a fault.
      if ((u.start_given && !u.start) || (u.end_given && !u.end)) bad_dates.push_back(u.check_ref());
    }
    // Checked for every status, vacant included, whenever both dates are readable.
    if (u.start && u.end && *u.end < *u.start) end_before_start.push_back(u.check_ref());
    // Only plain Occupied units are flagged, and only for leases ending strictly before as_of;
    // month-to-month units are left out.
    if (u.status == UnitStatus::Occupied && u.end && *u.end < as_of) expired.push_back(u.check_ref());
  }
  if (!no_rent.empty())
    out.add("rent_roll_occupied_without_rent", "warning",
            count_text(no_rent.size(), "occupied or month-to-month unit has", "occupied or month-to-month units have") +
                " no in-place rent above zero; their market rent stands in for it.",
            no_rent);
  if (!vacant_rent.empty())
    out.add("rent_roll_vacant_with_rent", "warning",
            count_text(vacant_rent.size(), "vacant unit carries", "vacant units carry") +
                " an in-place rent; the status or the rent is wrong.",
            vacant_rent);
  if (!above_market.empty())
    out.add("rent_roll_above_market", "warning",
            count_text(above_market.size(), "unit's", "units'") +
                " in-place rent is more than 10% above market; that income may not last at renewal.",
            above_market);
  if (!no_market.empty())
    out.add("rent_roll_no_market_rent", "warning",
            count_text(no_market.size(), "unit has", "units have") +
                " neither an in-place rent in force nor a market rent above zero; they add nothing to gross "
                "potential rent.",
            no_market);

  // Rents far from their unit type's median, for types with 3 or more
  // occupied units.
  {
    std::map<std::string, std::vector<double>> by_type;
    for (const auto& u : units)
      if (u.occupied() && u.in_place && *u.in_place > 0 && !u.type.empty()) by_type[u.type].push_back(*u.in_place);
    std::map<std::string, double> medians;
    for (auto& [type, rents] : by_type)
      if (rents.size() >= 3) medians[type] = median_of(rents);
    std::vector<std::string> refs;
    for (const auto& u : units) {
      if (!u.occupied() || !u.in_place || *u.in_place <= 0) continue;
      auto m = medians.find(u.type);
      // The band is 30% of the median: with a median of 1000, 1350 is flagged and 700 is not (300
      // is not above 300).
      if (m != medians.end() && m->second > 0 && std::fabs(*u.in_place - m->second) > 0.30 * m->second)
        refs.push_back(u.check_ref());
    }
    if (!refs.empty())
      out.add("rent_roll_type_outlier", "warning",
              count_text(refs.size(), "unit's", "units'") +
                  " in-place rent is more than 30% away from the median of its unit type.",
              refs);
  }

  if (!bad_dates.empty())
    out.add("rent_roll_lease_dates_missing", "warning",
            count_text(bad_dates.size(), "occupied unit has", "occupied units have") +
                " a lease start or end that is missing or not a YYYY-MM-DD date.",
            bad_dates);
  if (!end_before_start.empty())
    out.add("rent_roll_lease_end_before_start", "warning",
            count_text(end_before_start.size(), "lease ends", "leases end") + " before it starts.",
            end_before_start);
  if (!expired.empty())
    out.add("rent_roll_expired_lease_occupied", "warning",
            count_text(expired.size(), "unit is", "units are") + " shown occupied on a lease that ended before " +
                iso_text(as_of) + "; it may be month-to-month or gone.",
            expired);

  // The share must exceed 10%: 5 of 40 units (12.5%) is flagged, 4 of 40 (10%) is not.
  if (total > 0 && static_cast<double>(month_to_month) / total > 0.10) {
    std::vector<std::string> refs;
    for (const auto& u : units)
      if (u.status == UnitStatus::MonthToMonth) refs.push_back(u.check_ref());
    out.add("rent_roll_month_to_month_share", "warning",
            "Month-to-month tenancies are " + percent_text(static_cast<double>(month_to_month) / total) +
                " of the units (over 10%).",
            refs);
  }

  // Lease expirations by calendar month over the 12 months after as_of.
  if (leased > 0) {
    // The window starts the day after as_of. Months are numbered year*12 + month-1, so k is a
    // lease's month offset from the first month. With as_of 2025-03-31 the window starts at
    // 2025-04-01: a lease ending 2026-03-15 has k = 11 and counts, one ending in 2026-04 has k =
    // 12 and does not.
    Date first = date_of_days(days_since_epoch(as_of) + 1);
    int base = first.year * 12 + (first.month - 1);
    std::vector<std::vector<std::size_t>> buckets(12);  // positions of the units
    for (std::size_t i = 0; i < units.size(); ++i) {
      const Unit& u = units[i];
      if (u.status != UnitStatus::Occupied || !u.end || !(*u.end > as_of)) continue;
      int k = u.end->year * 12 + (u.end->month - 1) - base;
      if (k >= 0 && k < 12) buckets[static_cast<std::size_t>(k)].push_back(i);
    }
    std::string months;
    std::vector<std::string> refs;
    for (int k = 0; k < 12; ++k) {
      const auto& b = buckets[static_cast<std::size_t>(k)];
      // The share is over all Occupied units, including those whose lease end is missing or not
      // after as_of. With 20 such units, 3 endings in one month (15%) pass and 4 (20%) are
      // flagged.
      double share = static_cast<double>(b.size()) / static_cast<double>(leased);
      if (share <= 0.15) continue;
      Date m = add_months_first(first, k);
      char label[16];
      std::snprintf(label, sizeof label, "%04d-%02d", m.year, m.month);
      months += (months.empty() ? "" : ", ") + std::string(label) + " (" + std::to_string(b.size()) + ", " +
                percent_text(share) + ")";
      for (std::size_t i : b) refs.push_back(units[i].check_ref());
    }
    if (!refs.empty())
      out.add("rent_roll_expiration_cluster", "warning",
              "More than 15% of the " + std::to_string(leased) + " occupied leases end in one month: " + months + ".",
              refs);
  }

  // Many units sharing one lease start date.
  if (total > 0) {
    std::vector<long> starts;
    for (const auto& u : units)
      if (u.start) starts.push_back(days_since_epoch(*u.start));
    std::sort(starts.begin(), starts.end());
    long top = 0;
    std::size_t top_count = 0;
    // Walks runs of equal days in the sorted list. Only a strictly larger run replaces the top, so
    // on a tie the earliest date is kept.
    for (std::size_t i = 0; i < starts.size();) {
      std::size_t j = i;
      while (j < starts.size() && starts[j] == starts[i]) ++j;
      if (j - i > top_count) {
        top = starts[i];
        top_count = j - i;
      }
      i = j;
    }
    // The share is over all units, dated or not: 3 of 10 (30%) sharing a start is flagged, 2 of 10
    // is not.
    if (top_count >= 2 && static_cast<double>(top_count) / total > 0.25) {
      std::vector<std::string> refs;
      for (const auto& u : units)
        if (u.start && days_since_epoch(*u.start) == top) refs.push_back(u.check_ref());
      out.add("rent_roll_shared_start_date", "critical",
              std::to_string(top_count) + " units (" + percent_text(static_cast<double>(top_count) / total) +
                  ") share the lease start date " + iso_text(date_of_days(top)) + ".",
              refs);
    }
  }

  // Every occupied rent a round hundred (three rents at least, so a tiny
  // roll is not flagged by chance).
  {
    std::size_t rents = 0, round = 0;
    for (const auto& u : units)
      if (u.occupied() && u.in_place && *u.in_place > 0) {
        ++rents;
        // An exact test, so 1250 is not round and 1200 is.
        if (std::fmod(*u.in_place, 100.0) == 0) ++round;
      }
    if (rents >= 3 && round == rents)
      out.add("rent_roll_round_rents", "warning",
              "Every occupied unit's rent is a multiple of $100; the rent roll may be estimated rather than "
              "taken from leases.");
  }

  // The occupancy must exceed 97%: 98 of 100 is flagged, 97 of 100 is not.
  if (total > 0 && static_cast<double>(occupied) / total > 0.97)
    out.add("rent_roll_high_occupancy", "warning",
            "Occupancy is " + percent_text(static_cast<double>(occupied) / total) +
                " (above 97%); check it against the T12's vacancy loss.");

  {
    std::vector<std::string> others;
    // Counts are doubles, so a tiny tolerance decides a difference. A roll of 48 units against a
    // deal record of 50 and an OM of 48 gives "The rent roll lists 48 units, not the deal record's
    // 50."
    auto differs = [&](Opt n) { return n && std::fabs(*n - total) > 1e-9; };
    if (differs(deal_units)) others.push_back("the deal record's " + count_number(*deal_units));
    if (docs.om && differs(docs.om->unit_count)) others.push_back("the OM's " + count_number(*docs.om->unit_count));
    if (!others.empty()) {
      std::string msg = "The rent roll lists " + count_text(units.size(), "unit", "units") + ", not ";
      for (std::size_t i = 0; i < others.size(); ++i) msg += (i ? " or " : "") + others[i];
      out.add("rent_roll_unit_count_mismatch", "warning", msg + ".");
    }
  }
}

// Lines of different lengths are compared month by month on their last
// months: the number of months all the given lines share.
std::size_t common_length(std::initializer_list<const T12Line*> lines) {
  // Null lines are skipped; if every line is null the result is 0, so the callers' loops do not
  // run.
  std::size_t n = SIZE_MAX;
  for (const T12Line* l : lines)
    if (l) n = std::min(n, l->values.size());
  return n == SIZE_MAX ? 0 : n;
}

// Lines are aligned on their last n months: a 12-value line read with n = 10 and j = 0 reads index
// 2. A null line reads as 0, so an absent line adds or subtracts nothing.
double at_from_end(const T12Line* l, std::size_t n, std::size_t j) {
  if (!l) return 0;
  return l->values[l->values.size() - n + j];
}

bool off_by_more_than_1pct(double stated, double computed) {
  // Relative to the larger magnitude: stated 100 against computed 98.5 differs by 1.5, which is
  // above 1.0, so it is flagged. Two zeros never differ.
  return std::fabs(stated - computed) > 0.01 * std::max(std::fabs(stated), std::fabs(computed));
}

void t12_checks(Checks& out, const T12Doc& t12) {
  // Collects every present line, list or not, for the shape checks that follow. Expense lines sit
  // between egi and noi.
  std::vector<const T12Line*> lines;
  for (const auto* l : {&t12.gpr, &t12.loss_to_vacancy, &t12.concessions, &t12.other_income, &t12.egi})
    if (*l) lines.push_back(&**l);
  for (const auto& e : t12.expenses) lines.push_back(&e);
  if (t12.noi) lines.push_back(&*t12.noi);

  {
    std::vector<std::string> refs;
    for (const T12Line* l : lines)
      if (l->is_list && l->given < 12) refs.push_back(l->key + ": " + std::to_string(l->given) + " months");
    for (const auto& k : t12.empty_lines) refs.push_back(k + ": 0 months");
    // Fewer than 12 month labels raises the warning even when every line has all its values, in
    // which case the check carries no refs.
    bool few_labels = !t12.months.empty() && t12.months.size() < 12;
    if (!refs.empty() || few_labels)
      out.add("t12_short", "warning",
              "The T12 holds fewer than 12 months; a line with n months is annualised x12/n.", refs);
  }
  {
    std::vector<std::string> refs;
    for (const T12Line* l : lines) {
      if (!l->is_list) refs.push_back(l->key);
      for (const auto& m : l->bad) refs.push_back(l->key + ": " + m);
    }
    if (!refs.empty())
      out.add("t12_non_numeric", "warning",
              "Some T12 values are not numbers (or a line is not a monthly list); they count as 0.", refs);
  }

  // Only lines read as monthly lists enter the arithmetic checks; a line that is not a list is
  // treated as absent here.
  auto listed = [](const std::optional<T12Line>& l) -> const T12Line* { return l && l->is_list ? &*l : nullptr; };
  const T12Line *gpr = listed(t12.gpr), *vac = listed(t12.loss_to_vacancy), *conc = listed(t12.concessions),
                *other = listed(t12.other_income), *egi = listed(t12.egi), *noi = listed(t12.noi);
  if (gpr && egi) {
    std::size_t n = common_length({gpr, vac, conc, other, egi});
    std::vector<std::string> refs;
    for (std::size_t j = 0; j < n; ++j) {
      // Vacancy and concessions are subtracted by magnitude, so they are deductions whether the
      // T12 writes them negative or positive. GPR 100000, vacancy -5000, concessions 1000 and
      // other income 2000 give 96000.
      double computed = at_from_end(gpr, n, j) - std::fabs(at_from_end(vac, n, j)) -
                        std::fabs(at_from_end(conc, n, j)) + at_from_end(other, n, j);
      double stated = at_from_end(egi, n, j);
      if (off_by_more_than_1pct(stated, computed))
        refs.push_back("effective_gross_income: " + egi->labels[egi->values.size() - n + j]);
    }
    if (!refs.empty())
      out.add("t12_egi_mismatch", "critical",
              "In some months the T12's effective gross income is not gross potential rent less vacancy and "
              "concessions plus other income (off by more than 1%).",
              refs);
  }
  if (noi && (egi || gpr)) {
    std::vector<const T12Line*> exp;
    for (const auto& e : t12.expenses)
      if (e.is_list) exp.push_back(&e);
    // n is also cut to the shortest expense list. Expenses are summed by magnitude, and without an
    // egi line the income is rebuilt from GPR as above.
    std::size_t n = common_length({noi, egi, gpr, vac, conc, other});
    for (const T12Line* e : exp) n = std::min(n, e->values.size());
    std::vector<std::string> refs;
    for (std::size_t j = 0; j < n; ++j) {
      double income = egi ? at_from_end(egi, n, j)
                          : at_from_end(gpr, n, j) - std::fabs(at_from_end(vac, n, j)) -
                                std::fabs(at_from_end(conc, n, j)) + at_from_end(other, n, j);
      double spent = 0;
      for (const T12Line* e : exp) spent += std::fabs(at_from_end(e, n, j));
      double stated = at_from_end(noi, n, j);
      if (off_by_more_than_1pct(stated, income - spent)) refs.push_back("noi: " + noi->labels[noi->values.size() - n + j]);
    }
    if (!refs.empty())
      out.add("t12_noi_mismatch", "critical",
              "In some months the T12's NOI is not effective gross income less the sum of its expenses (off by "
              "more than 1%).",
              refs);
  }
  {
    std::vector<std::string> refs;
    for (const T12Line* l : lines) {
      // Lines shorter than three months, and lines whose median is zero, are skipped. With a
      // median of 10000, a month of 15001 is flagged.
      if (!l->is_list || l->values.size() < 3) continue;
      double med = median_of(l->values);
      if (med == 0) continue;
      for (std::size_t i = 0; i < l->values.size(); ++i)
        if (std::fabs(l->values[i] - med) > 0.5 * std::fabs(med)) refs.push_back(l->key + ": " + l->labels[i]);
    }
    if (!refs.empty())
      out.add("t12_month_outlier", "info",
              "Some months are more than 50% away from their line's median month.", refs);
  }
  {
    std::vector<std::string> refs;
    for (const char* key : {"management_fee", "insurance", "property_tax"}) {
      const T12Line* l = t12.expense(key);
      // An expense is reported when t12.expense finds no line for the key or the line's annual
      // total is 0.
      if (!l || l->annual == 0) refs.push_back(key);
    }
    if (!refs.empty())
      out.add("t12_missing_expense", "warning",
              "The T12 lacks (or shows zero for) an expense every property carries; NOI may be overstated.",
              refs);
  }
}

}  // namespace

std::string percent_text(double fraction) {
  char buf[64];
  // 0.125 gives "12.5%".
  std::snprintf(buf, sizeof buf, "%.1f%%", fraction * 100);
  return buf;
}

// Formats a whole-dollar amount with thousands commas: 1234567.4 gives "$1,234,567". An amount
// that rounds to 0, such as -0.4, gives "$0" without the minus sign.
std::string money_text(double amount) {
  char digits[64];
  std::snprintf(digits, sizeof digits, "%.0f", std::fabs(amount));
  std::string d = digits, out;
  for (std::size_t i = 0; i < d.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits left, counting itself.
    if (i && (d.size() - i) % 3 == 0) out += ',';
    out += d[i];
  }
  return (amount < 0 && d != "0" ? "-$" : "$") + out;
}

// Monthly rent is the positive in-place rent of an occupied unit, or else its positive market
// rent, times 12. An occupied unit at 1000 and a vacant unit with a market of 1100 give 25200. An
// empty roll gives nullopt.
Opt rent_roll_gpr(const RentRollDoc& rr) {
  if (rr.units.empty()) return std::nullopt;
  double monthly = 0;
  for (const auto& u : rr.units) {
    if (u.occupied() && u.in_place && *u.in_place > 0) monthly += *u.in_place;
    else if (u.market && *u.market > 0) monthly += *u.market;
  }
  return 12 * monthly;
}

std::vector<Check> document_checks(const Documents& docs, const Date& as_of, Opt deal_units) {
  Checks out;
  if (docs.rent_roll && !docs.rent_roll->units.empty())
    rent_roll_checks(out, *docs.rent_roll, as_of, deal_units, docs);
  if (docs.t12) t12_checks(out, *docs.t12);
  // An imported document that does not tie to its own totals: the reading
  // or the report itself is off somewhere.
  auto ties = [&](const char* id, const std::string& what, const std::string& file, const ImportTrace& t) {
    if (t.failed_ties.empty()) return;
    out.add(id, "warning",
            "The " + what + (file.empty() ? "" : " " + file) + " does not tie to its own totals in " +
                count_text(t.failed_ties.size(), "place", "places") + ".",
            t.failed_ties);
  };
  if (docs.rent_roll) ties("import_ties_rent_roll", "rent roll", docs.rent_roll->filename, docs.rent_roll->trace);
  if (docs.t12) ties("import_ties_t12", "T12", docs.t12->filename, docs.t12->trace);

  Opt rr_gpr = docs.rent_roll ? rent_roll_gpr(*docs.rent_roll) : std::nullopt;
  if (rr_gpr && docs.t12 && docs.t12->gpr && docs.t12->gpr->annual > 0) {
    double t = docs.t12->gpr->annual;
    // The gap is measured against the T12's figure: a T12 GPR of 500000 against 445000 from the
    // roll is 55000 apart, which is above 50000, so it is flagged.
    if (std::fabs(*rr_gpr - t) > 0.10 * t)
      out.add("t12_gpr_vs_rent_roll", "warning",
              "Gross potential rent from the rent roll (" + money_text(*rr_gpr) + " a year) and the T12's (" +
                  money_text(t) + ") are more than 10% apart.");
  }
  if (docs.om && docs.om->broker_noi && docs.t12 && docs.t12->noi && docs.t12->noi->annual > 0) {
    double t = docs.t12->noi->annual;
    // Only an OM NOI more than 10% above the T12's is reported, not one below it. The message
    // shows the excess as ratio minus 1, so 1.15 prints "15.0%".
    if (*docs.om->broker_noi > 1.10 * t)
      out.add("om_broker_noi_above_t12", "warning",
              "The OM's NOI (" + money_text(*docs.om->broker_noi) + ") is " +
                  percent_text(*docs.om->broker_noi / t - 1) + " above the T12's (" + money_text(t) + ").");
  }
  return std::move(out.list);
}

}  // namespace tolvane::uw
