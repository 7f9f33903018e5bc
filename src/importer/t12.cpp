// T12 operating statements: the month header, the label and account of each
// line, income and expense sections up to net operating income, the schema's
// categories, and ties of every subtotal the statement prints.
#include "importer/importer.hpp"
#include "importer/readers.hpp"
#include "importer/values.hpp"

#include <array>
#include <cmath>
#include <optional>

namespace tolvane::importer {

namespace {

// Output keys for the income series, indexed by the Income enum below. The order must match that
// enum, because both INCOME_KEYS[LOSS] and income[LOSS] depend on it.
const std::array<const char*, 5> INCOME_KEYS = {"gross_potential_rent", "loss_to_vacancy", "concessions",
                                                "other_income", "effective_gross_income"};
// Output keys for the expense series, in the same order as the expenses array built later. Every
// category named in EXPENSE_PHRASES appears here, so each categorized expense line lands in
// exactly one slot.
const std::array<const char*, 6> EXPENSE_KEYS = {"management_fee", "insurance", "property_tax",
                                                 "repairs_maintenance", "utilities", "other"};
// Indexes into INCOME_KEYS and the income array. EGI is never assigned to a line; its slot is
// filled only from the stated total-income line or from the computed figure.
enum Income { GPR, LOSS, CONCESSIONS, OTHER_INCOME, EGI };

// A category paired with the phrases that select it. Phrases are matched against a line's words
// with has_phrase, so each must be written the way label_words would produce it.
struct Phrases {
  const char* category;
  std::vector<std::string_view> phrases;  // label_words form
};

// Tried first for income lines, so "loss to lease" or "bad debt" counts as a loss even when the
// label also names rent. "Gain to lease" is counted here as well.
const std::vector<std::string_view> LOSS_PHRASES = {
    "vacancy",   "vacancies",  "loss to lease", "gain to lease", "loss gain to lease", "bad debt",   "write off",     "write offs", "writeoff",
    "writeoffs", "collection loss", "collection losses", "non revenue", "nonrevenue", "model unit",
    "model units", "employee unit", "employee units", "staff unit", "staff units", "admin unit", "admin units",
    "down unit", "down units"};
// Tried after LOSS_PHRASES, so a label that matches both lists ends up as a loss.
const std::vector<std::string_view> CONCESSION_PHRASES = {"concession", "concessions", "move in special",
                                                          "move in specials", "free rent", "rent concession"};
// Only these phrases name gross potential rent directly. If no income line matches any of them,
// RENT_PHRASES gets a second pass over other income.
const std::vector<std::string_view> GPR_PHRASES = {"gross potential rent", "gpr", "potential rent", "market rent",
                                                   "gross scheduled rent", "scheduled rent", "gross potential rents"};
// Used only when no line matched GPR_PHRASES. In that case an other-income line that matches one
// of these and none of NOT_RENT moves to gross potential rent. For example, "Apartment Rent"
// moves, while "Parking Rent" stays other income because "parking" is in NOT_RENT.
const std::vector<std::string_view> RENT_PHRASES = {"rent", "rents", "rental income", "apartment rent",
                                                    "residential rent", "base rent"};
const std::vector<std::string_view> NOT_RENT = {"pet", "parking", "garage", "carport", "storage", "laundry",
                                                "commercial", "retail", "cell", "antenna", "fee", "fees"};
// A label containing any of these words skips every category except other, so "Maintenance
// Payroll" goes to other rather than repairs_maintenance.
const std::vector<std::string_view> PAYROLL_PHRASES = {"payroll", "salaries", "salary", "wages", "benefits"};

// Expense categories in the order they are tried; `other` names what it
// takes on purpose, and takes everything else as well.
const std::vector<Phrases> EXPENSE_PHRASES = {
    {"management_fee", {"management fee", "management fees", "property management", "mgmt", "management"}},
    {"insurance", {"insurance"}},
    {"property_tax", {"real estate tax", "real estate taxes", "property tax", "property taxes", "taxes", "re taxes",
                      "tax", "re tax"}},
    {"repairs_maintenance", {"repair", "repairs", "maintenance", "r m", "make ready", "turnover", "turn", "turns",
                             "painting", "carpet", "cleaning"}},
    {"utilities", {"utilities", "utility", "electric", "electricity", "water", "sewer", "gas", "trash", "refuse",
                   "power"}},
    {"other", {"payroll", "salaries", "salary", "wages", "benefits", "marketing", "advertising", "administrative",
               "g a", "legal", "professional", "contract services", "landscaping", "pest", "security", "telephone"}},
};

// True as soon as one phrase is found in words; false for an empty list.
bool any_phrase(std::string_view words, const std::vector<std::string_view>& phrases) {
  for (auto p : phrases)
    if (has_phrase(words, p)) return true;
  return false;
}

// Tests whole words at either end. "total" must be followed by a space or end the string, so
// "totaled" does not count, while "rental income total" does. A few exact labels also count.
bool is_total_label(std::string_view w) {
  auto starts = [&](std::string_view p) {
    return w.compare(0, p.size(), p) == 0 && (w.size() == p.size() || w[p.size()] == ' ');
  };
  auto ends = [&](std::string_view p) {
    return w.size() >= p.size() && w.compare(w.size() - p.size(), p.size(), p) == 0 &&
           (w.size() == p.size() || w[w.size() - p.size() - 1] == ' ');
  };
  return starts("total") || starts("totals") || ends("total") || ends("totals") || starts("subtotal") ||
         w == "net operating income" || w == "effective gross income" || w == "total income" ||
         w == "total revenue" || w == "gross income" || w == "noi";
}

// A prefix test, unlike the exact match is_total_label uses for the same words. Any label accepted
// here is also flagged as a subtotal.
bool is_noi_label(std::string_view w) {
  // "Net Operating Income", "... (NOI)", "... / (Loss)"
  return w.starts_with("net operating income") || w == "noi" || w == "total net operating income";
}

// Exact matches only. "total rental income" is absent, so it stays an ordinary subtotal and does
// not close the income section.
bool is_total_income_label(std::string_view w) {
  for (std::string_view p : {"total income", "total revenue", "total revenues", "effective gross income", "gross income",
                             "total operating income", "total operating revenue", "total operating revenues",
                             "total gross income", "egi", "total rental and other income", "total effective gross income"})
    if (w == p) return true;
  return false;
}

// Labels about reimbursements or recoveries stay in income even when they mention expenses;
// "expense reimbursements" returns false.
bool reads_expenses(std::string_view w) {
  if (has_phrase(w, "reimbursement") || has_phrase(w, "reimbursements") || has_phrase(w, "recovery") ||
      has_phrase(w, "recoveries"))
    return false;
  return has_phrase(w, "expenses") || has_phrase(w, "expense");
}

// Records where the month row was found and which of its columns hold months and the total.
struct MonthHeader {
  std::size_t row = 0;
  std::vector<std::size_t> cols;  // the month columns, at most 12
  std::vector<std::string> labels;
  std::size_t first_month = 0;  // the first column that reads as a month, kept or not
  // Ends as the last total-like column to the right of the first kept month, or as the first
  // total-like column found when none lies to the right.
  std::optional<std::size_t> total_col;
  // The header row's cell count. A later table without its own header is read only if its first
  // row has this same width.
  std::size_t width = 0;
};

// Every cell read_month accepts becomes a month column, and a row with fewer than three is
// refused.
std::optional<MonthHeader> month_header_at(const Table& t, std::size_t r) {
  const json::array& row = t.row(r);
  MonthHeader h;
  h.row = r;
  h.width = row.size();
  std::vector<std::size_t> cols;
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < row.size(); ++c)
    if (auto m = read_month(row[c])) {
      cols.push_back(c);
      labels.push_back(*m);
    }
  if (cols.size() < 3) return std::nullopt;
  h.first_month = cols.front();
  // With 14 month columns, skip is 2: the first two are dropped and the last twelve are kept.
  std::size_t skip = cols.size() > 12 ? cols.size() - 12 : 0;
  h.cols.assign(cols.begin() + static_cast<long>(skip), cols.end());
  h.labels.assign(labels.begin() + static_cast<long>(skip), labels.end());
  for (std::size_t c = 0; c < row.size(); ++c) {
    // Checked against all month cells, including dropped ones, so a dropped month is never taken
    // as the total column.
    if (std::find(cols.begin(), cols.end(), c) != cols.end() || !row[c].is_string()) continue;
    std::string k = header_key(row[c].get_string());
    if (k.find("total") != std::string::npos || k == "ytd" || k == "t12" || k.find("trailing12") != std::string::npos ||
        k == "annual" || k == "annualtotal" || k == "ytdtotal" || k == "t12total") {
      // The first candidate is always taken. A later one replaces it only when it lies right of
      // the first kept month, so a column after the months wins over one before them.
      if (!h.total_col || c > h.cols.front()) h.total_col = c;
    }
  }
  return h;
}

std::optional<MonthHeader> find_month_header(const Table& t) {
  // Only the first 60 rows are searched, and the topmost row that qualifies wins.
  for (std::size_t r = 0; r < t.size() && r < 60; ++r)
    if (auto h = month_header_at(t, r)) return h;
  return std::nullopt;
}

// One statement row with amounts, kept in reading order. Subtotal ties and the EGI and NOI indexes
// refer to positions in the lines vector.
struct Line {
  // The section is "income", "expense" or "below_noi". The ref is the cell of the label or account
  // column chosen for the row.
  std::string label, words, account, section, ref;
  std::optional<std::string> category;  // null for subtotals and below-the-line items
  std::vector<std::optional<double>> values;
  std::optional<double> total;
  bool subtotal = false;
  std::vector<double> amounts;  // values with nulls as 0
  std::vector<double> signed_amounts;  // as the line adds into its section's total
  // The row's cell in the total column. It is set whenever the header has a total column, even if
  // that cell holds no amount.
  std::string total_ref;
};

}  // namespace

