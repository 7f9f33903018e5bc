// The engine: layering of inputs and assumptions, year 1, the pro forma
// over the hold, price and caps, returns, debt, scenarios, sensitivities,
// and the assembly of the result record.
#include "text/text.hpp"
#include "underwrite/checks.hpp"
#include "underwrite/documents.hpp"
#include "underwrite/figure_check.hpp"
#include "underwrite/finance.hpp"
#include "underwrite/inputs.hpp"
#include "underwrite/underwrite.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tolvane::uw {

namespace {

// ---- null-aware arithmetic: a missing operand gives a missing result ----

Opt fin(double d) { return std::isfinite(d) ? Opt(d) : std::nullopt; }
// Each operation gives nullopt when either side is missing or the result is not finite. One absent
// assumption therefore nulls every figure built on it instead of showing a wrong number.
Opt add(Opt a, Opt b) { return a && b ? fin(*a + *b) : std::nullopt; }
Opt sub(Opt a, Opt b) { return a && b ? fin(*a - *b) : std::nullopt; }
Opt mul(Opt a, Opt b) { return a && b ? fin(*a * *b) : std::nullopt; }
// A zero divisor also gives nullopt: divide(5, 0) is missing, not infinity.
Opt divide(Opt a, Opt b) { return a && b && *b != 0 ? fin(*a / *b) : std::nullopt; }

// Missing or non-finite values are written as JSON null.
json::value num(Opt x) { return x && std::isfinite(*x) ? json::value(*x) : json::value(nullptr); }
json::value count_value(Opt x) {
  if (!x || !std::isfinite(*x)) return nullptr;
  // Whole values are written as integers, so 48 units print as 48. The 9e15 bound keeps the cast
  // well inside the int64 range.
  if (*x == std::floor(*x) && std::fabs(*x) < 9e15) return static_cast<std::int64_t>(*x);
  return *x;
}
json::array num_list(const std::vector<Opt>& v) {
  json::array a;
  a.reserve(v.size());
  for (Opt x : v) a.push_back(num(x));
  return a;
}


// Gathers the result's missing and warnings lists while the documents and inputs are read and the
// base case runs.
struct Notes {
  json::array missing;
  json::array warnings;
  void miss(const char* item, std::string message) {
    // Only the first message for an item is kept; a later miss for the same item is dropped.
    for (const auto& m : missing)
      if (m.as_object().at("item") == item) return;
    missing.push_back(json::object{{"item", item}, {"message", std::move(message)}});
  }
  void warn(std::string text) { warnings.push_back(json::string(text)); }
};

// ---- the mode's assumptions ----

const char* const USED_ASSUMPTIONS[] = {"vacancy_rate",           "vacancy_stress",
                                        "management_fee_pct",     "reserves_per_unit",
                                        "hold_period_years",      "exit_cap_spread_bps",
                                        "annual_rent_growth",     "annual_rent_growth_bear",
                                        "annual_rent_growth_bull", "annual_expense_growth",
                                        "acquisition_cost_pct",   "disposition_cost_pct"};
// Caps the hold, and with it the pro forma's column count and the length of every loop in run.
constexpr int MAX_HOLD_YEARS = 100;

// Each rate stays nullopt when its key is missing or holds no finite number. hold is set only for
// a whole number of years in range. The Opt arithmetic then nulls whatever uses a missing value.
struct Assumptions {
  Opt vacancy_rate, vacancy_stress, mgmt_pct, reserves_per_unit, exit_spread_bps, g_base, g_bear, g_bull, g_exp, acq,
      disp;
  std::optional<int> hold;
  // Every key of USED_ASSUMPTIONS appears here with its raw value and source as given, even when
  // the value is unusable.
  json::object shown;  // key -> {value, source}
};

// Accepts each assumption either as an object with a value member and an optional string source,
// or as a bare value. An object without value is taken whole as the raw value.
Assumptions read_assumptions(const json::object& effective, Notes& notes) {
  Assumptions a;
  for (const char* key : USED_ASSUMPTIONS) {
    const json::value* entry = find_key(effective, key);
    json::value raw = nullptr;
    json::value source = nullptr;
    if (entry && entry->is_object() && entry->get_object().contains("value")) {
      raw = entry->get_object().at("value");
      if (const json::value* s = find_key(entry->get_object(), "source"); s && s->is_string()) source = *s;
    } else if (entry) {
      raw = *entry;
    }
    a.shown[key] = json::object{{"value", raw}, {"source", source}};
    Opt x = get_number(raw);
    if (x && !std::isfinite(*x)) x.reset();
    // A missing key and a non-number both add a missing note, and in both cases the field stays
    // nullopt.
    if (!entry) {
      notes.miss(key, std::string("The deal's mode defines no ") + key + "; the figures that use it are null.");
    } else if (!x) {
      notes.miss(key, std::string(key) + " is not a number (" + dump_answer(raw) +
                          "); the figures that use it are null.");
    }
    std::string_view k(key);
    if (k == "vacancy_rate") a.vacancy_rate = x;
    else if (k == "vacancy_stress") a.vacancy_stress = x;
    else if (k == "management_fee_pct") a.mgmt_pct = x;
    else if (k == "reserves_per_unit") a.reserves_per_unit = x;
    else if (k == "exit_cap_spread_bps") a.exit_spread_bps = x;
    else if (k == "annual_rent_growth") a.g_base = x;
    else if (k == "annual_rent_growth_bear") a.g_bear = x;
    else if (k == "annual_rent_growth_bull") a.g_bull = x;
    else if (k == "annual_expense_growth") a.g_exp = x;
    else if (k == "acquisition_cost_pct") a.acq = x;
    else if (k == "disposition_cost_pct") a.disp = x;
    else if (k == "hold_period_years" && x) {
      // 10 gives a ten-year hold. 7.5, 0 or 150 add a note and leave hold unset, so run builds
      // only year 1 and the exit and returns are null. A hold that is no number at all was already
      // noted above, and Notes keeps that first message.
      if (*x == std::floor(*x) && *x >= 1 && *x <= MAX_HOLD_YEARS) a.hold = static_cast<int>(*x);
      else
        notes.miss("hold_period_years", "hold_period_years must be a whole number of years from 1 to " +
                                            std::to_string(MAX_HOLD_YEARS) +
                                            "; the pro forma stops at year 1 and the exit and returns are null.");
    }
  }
  return a;
}

// ---- the underwriting inputs ----

struct Terms {
  // The loop in read_terms sets each field whose name is in INPUT_NAMES; these initialisers stand
  // only for a field it does not set.
  Opt price;
  double ltv = 0.65, rate = 0.065, fee_pct = 0.01;
  int amort = 30, io = 0;
  json::object shown;
};

// Each input comes from the deal's layer, else the firm's, else the built-in value. A layer value
// that stored_input_fault rejects is warned about and the next layer is tried. A null value is
// passed over silently.
Terms read_terms(const UnderwriteIn& in, const Documents& docs, Notes& notes) {
  Terms t;
  for (const char* name : INPUT_NAMES) {
    json::value value = builtin_input(name);
    std::string source = "built-in";
    for (auto [layer, label] : {std::pair{&in.deal_inputs, "deal"}, std::pair{&in.firm_inputs, "firm"}}) {
      const json::value* v = find_key(*layer, name);
      if (!v || v->is_null()) continue;
      if (auto fault = stored_input_fault(name, *v)) {
        notes.warn(std::string("The ") + label + "'s " + name + " (" + dump_answer(*v) + ") is ignored: " + *fault +
                   ".");
        continue;
      }
      value = *v;
      source = label;
      break;
    }
    json::object shown{{"value", value}, {"source", source}};
    std::string_view n(name);
    if (n == "purchase_price") {
      // With no layer setting a price, the deal's positive asking price wins, then the OM's. A
      // deal asking 0 and an OM asking 5,000,000 give 5,000,000 with the note "the OM's asking
      // price".
      if (source == "built-in") {
        Opt deal_ask = get_number(find_key(in.deal, "asking_price") ? *find_key(in.deal, "asking_price") : json::value());
        Opt om_ask = docs.om ? docs.om->asking_price : std::nullopt;
        if (deal_ask && std::isfinite(*deal_ask) && *deal_ask > 0) {
          t.price = deal_ask;
          shown["note"] = "the deal's asking price";
        } else if (om_ask && *om_ask > 0) {
          t.price = om_ask;
          shown["note"] = "the OM's asking price";
        } else {
          shown["note"] = "no asking price on the deal or the OM";
        }
        shown["value"] = num(t.price);
      } else {
        // A price set in a layer is used as given, 0 included. A price of 0 is reported below, and
        // run treats it as no price.
        t.price = get_number(value);
      }
    } else {
      // Year counts are truncated by the int casts below, so 25.9 amortization years become 25.
      double x = *get_number(value);
      if (n == "loan_to_value") t.ltv = x;
      else if (n == "interest_rate") t.rate = x;
      else if (n == "amortization_years") t.amort = static_cast<int>(x);
      else if (n == "interest_only_years") t.io = static_cast<int>(x);
      else if (n == "loan_fee_pct") t.fee_pct = x;
    }
    t.shown[name] = std::move(shown);
  }
  // A missing price and a price of 0 get different messages, but run sizes no loan and no returns
  // for either.
  if (!t.price)
    notes.miss("purchase_price",
               "No purchase price: no input and no asking price on the deal or the OM; caps, exit and returns are "
               "null.");
  else if (*t.price == 0)
    notes.miss("purchase_price", "The purchase price is 0; caps, exit and returns are null.");
  return t;
}

// ---- year-1 base figures ----

struct Base {
  // gpr1, conc1, other1 and opex1 are the year-1 figures that run grows. t12_vacancy also floors
  // the vacancy rate. The other t12_* values, occupancy and the rr_* counts are only reported and
  // compared.
  Opt units, gpr1, t12_vacancy, conc1, other1, opex1, t12_noi, t12_egi, t12_opex, occupancy;
  std::string units_source, gpr_source, conc_source, other_source, opex_source;
  // These counts stay 0, and occupancy and rr_gpr stay nullopt, when there are no rent-roll units.
  std::size_t rr_units = 0, rr_occupied = 0, rr_in_place = 0;
  Opt rr_gpr;
};

// 9 values give "9 months, annualised x12/9"; 12 give "12 months".
std::string months_text(const T12Line& l) {
  std::size_t n = l.values.size();
  std::string s = std::to_string(n) + (n == 1 ? " month" : " months");
  if (n > 0 && n < 12) s += ", annualised x12/" + std::to_string(n);
  return s;
}

Base read_base(const UnderwriteIn& in, const Documents& docs, Notes& notes) {
  Base b;
  // A rent roll with no units is handled as none, even though docs.rent_roll is set. The rent_roll
  // note below words the two cases differently.
  const RentRollDoc* rr = docs.rent_roll && !docs.rent_roll->units.empty() ? &*docs.rent_roll : nullptr;
  const T12Doc* t12 = docs.t12 ? &*docs.t12 : nullptr;

  if (rr) {
    b.rr_units = rr->units.size();
    for (const auto& u : rr->units) {
      if (u.occupied()) ++b.rr_occupied;
      if (u.occupied() && u.in_place && *u.in_place > 0) ++b.rr_in_place;
    }
    b.rr_gpr = rent_roll_gpr(*rr);
    // rr is set only when units is non-empty, so the divisor is at least 1. 45 occupied units of
    // 50 give 0.9, with month-to-month units counting as occupied.
    b.occupancy = static_cast<double>(b.rr_occupied) / static_cast<double>(b.rr_units);
  }

  // U: rent-roll units, else the deal's count, else the OM's.
  Opt deal_units = find_key(in.deal, "units") ? get_number(*find_key(in.deal, "units")) : std::nullopt;
  // The rent roll's own count wins even when the deal's differs. A deal count is used only when it
  // is finite and above zero.
  if (rr) {
    b.units = static_cast<double>(b.rr_units);
    b.units_source = "rent roll: " + std::to_string(b.rr_units) + " units" + rr->trace.from(rr->filename, "units");
  } else if (deal_units && std::isfinite(*deal_units) && *deal_units > 0) {
    b.units = deal_units;
    b.units_source = "the deal record's unit count";
  } else if (docs.om && docs.om->unit_count && *docs.om->unit_count > 0) {
    b.units = docs.om->unit_count;
    b.units_source = "the OM's unit count";
  } else {
    notes.miss("units", "No unit count (no rent-roll units, none on the deal or the OM): reserves, NOI and price "
                        "per unit are null.");
  }

  // GPR1: the rent roll's rents, else the T12's line.
  if (rr) {
    // When the rent roll lists units, its rents take precedence over the T12's gross potential
    // rent.
    b.gpr1 = b.rr_gpr;
    b.gpr_source = "rent roll: 12 x the monthly rents of " + std::to_string(b.rr_units) + " units (" +
                   std::to_string(b.rr_in_place) + " in-place rents of occupied units, the rest at market)" +
                   rr->trace.from(rr->filename, "units");
  } else if (t12 && t12->gpr) {
    b.gpr1 = fin(t12->gpr->annual);
    b.gpr_source = "T12 gross_potential_rent, " + months_text(*t12->gpr) +
                   t12->trace.from(t12->filename, "income.gross_potential_rent");
  } else {
    notes.miss("gross_potential_rent", "No rent-roll units and no T12 gross_potential_rent: gross potential rent "
                                       "and every figure built on it are null.");
  }
  if (!rr)
    notes.miss("rent_roll", docs.rent_roll ? "The parsed rent roll lists no units: no rent-roll checks."
                                            : "No parsed rent roll: no rent-roll checks.");

  if (t12) {
    // The T12 vacancy rate is |loss to vacancy| over GPR, whatever the sign of the loss: -30,000
    // on 600,000 gives 0.05. It needs both a loss line and a positive annual GPR.
    if (t12->gpr && t12->gpr->annual > 0 && t12->loss_to_vacancy)
      b.t12_vacancy = fin(std::fabs(t12->loss_to_vacancy->annual) / t12->gpr->annual);
    if (t12->concessions) {
      // Concessions count by absolute value. No line, or a line given as an empty list, means 0
      // rather than null.
      b.conc1 = fin(std::fabs(t12->concessions->annual));
      b.conc_source = "T12 concessions, |total| over " + months_text(*t12->concessions) +
                      t12->trace.from(t12->filename, "income.concessions");
    } else {
      b.conc1 = 0.0;
      b.conc_source = "the T12 has no concessions line: 0";
    }
    if (t12->other_income) {
      b.other1 = fin(t12->other_income->annual);
      b.other_source = "T12 other_income, " + months_text(*t12->other_income) +
                       t12->trace.from(t12->filename, "income.other_income");
    } else {
      b.other1 = 0.0;
      b.other_source = "the T12 has no other_income line: 0";
    }
    if (t12->expenses.empty()) {
      notes.miss("operating_expenses", "The T12 lists no expense lines: operating expenses are unknown, so NOI and "
                                       "every figure built on it are null.");
    } else {
      // opex1 leaves out management_fee, which run recomputes from EGI, while t12_opex keeps every
      // line for the documents section. Taxes of 50,000, insurance of 20,000 and a management_fee
      // of 30,000 give 70,000 and 100,000.
      double opex = 0, all = 0;
      std::size_t lines = 0;
      for (const auto& e : t12->expenses) {
        all += std::fabs(e.annual);
        if (e.key == "management_fee") continue;
        opex += std::fabs(e.annual);
        ++lines;
      }
      b.opex1 = fin(opex);
      b.t12_opex = fin(all);
      b.opex_source = "sum of " + std::to_string(lines) + " T12 expense lines, each |annual total|" +
                      (t12->expense("management_fee") ? " (management_fee left out: it is recomputed)" : "") +
                      (t12->trace.imported ? " from " + t12->filename : "");
    }
    // The T12's NOI keeps its sign.
    if (t12->noi) b.t12_noi = fin(t12->noi->annual);
    else notes.miss("t12_noi", "The T12 has no noi line: the T12 cap rate is null.");
    // Without an egi line, EGI is derived: 600,000 GPR - 30,000 vacancy - 10,000 concessions +
    // 20,000 other income gives 580,000.
    if (t12->egi) b.t12_egi = fin(t12->egi->annual);
    else if (t12->gpr)
      b.t12_egi = fin(t12->gpr->annual - (t12->loss_to_vacancy ? std::fabs(t12->loss_to_vacancy->annual) : 0) -
                  (t12->concessions ? std::fabs(t12->concessions->annual) : 0) +
                  (t12->other_income ? t12->other_income->annual : 0));
    for (const auto& k : t12->unused_income)
      notes.warn("The T12 income line " + k + " has no place in the model and is left out.");
    // Each income line and the NOI line is checked only when present; each one that held more than
    // 12 values gets a warning.
    for (const auto* line : {&t12->gpr, &t12->loss_to_vacancy, &t12->concessions, &t12->other_income, &t12->egi, &t12->noi})
      if (*line && (*line)->given > 12)
        notes.warn("The T12 line " + (*line)->key + " holds " + std::to_string((*line)->given) +
                   " months; the last 12 are used.");
    for (const auto& e : t12->expenses)
      if (e.given > 12)
        notes.warn("The T12 line " + e.key + " holds " + std::to_string(e.given) + " months; the last 12 are used.");
  } else {
    notes.miss("t12", "No parsed T12: operating expenses are unknown, so NOI and every figure built on it are null; "
                      "no expense ratio is guessed.");
  }
  if (!docs.om) notes.miss("om", "No parsed OM: no broker NOI or cap rate to compare.");
  return b;
}

// ---- one run of the model ----

struct Case {
  // Growth and vacancy define the scenario. price_factor scales the price, and with it the loan. A
  // set exit_cap replaces the going-in cap plus the spread.
  Opt growth;
  Opt vacancy;
  double price_factor = 1.0;
  Opt exit_cap;  // set: the exit cap is held fixed at this rate
};

struct Outcome {
  // There are N+1 columns because the sale at the end of year N is priced on year N+1's NOI.
  int years = 1;  // pro forma columns: N+1, or 1 without a usable hold
  std::vector<Opt> gpr, vac, conc, other, egi, opex, mgmt, res, noi, ds, cfads, dscr;
  Opt price, going_in, exit_cap, exit_noi, exit_value, disp_costs, net_sale, acq_costs, total_cost;
  std::vector<Opt> unlevered, levered;  // CF0..CFN
  Opt uirr, uem, lirr, lem;
  Opt loan, fee, monthly_rate, payment, balance, equity, min_dscr, debt_yield, coc, breakeven;
  int amortizing_months = 0;
  bool exit_cap_not_positive = false;
  std::string uirr_why, lirr_why;  // why an IRR is null, when its flows are complete
};

Opt growth_factor(Opt g, int t) {
  // Year 1 needs no growth, so year-1 figures exist even without a growth assumption. g = 0.03 in
  // year 3 gives 1.0609.
  if (t == 1) return 1.0;
  if (!g) return std::nullopt;
  return fin(std::pow(1.0 + *g, t - 1));
}

// Called only when irr gave nullopt. Flows with both signs get the first text; flows of a single
// sign, or all zeros, get the second.
std::string irr_null_reason(const std::vector<double>& flows) {
  bool pos = false, neg = false;
  for (double x : flows) {
    pos = pos || x > 0;
    neg = neg || x < 0;
  }
  return pos && neg ? "no rate above -100% sets the value of its cash flows to zero"
                    : "its cash flows do not change sign";
}

// Any missing flow leaves the IRR, the multiple and the reason unset. An IRR warning therefore
// appears only when the flows themselves are complete.
void returns_of(std::vector<Opt>& flows, Opt& irr_out, Opt& em_out, std::string& why) {
  std::vector<double> f;
  for (Opt x : flows) {
    if (!x) return;
    f.push_back(*x);
  }
  if (f.empty()) return;
  irr_out = irr(f);
  if (!irr_out) why = irr_null_reason(f);
  double inflow = 0;
  for (std::size_t t = 1; t < f.size(); ++t) inflow += f[t];
  // The multiple is the sum of CF1..CFN over -CF0: -1,000,000 followed by 60,000, 60,000 and
  // 1,300,000 gives 1.42. A CF0 of 0 gives nullopt.
  em_out = divide(inflow, -f[0]);
}

Outcome run(const Base& b, const Assumptions& a, const Terms& terms, const Case& c) {
  Outcome o;
  const bool has_hold = a.hold.has_value();
  const int n = a.hold.value_or(0);
  o.years = has_hold ? n + 1 : 1;
  const auto size = static_cast<std::size_t>(o.years);
  for (auto* row : {&o.gpr, &o.vac, &o.conc, &o.other, &o.egi, &o.opex, &o.mgmt, &o.res, &o.noi, &o.ds, &o.cfads, &o.dscr})
    row->assign(size, std::nullopt);
  // Reserves start at per-unit times units and grow with expenses, not with rent.
  const Opt reserves1 = mul(a.reserves_per_unit, b.units);
  for (int t = 1; t <= o.years; ++t) {
    auto i = static_cast<std::size_t>(t - 1);
    Opt fr = growth_factor(c.growth, t), fe = growth_factor(a.g_exp, t);
    o.gpr[i] = mul(b.gpr1, fr);
    // The vacancy rate stays fixed across years and applies to each year's grown GPR. Concessions
    // and other income grow with rent.
    o.vac[i] = mul(c.vacancy, o.gpr[i]);
    o.conc[i] = mul(b.conc1, fr);
    o.other[i] = mul(b.other1, fr);
    o.egi[i] = add(sub(sub(o.gpr[i], o.vac[i]), o.conc[i]), o.other[i]);
    o.opex[i] = mul(b.opex1, fe);
    // The management fee is a share of each year's EGI, not a grown T12 figure.
    o.mgmt[i] = mul(a.mgmt_pct, o.egi[i]);
    o.res[i] = mul(reserves1, fe);
    o.noi[i] = sub(sub(sub(o.egi[i], o.opex[i]), o.mgmt[i]), o.res[i]);
  }

  // Only a positive price counts. A price_factor of 0.95 on 10,000,000 gives 9,500,000.
  if (terms.price && *terms.price > 0) o.price = fin(*terms.price * c.price_factor);
  o.going_in = divide(o.noi[0], o.price);
  // A going-in cap of 0.055 plus 50 bps gives 0.06. A fixed Case exit cap skips this and is used
  // even when the going-in cap is missing.
  o.exit_cap = c.exit_cap ? c.exit_cap : add(o.going_in, divide(a.exit_spread_bps, 10000.0));
  // A non-positive exit cap leaves the exit value, net sale and returns null. The flag feeds the
  // base case's warning.
  if (o.exit_cap && *o.exit_cap <= 0) o.exit_cap_not_positive = true;
  if (has_hold && o.price) {
    // The columns are indexed 0..n, so noi[n] is year N+1: a 5-year hold prices the sale on year
    // 6's NOI.
    o.exit_noi = o.noi[static_cast<std::size_t>(n)];
    if (o.exit_cap && *o.exit_cap > 0) o.exit_value = divide(o.exit_noi, o.exit_cap);
    o.disp_costs = mul(o.exit_value, a.disp);
    o.net_sale = sub(o.exit_value, o.disp_costs);
  }
  o.acq_costs = mul(o.price, a.acq);
  o.total_cost = add(o.price, o.acq_costs);

  if (has_hold) {
    // CF0 is the price plus acquisition costs. The loan fee enters only the levered flows, through
    // equity.
    o.unlevered.push_back(o.total_cost ? Opt(-*o.total_cost) : std::nullopt);
    for (int t = 1; t <= n; ++t) {
      Opt cf = o.noi[static_cast<std::size_t>(t - 1)];
      // Year N's flow adds the net sale proceeds.
      if (t == n) cf = add(cf, o.net_sale);
      o.unlevered.push_back(cf);
    }
    returns_of(o.unlevered, o.uirr, o.uem, o.uirr_why);
  }

  // Debt follows the price; without a price there is no loan to size.
  if (o.price) {
    // The loan is sized on the price, scaled when price_factor is not 1, and the fee on the loan.
    o.loan = fin(terms.ltv * *o.price);
    o.fee = fin(terms.fee_pct * *o.loan);
    o.monthly_rate = terms.rate / 12.0;
    const int term = 12 * terms.amort;
    // payment holds pmt's result with its sign flipped. A loan not above zero gets a payment of 0
    // without calling pmt.
    o.payment = *o.loan > 0 ? fin(-pmt(*o.monthly_rate, term, *o.loan)) : Opt(0.0);
    // Without a hold, debt is computed for year 1 only.
    const int debt_years = has_hold ? n : 1;
    for (int t = 1; t <= debt_years; ++t) {
      auto i = static_cast<std::size_t>(t - 1);
      // Years 1..io pay interest only (loan x annual rate), the next amort years pay twelve
      // monthly payments, and later years pay 0. With io 2 and amort 30, years 3 to 32 amortize.
      if (t <= terms.io) o.ds[i] = fin(*o.loan * terms.rate);
      else if (t - terms.io <= terms.amort) o.ds[i] = mul(o.payment, 12.0);
      else o.ds[i] = 0.0;  // paid off inside the hold
      o.cfads[i] = sub(o.noi[i], o.ds[i]);
      // DSCR stays null for a loan not above zero or a year with no positive debt service.
      if (*o.loan > 0 && o.ds[i] && *o.ds[i] > 0) o.dscr[i] = divide(o.noi[i], o.ds[i]);
    }
    if (has_hold) {
      // A 5-year hold with 2 interest-only years gives 36 amortizing months; an io longer than the
      // hold gives 0.
      o.amortizing_months = 12 * std::max(0, n - terms.io);
      // This is the balance after those months on the full 12 x amort term. A loan not above zero
      // gives a balance of 0.
      o.balance = *o.loan > 0 ? fin(loan_balance(*o.loan, *o.monthly_rate, term, o.amortizing_months)) : Opt(0.0);
      if (*o.loan > 0) {
        bool all = true;
        for (int t = 1; t <= n; ++t) {
          Opt d = o.dscr[static_cast<std::size_t>(t - 1)];
          if (!d) {
            // A year without debt service (loan paid off) has no ratio; any
            // other gap means the ratio is unknown.
            Opt ds = o.ds[static_cast<std::size_t>(t - 1)];
            if (!(ds && *ds == 0)) all = false;
            continue;
          }
          o.min_dscr = o.min_dscr ? std::min(*o.min_dscr, *d) : *d;
        }
        // The minimum DSCR is reported only when every year's ratio is known, apart from paid-off
        // years.
        if (!all) o.min_dscr.reset();
      }
    }
    // A price of 10,000,000 with 2% acquisition costs, 65% LTV and a 1% fee gives 10,200,000 +
    // 65,000 - 6,500,000 = 3,765,000.
    o.equity = sub(add(o.total_cost, o.fee), o.loan);
    if (*o.loan > 0) o.debt_yield = divide(o.noi[0], o.loan);
    // Cash-on-cash and levered returns need positive equity. Otherwise they stay null, and for the
    // base case underwrite adds a warning.
    if (o.equity && *o.equity > 0) {
      o.coc = divide(o.cfads[0], o.equity);
      if (has_hold) {
        o.levered.push_back(-*o.equity);
        for (int t = 1; t <= n; ++t) {
          Opt cf = o.cfads[static_cast<std::size_t>(t - 1)];
          // The last levered flow adds the net sale and repays the exit balance.
          if (t == n) cf = sub(add(cf, o.net_sale), o.balance);
          o.levered.push_back(cf);
        }
        returns_of(o.levered, o.lirr, o.lem, o.lirr_why);
      }
    }
  }
  // Year-1 operating expenses, management fee, reserves and debt service over GPR plus other
  // income: 500,000 of costs on 800,000 gives 0.625. Without a price, debt service is missing, and
  // so is this ratio.
  Opt cost1 = add(add(add(o.opex[0], o.mgmt[0]), o.res[0]), o.ds[0]);
  Opt income1 = add(o.gpr[0], o.other[0]);
  if (income1 && *income1 > 0) o.breakeven = divide(cost1, income1);
  return o;
}

// ---- the result record ----

json::object figure(Opt value, const std::string& source) {
  // A missing value carries a null source, so no source is shown for a figure that was not
  // computed.
  return json::object{{"value", num(value)}, {"source", value ? json::value(source) : json::value(nullptr)}};
}

json::object row(const char* key, const char* label, const std::vector<Opt>& values) {
  return json::object{{"key", key}, {"label", label}, {"values", num_list(values)}};
}

// Underscores become spaces before title_case, so "repairs_maintenance" is passed as "repairs
// maintenance".
std::string label_of(std::string_view key) {
  std::string s(key);
  for (char& ch : s)
    if (ch == '_') ch = ' ';
  return title_case(s);
}

void add_basis(std::vector<Basis>& bases, const char* name, Opt value, double scale = 1.0) {
  // Missing or non-finite scaled values are left out. A scale of 100 turns a fraction into percent
  // points.
  if (value && std::isfinite(*value * scale)) bases.push_back(Basis{name, *value * scale});
}

// The OM's rates are in whatever scale the model used: 4.0 means 4%, 0.04 too.
Opt fraction_of(Opt rate) {
  if (!rate) return std::nullopt;
  // Magnitudes above 1 are read as percents, so 5.5 gives 0.055 and 0.055 stays as it is. Exactly
  // 1 is taken as a fraction.
  return std::fabs(*rate) > 1 ? *rate / 100 : *rate;
}

}  // namespace