// Reads from the first table that has a month header. For PDFs, every later table continues the
// statement; for other file types, only that table is read.
Reading read_t12_tables(const std::vector<Table>& tables, const std::string& file_type) {
  Reading out;
  std::optional<MonthHeader> header;
  std::size_t first_table = tables.size();
  // The loop stops at the first table with a header. If none has one, first_table stays
  // tables.size() and the throw below follows.
  for (std::size_t t = 0; t < tables.size() && !header; ++t)
    if ((header = find_month_header(tables[t]))) first_table = t;
  if (!header) throw ImportRefused("no month header row with at least three month columns found");
  const MonthHeader first_header = *header;
  // Every series and tie uses this count, and a later table's own header is accepted only if it
  // has the same number of months.
  const std::size_t months = first_header.cols.size();

  std::vector<Line> lines;
  // A section header row still waiting for its total, together with the index of the first line
  // read after it.
  struct OpenHeader {
    std::string words;
    std::size_t first_line;
  };
  std::vector<OpenHeader> open;
  std::size_t boundary = 0;  // first line after the last subtotal or header
  std::string section = "income";
  // Once below is set, every later row is kept only as an excluded line. Once income_closed is
  // set, a plain "expenses" line can no longer be what switches the section.
  bool below = false, income_closed = false;
  std::optional<std::size_t> noi_line, egi_line;
  // A subtotal line and the first line its components may come from. For total income, from is 0,
  // so it sums every income line above it.
  struct SubtotalTie {
    std::size_t line, from;
  };
  std::vector<SubtotalTie> subtotal_ties;
  std::size_t last_table = file_type == "pdf" ? tables.size() : first_table + 1;

  for (std::size_t ti = first_table; ti < last_table; ++ti) {
    const Table& t = tables[ti];
    std::size_t start;
    if (ti == first_table) {
      start = header->row + 1;
    } else if (auto h = find_month_header(t); h && h->cols.size() == months) {
      for (std::size_t r = 0; r <= h->row; ++r) out.exclude(t.row_ref(r), "title or repeated month header row");
      header = h;
      start = h->row + 1;
    } else if (!t.rows->empty() && t.row(0).size() == header->width) {
      start = 0;
    } else {
      out.warn("The table at " + t.row_ref(0) + " has no month header and is left out.");
      continue;
    }
    const MonthHeader& h = *header;
    // Labels stand left of every month column, even of a month before the
    // twelve that are kept.
    const std::size_t first_month = h.first_month;
    for (std::size_t r = start; r < t.size(); ++r) {
      const json::array& row = t.row(r);
      // The label: the last text left of the months that is no account code.
      std::string label, account;
      std::size_t label_col = 0;
      // Only cells left of first_month are read. An account code is taken only while no label has
      // been seen; after that, the last text cell wins as the label, and non-string cells are
      // skipped.
      for (std::size_t c = 0; c < first_month && c < row.size(); ++c) {
        if (cell_blank(row[c])) continue;
        std::string text = cell_string(row[c]);
        if (is_account_code(text) && label.empty()) {
          account = text;
          label_col = c;
          continue;
        }
        if (!row[c].is_string()) continue;
        label = text;
        label_col = c;
      }
      // "5110 - Payroll" in one cell
      if (account.empty() && !label.empty()) {
        std::size_t sp = label.find_first_of(" \t");
        if (sp != std::string::npos && is_account_code(label.substr(0, sp))) {
          account = label.substr(0, sp);
          // For example, "5110 - Payroll" gives account "5110" and, after skipping spaces, tabs,
          // dashes and colons, label "Payroll".
          std::size_t rest = label.find_first_not_of(" \t-:", sp);
          label = rest == std::string::npos ? "" : label.substr(rest);
        }
      }
      // A row with only an account code is labelled by that code.
      if (label.empty() && !account.empty()) label = account;
      // A line of dashes is a line of zeros; only a row with nothing in its
      // month cells is a section header.
      bool amounts = false;
      for (std::size_t c : h.cols)
        if (!cell_blank(cell_at(row, c))) amounts = true;
      std::string ref = t.ref(r, label_col);
      if (label.empty() && !amounts) {
        if (filled(row) == 0) out.exclude(t.row_ref(r), "blank row");
        else out.exclude(t.row_ref(r), "no label and no amounts");
        continue;
      }
      // Needed because a repeated header's month cells are not blank and would otherwise be read
      // as a line of amounts.
      if (month_header_at(t, r)) {
        out.exclude(t.row_ref(r), "repeated month header row");
        continue;
      }
      if (label.empty()) {
        out.exclude(t.row_ref(r), "amounts without a label");
        continue;
      }
      std::string words = label_words(label);
      if (!amounts) {
        // A section header.
        if (!below && reads_expenses(words)) section = "expense";
        open.push_back({words, lines.size()});
        // A total that matches no open header falls back to the lines read after this header.
        boundary = lines.size();
        continue;
      }
      Line line;
      line.label = label;
      line.words = words;
      line.account = account;
      line.ref = ref;
      line.subtotal = is_total_label(words) || is_noi_label(words) || is_total_income_label(words);
      for (std::size_t c : h.cols) {
        const json::value& v = cell_at(row, c);
        auto x = read_money(v);
        // A month cell that read_money cannot read is kept as null in values and as 0 in amounts,
        // with a warning.
        if (!x) out.warn(t.ref(r, c) + ": \"" + cell_string(v) + "\" is not an amount; read as null");
        line.values.push_back(x);
        line.amounts.push_back(x.value_or(0));
      }
      if (h.total_col) {
        const json::value& v = cell_at(row, *h.total_col);
        // A blank or non-amount total cell leaves total empty, so that line gets no total-column
        // tie.
        if (holds_amount(v)) line.total = read_money(v);
        line.total_ref = t.ref(r, *h.total_col);
      }
      // These lines get no category and no subtotal flag, so they join no series and no tie.
      if (below) {
        line.section = "below_noi";
        line.subtotal = false;
        out.exclude(ref, "below net operating income");
        lines.push_back(std::move(line));
        continue;
      }
      // A plain line such as "Operating Expenses" that carries amounts switches the section before
      // it is sectioned itself, so it counts as an expense line.
      if (!line.subtotal && !income_closed && section == "income" && reads_expenses(words) &&
          (words == "operating expenses" || words == "expenses"))
        section = "expense";
      line.section = section;
      if (line.subtotal) {
        std::size_t index = lines.size();
        if (is_noi_label(words)) {
          // Only the first NOI label is recorded; every row after it falls below the line.
          if (!noi_line) noi_line = index;
          below = true;
        } else if (is_total_income_label(words) && section == "income") {
          if (!egi_line) egi_line = index;
          income_closed = true;
          // The line after a total-income subtotal is taken as an expense, whatever headers
          // follow.
          subtotal_ties.push_back({index, 0});
          section = "expense";
        } else {
          // The header this total closes: "Total Rental Income" closes
          // RENTAL INCOME; failing a match, the lines since the last boundary.
          std::string name = words;
          for (std::string_view p : {"total ", "totals ", "subtotal "})
            if (name.compare(0, p.size(), p) == 0) name = name.substr(p.size());
          for (std::string_view p : {" total", " totals"})
            if (name.size() > p.size() && name.compare(name.size() - p.size(), p.size(), p) == 0)
              name = name.substr(0, name.size() - p.size());
          std::size_t from = boundary;
          // Searched from the innermost open header outward. A match closes that header and every
          // header opened after it.
          for (std::size_t i = open.size(); i-- > 0;)
            if (open[i].words == name) {
              from = open[i].first_line;
              open.resize(i);
              break;
            }
          subtotal_ties.push_back({index, from});
          if (section == "income" && reads_expenses(words)) section = "expense";
        }
        // The next unmatched total sums only the lines after this one.
        boundary = index + 1;
        lines.push_back(std::move(line));
        continue;
      }
      lines.push_back(std::move(line));
    }
  }

  // Categories and signs.
  bool gpr_named = false;
  // Income lines are tried as a loss, then a concession, then gross potential rent, and otherwise
  // count as other income. An expense line takes the first EXPENSE_PHRASES match; with no match it
  // becomes other and is reported as unmapped.
  for (auto& l : lines) {
    if (l.subtotal || l.section == "below_noi") continue;
    if (l.section == "income") {
      if (any_phrase(l.words, LOSS_PHRASES)) l.category = INCOME_KEYS[LOSS];
      else if (any_phrase(l.words, CONCESSION_PHRASES)) l.category = INCOME_KEYS[CONCESSIONS];
      else if (any_phrase(l.words, GPR_PHRASES)) {
        l.category = INCOME_KEYS[GPR];
        gpr_named = true;
      } else l.category = INCOME_KEYS[OTHER_INCOME];
    } else {
      bool payroll = any_phrase(l.words, PAYROLL_PHRASES);
      for (const auto& p : EXPENSE_PHRASES) {
        if (payroll && std::string_view(p.category) != "other") continue;
        if (any_phrase(l.words, p.phrases)) {
          l.category = p.category;
          break;
        }
      }
      if (!l.category) {
        l.category = "other";
        out.unmapped.emplace_back(json::object{{"ref", l.ref}, {"label", l.label}, {"category", "other"}});
      }
    }
  }
  if (!gpr_named)
    for (auto& l : lines)
      if (l.category == std::optional<std::string>(INCOME_KEYS[OTHER_INCOME]) && any_phrase(l.words, RENT_PHRASES) &&
          !any_phrase(l.words, NOT_RENT))
        l.category = INCOME_KEYS[GPR];

  // Monthly sums per category. The EGI slot is overwritten below.
  std::array<std::vector<double>, 5> income;
  std::array<std::vector<double>, 6> expenses;
  for (auto& s : income) s.assign(months, 0.0);
  for (auto& s : expenses) s.assign(months, 0.0);
  for (auto& l : lines) {
    l.signed_amounts = l.amounts;
    if (!l.category) continue;
    const std::string& cat = *l.category;
    // The line's sign is chosen from its yearly sum. Vacancy printed as -500 and -600 sums to
    // -1100, so flip is -1: the slot gets 500 and 600, and signed_amounts stay -500 and -600.
    // Printed as 500 and 600, the slot gets the same values and signed_amounts become negative. A
    // zero sum keeps flip at 1.
    if (cat == INCOME_KEYS[LOSS] || cat == INCOME_KEYS[CONCESSIONS]) {
      // Losses are kept as positive amounts lost, however the statement signs them.
      double sum = 0;
      for (double x : l.amounts) sum += x;
      double flip = sum < 0 ? -1.0 : 1.0;
      std::vector<double>& slot = income[cat == INCOME_KEYS[LOSS] ? LOSS : CONCESSIONS];
      for (std::size_t m = 0; m < months; ++m) {
        slot[m] += flip * l.amounts[m];
        l.signed_amounts[m] = -flip * l.amounts[m];
      }
      continue;
    }
    // LOSS and CONCESSIONS lines have already continued above, and no line carries EGI, so this
    // loop adds only GPR and other income.
    for (std::size_t i = 0; i < 4; ++i)
      if (cat == INCOME_KEYS[i])
        for (std::size_t m = 0; m < months; ++m) income[i][m] += l.amounts[m];
    for (std::size_t i = 0; i < 6; ++i)
      if (cat == EXPENSE_KEYS[i])
        for (std::size_t m = 0; m < months; ++m) expenses[i][m] += l.amounts[m];
  }
  std::vector<double> computed_egi(months), total_expenses(months), noi(months);
  for (std::size_t m = 0; m < months; ++m) {
    // EGI is gross potential rent minus losses and concessions, plus other income. For example,
    // 10000 - 500 - 200 + 300 gives 9600.
    computed_egi[m] = income[GPR][m] - income[LOSS][m] - income[CONCESSIONS][m] + income[OTHER_INCOME][m];
    for (const auto& e : expenses) total_expenses[m] += e[m];
  }
  // A stated total-income line takes precedence. NOI is computed from whichever EGI is used, so
  // the NOI tie compares the stated NOI with that EGI minus summed expenses.
  income[EGI] = egi_line ? lines[*egi_line].amounts : computed_egi;
  for (std::size_t m = 0; m < months; ++m) noi[m] = income[EGI][m] - total_expenses[m];
  std::vector<double> stated_noi = noi_line ? lines[*noi_line].amounts : noi;

  // Ties.
  auto sum_of = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
  };
  // Each subtotal is compared with the signed sum of the plain lines from its start up to it, so
  // losses subtract. An income subtotal counts only income lines.
  for (const auto& st : subtotal_ties) {
    const Line& sub = lines[st.line];
    std::vector<double> computed(months, 0.0);
    bool any = false;
    for (std::size_t i = st.from; i < st.line; ++i) {
      const Line& l = lines[i];
      if (l.subtotal || l.section == "below_noi") continue;
      if (sub.section == "income" && l.section != "income") continue;
      any = true;
      for (std::size_t m = 0; m < months; ++m) computed[m] += l.signed_amounts[m];
    }
    // A subtotal with no component lines makes no tie.
    if (!any) continue;
    out.ties.emplace_back(tie(sub.label + " (" + sub.ref + ")", sum_of(sub.amounts), sum_of(computed)));
    // The yearly tie is always recorded; a monthly tie is added only where that month differs by
    // more than 1.0.
    for (std::size_t m = 0; m < months; ++m)
      if (std::fabs(sub.amounts[m] - computed[m]) > 1.0)
        out.ties.emplace_back(tie(sub.label + " " + first_header.labels[m], sub.amounts[m], computed[m]));
  }
  // Compares the stated NOI line with computed NOI, for each month and for the year.
  if (noi_line) {
    const Line& l = lines[*noi_line];
    for (std::size_t m = 0; m < months; ++m)
      out.ties.emplace_back(tie("net operating income " + first_header.labels[m], l.amounts[m], noi[m]));
    out.ties.emplace_back(tie("net operating income for the year (" + l.ref + ")", sum_of(l.amounts), sum_of(noi)));
  }
  // The stated total is compared with the sum of the kept months only, so any month dropped beyond
  // twelve is not in that sum.
  for (const auto& l : lines)
    if (l.total) out.ties.emplace_back(tie("total column of " + l.label + " (" + l.total_ref + ")", *l.total, sum_of(l.amounts)));
  out.warn_failed_ties("statement", "lines");

  // The parsed statement.
  auto series = [](const std::vector<double>& v) {
    json::array a;
    for (double x : v) a.emplace_back(cents(x));
    return a;
  };
  json::array month_labels;
  // The month labels come from the first table's header, even when a later table's header was used
  // for its rows.
  for (const auto& m : first_header.labels) month_labels.emplace_back(m);
  json::object inc, exp;
  for (std::size_t i = 0; i < 5; ++i) inc[INCOME_KEYS[i]] = series(income[i]);
  for (std::size_t i = 0; i < 6; ++i) exp[EXPENSE_KEYS[i]] = series(expenses[i]);
  json::array line_list;
  for (const auto& l : lines) {
    json::array values;
    for (const auto& v : l.values) values.emplace_back(v ? json::value(cents(*v)) : json::value(nullptr));
    line_list.emplace_back(json::object{{"label", l.label},
                                        {"account", l.account.empty() ? json::value(nullptr) : json::value(l.account)},
                                        {"section", l.section},
                                        {"category", l.category ? json::value(*l.category) : json::value(nullptr)},
                                        {"values", std::move(values)},
                                        {"total", l.total ? json::value(cents(*l.total)) : json::value(nullptr)},
                                        {"ref", l.ref}});
  }
  out.parsed["months"] = std::move(month_labels);
  out.parsed["income"] = std::move(inc);
  out.parsed["expenses"] = std::move(exp);
  // Holds the stated NOI line when there is one, and otherwise the computed NOI.
  out.parsed["noi"] = series(stated_noi);
  out.parsed["lines"] = std::move(line_list);

  // Layout and sources: which lines each category came from.
  const Table& ft = tables[first_table];
  json::object columns;
  for (std::size_t m = 0; m < months; ++m)
    columns["month " + std::to_string(m + 1)] =
        json::object{{"column", column_letter(first_header.cols[m])}, {"header", first_header.labels[m]}};
  if (first_header.total_col)
    columns["total"] = json::object{{"column", column_letter(*first_header.total_col)},
                                    {"header", cell_string(cell_at(ft.row(first_header.row), *first_header.total_col))}};
  // The sheet is null for PDFs, for paged tables, and when the table has no sheet name.
  out.layout["sheet"] = ft.page || ft.sheet.empty() || file_type == "pdf" ? json::value(nullptr) : json::value(ft.sheet);
  out.layout["page"] = ft.page ? json::value(*ft.page) : json::value(nullptr);
  // row + 1 gives a one-based row number alongside the reference.
  out.layout["header_rows"] = json::array{json::object{{"ref", ft.row_ref(first_header.row)}, {"row", first_header.row + 1}}};
  out.layout["columns"] = std::move(columns);
  // Joins the refs and labels of every line in the category. A category with no lines returns
  // nullopt, and no source entry is written.
  auto source_of = [&](std::string_view category) -> std::optional<json::object> {
    std::string where, snippet;
    for (const auto& l : lines)
      if (l.category && *l.category == category) {
        where += (where.empty() ? "" : ", ") + l.ref;
        snippet += (snippet.empty() ? "" : "; ") + l.label;
      }
    if (where.empty()) return std::nullopt;
    return json::object{{"type", file_type}, {"location", where}, {"text_snippet", snippet}};
  };
  for (std::size_t i = 0; i < 4; ++i)
    if (auto s = source_of(INCOME_KEYS[i])) out.source_refs[std::string("income.") + INCOME_KEYS[i]] = *s;
  // The EGI source is written only for a stated total-income line; a computed EGI has no source
  // entry.
  if (egi_line)
    out.source_refs["income.effective_gross_income"] =
        json::object{{"type", file_type}, {"location", lines[*egi_line].ref}, {"text_snippet", lines[*egi_line].label}};
  for (std::size_t i = 0; i < 6; ++i)
    if (auto s = source_of(EXPENSE_KEYS[i])) out.source_refs[std::string("expenses.") + EXPENSE_KEYS[i]] = *s;
  if (noi_line)
    out.source_refs["noi"] =
        json::object{{"type", file_type}, {"location", lines[*noi_line].ref}, {"text_snippet", lines[*noi_line].label}};
  return out;
}

}  // namespace tolvane::importer