// Order matters. Documents are read first, then assumptions, terms and base figures, then the base
// run, whose exit cap the scenarios and grids reuse. missing and warnings are written last, so
// they hold every note gathered before.
json::object underwrite(const UnderwriteIn& in) {
  Notes notes;
  Documents docs = read_documents(in.parsed);
  for (auto& n : docs.notes) notes.warn(n);

  // as_of: asked for, else the end of the T12's last month, else today.
  Date as_of = in.today;
  std::string as_of_source = "today";
  if (in.as_of) {
    as_of = *in.as_of;
    as_of_source = "query";
  } else if (docs.t12 && !docs.t12->months.empty()) {
    // Only the last T12 month label is read. "Dec 2024" gives 2024-12-31, and an unreadable label
    // leaves today.
    if (auto d = month_end_of_label(docs.t12->months.back())) {
      as_of = *d;
      as_of_source = "t12";
    }
  }

  Assumptions a = read_assumptions(in.assumptions, notes);
  Terms terms = read_terms(in, docs, notes);
  Base b = read_base(in, docs, notes);

  Opt v = a.vacancy_rate;
  // The year-1 vacancy is the higher of the assumption and the T12 rate, so 0.05 and 0.07 give
  // 0.07. Without the assumption it stays null, even when the T12 has a rate.
  if (v && b.t12_vacancy) v = std::max(*v, *b.t12_vacancy);
  Outcome base = run(b, a, terms, Case{a.g_base, v, 1.0, std::nullopt});

  // Notes on the base case's gaps.
  if (base.exit_cap_not_positive)
    notes.warn("The exit cap rate (going-in cap plus the spread) is not above zero; exit value and returns are null.");
  if (!base.uirr_why.empty()) notes.warn("The unlevered IRR is null: " + base.uirr_why + ".");
  if (!base.lirr_why.empty()) notes.warn("The levered IRR is null: " + base.lirr_why + ".");
  if (base.equity && *base.equity <= 0)
    notes.warn("The equity (price plus costs and loan fee, less the loan) is not above zero; levered returns are null.");
  // Without a hold, value_or makes this test false.
  if (base.price && terms.io > a.hold.value_or(terms.io))
    notes.warn("interest_only_years is longer than the hold: every year of the hold is interest-only.");
  if (base.loan && *base.loan == 0)
    notes.warn("loan_to_value is 0: no debt, so the debt ratios are null and the levered figures equal the unlevered "
               "ones.");

  json::object out;
  const json::value* id = find_key(in.deal, "id");
  out["deal_id"] = id && id->is_string() ? *id : json::value(nullptr);
  out["as_of"] = iso_text(as_of);
  out["as_of_source"] = as_of_source;
  out["inputs"] = std::move(terms.shown);
  out["assumptions"] = std::move(a.shown);

  // Year 1, with where each figure came from.
  {
    json::object y;
    json::object units = figure(b.units, b.units_source);
    // The unit count is rewritten as an integer when it is whole.
    units["value"] = count_value(b.units);
    y["units"] = std::move(units);
    y["gross_potential_rent"] = figure(base.gpr[0], b.gpr_source);
    std::string v_source = "the vacancy_rate assumption";
    // The strict comparison matches the max taken above, so on a tie the assumption is named.
    if (b.t12_vacancy && a.vacancy_rate && *b.t12_vacancy > *a.vacancy_rate)
      v_source = "the T12's loss to vacancy over its gross potential rent (above the vacancy_rate assumption)";
    y["vacancy_rate"] = figure(v, v_source);
    y["vacancy_loss"] = figure(base.vac[0], "vacancy rate x gross potential rent");
    y["concessions"] = figure(base.conc[0], b.conc_source);
    y["other_income"] = figure(base.other[0], b.other_source);
    y["effective_gross_income"] =
        figure(base.egi[0], "gross potential rent - vacancy loss - concessions + other income");
    y["operating_expenses"] = figure(base.opex[0], b.opex_source);
    y["management_fee"] = figure(base.mgmt[0], "management_fee_pct x effective gross income");
    y["reserves"] = figure(base.res[0], "reserves_per_unit x units");
    y["noi"] = figure(base.noi[0],
                      "effective gross income - operating expenses - management fee - reserves (reserves above NOI, "
                      "the lenders' convention)");
    out["year_1"] = std::move(y);
  }

  {
    json::array lines;
    if (docs.t12)
      for (const auto& e : docs.t12->expenses) {
        // management_fee is listed, but flagged as outside operating expenses.
        bool in_opex = e.key != "management_fee";
        std::string source = "T12 " + e.key + ", |total| over " + months_text(e) +
                             docs.t12->trace.from(docs.t12->filename, "expenses." + e.key);
        if (!in_opex) source += "; replaced by management_fee_pct x effective gross income";
        // A line that is no list replaces the source text entirely.
        if (!e.is_list) source = "T12 " + e.key + " is not a monthly list: counted as 0";
        lines.push_back(json::object{{"key", e.key},
                                     {"label", label_of(e.key)},
                                     {"annual", num(std::fabs(e.annual))},
                                     {"months", e.values.size()},
                                     {"in_operating_expenses", in_opex},
                                     {"source", source}});
      }
    out["expense_lines"] = std::move(lines);
  }

  {
    json::object d;
    if (docs.t12) {
      const T12Doc& t = *docs.t12;
      // GPR and other income keep their sign. Loss to vacancy and concessions are shown by
      // absolute value, as the model uses them.
      auto annual = [](const std::optional<T12Line>& l) { return l ? num(l->annual) : json::value(nullptr); };
      d["t12"] = json::object{
          {"filename", t.filename},
          {"months", t.months.size()},
          {"last_month", t.months.empty() ? json::value(nullptr) : json::value(t.months.back())},
          {"gross_potential_rent", annual(t.gpr)},
          {"loss_to_vacancy", t.loss_to_vacancy ? num(std::fabs(t.loss_to_vacancy->annual)) : json::value(nullptr)},
          {"vacancy_rate", num(b.t12_vacancy)},
          {"concessions", t.concessions ? num(std::fabs(t.concessions->annual)) : json::value(nullptr)},
          {"other_income", annual(t.other_income)},
          {"effective_gross_income", num(b.t12_egi)},
          {"operating_expenses", num(b.t12_opex)},
          {"noi", num(b.t12_noi)},
      };
    } else {
      d["t12"] = nullptr;
    }
    if (docs.rent_roll) {
      // A rent roll without units still gets this block, with counts of 0 and null occupancy and
      // GPR.
      d["rent_roll"] = json::object{
          {"filename", docs.rent_roll->filename},
          {"units", b.rr_units},
          {"occupied_units", b.rr_occupied},
          {"occupancy", num(b.occupancy)},
          {"in_place_rents", b.rr_in_place},
          {"gross_potential_rent", num(b.rr_gpr)},
      };
    } else {
      d["rent_roll"] = nullptr;
    }
    if (docs.om) {
      const OmDoc& om = *docs.om;
      d["om"] = json::object{{"filename", om.filename},         {"asking_price", num(om.asking_price)},
                             {"broker_noi", num(om.broker_noi)}, {"broker_cap_rate", num(om.broker_cap_rate)},
                             {"unit_count", num(om.unit_count)}, {"vacancy", num(om.vacancy)}};
    } else {
      d["om"] = nullptr;
    }
    out["documents"] = std::move(d);
  }

  {
    json::array years;
    for (int t = 1; t <= base.years; ++t) years.push_back(t);
    json::array rows;
    rows.push_back(row("gross_potential_rent", "Gross potential rent", base.gpr));
    rows.push_back(row("vacancy_loss", "Vacancy loss", base.vac));
    rows.push_back(row("concessions", "Concessions", base.conc));
    rows.push_back(row("other_income", "Other income", base.other));
    rows.push_back(row("effective_gross_income", "Effective gross income", base.egi));
    rows.push_back(row("operating_expenses", "Operating expenses", base.opex));
    rows.push_back(row("management_fee", "Management fee", base.mgmt));
    rows.push_back(row("reserves", "Reserves", base.res));
    rows.push_back(row("noi", "Net operating income", base.noi));
    rows.push_back(row("debt_service", "Debt service", base.ds));
    rows.push_back(row("cash_flow_after_debt_service", "Cash flow after debt service", base.cfads));
    rows.push_back(row("dscr", "DSCR", base.dscr));
    out["pro_forma"] = json::object{{"years", std::move(years)}, {"rows", std::move(rows)}};
  }

  // Both caps divide by the model's price. The broker cap here is broker NOI over that price, not
  // the OM's stated rate.
  Opt t12_cap = divide(b.t12_noi, base.price);
  Opt broker_noi = docs.om ? docs.om->broker_noi : std::nullopt;
  Opt broker_cap = divide(broker_noi, base.price);
  out["returns"] = json::object{
      {"purchase_price", num(base.price)},
      {"price_per_unit", num(divide(base.price, b.units))},
      {"acquisition_costs", num(base.acq_costs)},
      {"total_cost", num(base.total_cost)},
      {"going_in_cap_rate", num(base.going_in)},
      {"t12_cap_rate", num(t12_cap)},
      {"broker_cap_rate", num(broker_cap)},
      {"exit_cap_rate", num(base.exit_cap && *base.exit_cap > 0 ? base.exit_cap : std::nullopt)},
      {"exit_noi", num(base.exit_noi)},
      {"exit_value", num(base.exit_value)},
      {"disposition_costs", num(base.disp_costs)},
      {"net_sale_proceeds", num(base.net_sale)},
      {"unlevered_cash_flows", num_list(base.unlevered)},
      {"unlevered_irr", num(base.uirr)},
      {"unlevered_equity_multiple", num(base.uem)},
      {"levered_cash_flows", num_list(base.levered)},
      {"levered_irr", num(base.lirr)},
      {"levered_equity_multiple", num(base.lem)},
  };

  {
    // ds has N+1 slots and the last is never set, so it is cut to the hold, or to 1 year without
    // one: a 5-year hold shows 5 years.
    std::vector<Opt> ds(base.ds.begin(), base.ds.begin() + std::min<std::ptrdiff_t>(base.ds.size(), a.hold.value_or(1)));
    std::vector<Opt> dscr(base.dscr.begin(), base.dscr.begin() + static_cast<std::ptrdiff_t>(ds.size()));
    out["debt"] = json::object{
        {"loan_amount", num(base.loan)},
        {"loan_fee", num(base.fee)},
        {"loan_to_value", terms.ltv},
        {"interest_rate", terms.rate},
        {"monthly_rate", num(base.monthly_rate)},
        {"amortization_years", terms.amort},
        {"interest_only_years", terms.io},
        {"monthly_payment", num(base.payment)},
        {"annual_debt_service", num_list(ds)},
        {"amortizing_months_in_hold", base.price && a.hold ? json::value(base.amortizing_months) : json::value(nullptr)},
        {"balance_at_exit", num(base.balance)},
        {"equity", num(base.equity)},
        {"dscr", num_list(dscr)},
        {"min_dscr", num(base.min_dscr)},
        {"debt_yield", num(base.debt_yield)},
        {"cash_on_cash_year_1", num(base.coc)},
        {"break_even_occupancy", num(base.breakeven)},
    };
  }

  // Scenarios: each recomputes the deal with its own growth or vacancy; the
  // exit cap stays the base case's.
  {
    // The stress vacancy is floored at the T12 rate in the same way as the base vacancy.
    Opt stress_v = a.vacancy_stress;
    if (stress_v && b.t12_vacancy) stress_v = std::max(*stress_v, *b.t12_vacancy);
    struct Named {
      const char* name;
      const char* label;
      Opt growth, vacancy;
    } cases[] = {{"base", "Base", a.g_base, v},
                 {"bear", "Bear", a.g_bear, v},
                 {"bull", "Bull", a.g_bull, v},
                 {"vacancy_stress", "Vacancy stress", a.g_base, stress_v}};
    json::array list;
    for (const auto& c : cases) {
      // The base outcome is reused. Other cases fix the exit cap at the base case's, so bear
      // growth changes the exit NOI but not the cap. If the base exit cap is missing, run derives
      // one for the case.
      const Outcome& o = std::string_view(c.name) == "base" ? base : run(b, a, terms, Case{c.growth, c.vacancy, 1.0, base.exit_cap});
      list.push_back(json::object{{"name", c.name},
                                  {"label", c.label},
                                  {"rent_growth", num(c.growth)},
                                  {"vacancy_rate", num(c.vacancy)},
                                  {"noi_year_1", num(o.noi[0])},
                                  {"exit_value", num(o.exit_value)},
                                  {"unlevered_irr", num(o.uirr)},
                                  {"levered_irr", num(o.lirr)},
                                  {"min_dscr", num(o.min_dscr)}});
    }
    out["scenarios"] = std::move(list);
  }

  // Sensitivities of the levered IRR.
  {
    // Offsets are in basis points around the base exit cap, and the factors scale the price.
    const int offsets[] = {-50, -25, 0, 25, 50};
    const double factors[] = {0.90, 0.95, 1.00, 1.05};
    // A base cap of 0.06 at -50 bps gives 0.055. A missing base cap nulls every cell.
    auto exit_at = [&](int bps) { return add(base.exit_cap, bps / 10000.0); };
    json::array offset_values, exit_caps;
    for (int bps : offsets) {
      offset_values.push_back(bps);
      exit_caps.push_back(num(exit_at(bps)));
    }
    auto offsets_axis = [&] {
      return json::object{{"name", "exit_cap_offset_bps"}, {"values", offset_values}, {"exit_cap_rates", exit_caps}};
    };
    // Every cell keeps the base vacancy. The price factor reaches the loan as well, since run
    // sizes debt on the scaled price.
    auto cell = [&](Opt growth, double factor, int bps) -> json::value {
      Opt cap = exit_at(bps);
      if (!cap) return nullptr;
      return num(run(b, a, terms, Case{growth, v, factor, cap}).lirr);
    };

    json::array growth_values{num(a.g_bear), num(a.g_base), num(a.g_bull)};
    json::array cells1;
    for (int bps : offsets) {
      json::array r;
      // Rows are exit-cap offsets; columns are bear, base and bull growth.
      for (Opt g : {a.g_bear, a.g_base, a.g_bull}) r.push_back(cell(g, 1.0, bps));
      cells1.push_back(std::move(r));
    }
    json::array factor_values, prices, cells2;
    for (double f : factors) {
      factor_values.push_back(f);
      prices.push_back(num(mul(base.price, f)));
      json::array r;
      // Rows are price factors and columns are exit-cap offsets, all at base growth.
      for (int bps : offsets) r.push_back(cell(a.g_base, f, bps));
      cells2.push_back(std::move(r));
    }
    out["sensitivities"] = json::object{
        {"exit_cap_by_rent_growth",
         json::object{{"metric", "levered_irr"},
                      {"rows", offsets_axis()},
                      {"columns", json::object{{"name", "rent_growth"},
                                               {"labels", json::array{"bear", "base", "bull"}},
                                               {"values", std::move(growth_values)}}},
                      {"cells", std::move(cells1)}}},
        {"price_by_exit_cap",
         json::object{{"metric", "levered_irr"},
                      {"rows", json::object{{"name", "price_factor"},
                                            {"values", std::move(factor_values)},
                                            {"prices", std::move(prices)}}},
                      {"columns", offsets_axis()},
                      {"cells", std::move(cells2)}}},
    };
  }

  {
    // The deal's unit count is passed as read, without the finite-and-positive test that read_base
    // applies.
    Opt deal_units = find_key(in.deal, "units") ? get_number(*find_key(in.deal, "units")) : std::nullopt;
    json::array list;
    for (auto& c : document_checks(docs, as_of, deal_units)) {
      json::array refs;
      for (auto& r : c.refs) refs.push_back(json::string(r));
      list.push_back(json::object{{"id", c.id}, {"severity", c.severity}, {"message", c.message}, {"refs", std::move(refs)}});
    }
    out["checks"] = std::move(list);
  }

  {
    json::array list;
    // Without an analysis holding full_text as text, figure_check is an empty list.
    const json::value* text = in.analysis ? find_key(*in.analysis, "full_text") : nullptr;
    if (text && text->is_string()) {
      FigureBases fb;
      // With a hold, last is N; the exit bases, which are year N+1's figures, are added only then.
      const std::size_t last = static_cast<std::size_t>(base.years - 1);
      const bool has_exit = a.hold.has_value();
      add_basis(fb.noi, "t12", b.t12_noi);
      add_basis(fb.noi, "year_1", base.noi[0]);
      add_basis(fb.noi, "broker", broker_noi);
      if (has_exit) add_basis(fb.noi, "exit", base.noi[last]);
      add_basis(fb.egi, "t12", b.t12_egi);
      add_basis(fb.egi, "year_1", base.egi[0]);
      if (has_exit) add_basis(fb.egi, "exit", base.egi[last]);
      // Rates and occupancies are scaled to percent points, in line with the conventions note on
      // figure-check values.
      add_basis(fb.cap_rate, "t12", t12_cap, 100);
      add_basis(fb.cap_rate, "year_1", base.going_in, 100);
      add_basis(fb.cap_rate, "broker", broker_cap, 100);
      // The OM's stated cap may be 5.5 or 0.055; fraction_of puts both on one scale before the
      // scaling.
      if (docs.om) add_basis(fb.cap_rate, "om_stated", fraction_of(docs.om->broker_cap_rate), 100);
      add_basis(fb.cap_rate, "exit", base.exit_cap && *base.exit_cap > 0 ? base.exit_cap : std::nullopt, 100);
      add_basis(fb.occupancy, "rent_roll", b.occupancy, 100);
      // T12 occupancy is 1 minus its vacancy rate, so 0.05 gives 95.
      add_basis(fb.occupancy, "t12", b.t12_vacancy ? Opt(1 - *b.t12_vacancy) : std::nullopt, 100);
      add_basis(fb.occupancy, "year_1", v ? Opt(1 - *v) : std::nullopt, 100);
      if (docs.om) {
        Opt om_v = fraction_of(docs.om->vacancy);
        add_basis(fb.occupancy, "broker", om_v ? Opt(1 - *om_v) : std::nullopt, 100);
      }
      add_basis(fb.price_per_unit, "year_1", divide(base.price, b.units));
      // The OM's price per unit divides its asking price by the model's unit count, which may come
      // from the rent roll.
      if (docs.om) add_basis(fb.price_per_unit, "broker", divide(docs.om->asking_price, b.units));
      add_basis(fb.price_per_unit, "exit", divide(base.exit_value, b.units));
      for (auto& f : figure_check(text->get_string(), fb))
        list.push_back(json::object{{"figure", f.figure},
                                    {"section", f.section},
                                    {"sentence", f.sentence},
                                    {"stated", f.stated},
                                    {"unit", f.unit},
                                    {"nearest_basis", f.nearest_basis},
                                    {"nearest_value", f.nearest_value}});
    }
    out["figure_check"] = std::move(list);
  }

  out["missing"] = std::move(notes.missing);
  out["warnings"] = std::move(notes.warnings);
  out["conventions"] = json::array{
      "Money is in dollars a year; rates are fractions (0.05 is 5%), except a figure check's stated and nearest "
      "values for rates, which are percent points.",
      "Pro forma rows are positive amounts: EGI = GPR - vacancy loss - concessions + other income; NOI = EGI - "
      "operating expenses - management fee - reserves.",
      "Reserves sit above NOI, the lenders' convention.",
      "Year t grows gross potential rent, concessions and other income by (1 + rent growth)^(t-1), operating "
      "expenses and reserves by (1 + expense growth)^(t-1); the vacancy rate stays, and the management fee is "
      "recomputed from each year's EGI.",
      "The sale is at the end of year N at year N+1's NOI over the exit cap rate; debt rows stop at year N, when the "
      "loan is repaid from the sale.",
      "Scenarios and sensitivities keep the base case's exit cap rate; in the price grid the loan follows the price.",
  };
  return out;
}

}  // namespace tolvane::uw
