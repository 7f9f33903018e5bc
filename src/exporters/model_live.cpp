// The underwriting engine's result as live sheets of the model workbook:
// typed inputs in blue, every computed figure a formula in black that a
// reviewer can flex, each formula carrying the engine's value so that
// readers which do not calculate still show numbers.
//
// Formulas use only functions that every spreadsheet application in use
// knows (IRR, PMT, FV, MIN, SUM, IF, IFERROR): no array formulas, no data
// tables. The year columns are fixed when the file is made, so changing the
// hold period on the Inputs sheet does not add or remove years.
#include "exporters/exporter.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

namespace {

// Stands for a figure the engine did not give; it is passed on as the cell's cached value.
constexpr double NONE = std::numeric_limits<double>::quiet_NaN();

// Null or a non-object gives nullptr, so nested lookups such as at(at(r, "a"), "b") return nullptr
// at the first missing level instead of dereferencing it.
const json::value* at(const json::value* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return find_key(v->get_object(), key);
}
const json::value* at(const json::object& o, std::string_view key) { return find_key(o, key); }

std::optional<double> number_of(const json::value* v) { return v ? get_number(*v) : std::nullopt; }
double cached(const json::value* v) { return number_of(v).value_or(NONE); }
// `value` of a {value, source} figure.
std::optional<double> figure_value(const json::value* v) { return number_of(at(v, "value")); }
std::string text_of(const json::value* v) {
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
// Gives nothing for null, a non-array, an index past the end, or an entry get_number does not give
// a number for.
std::optional<double> element(const json::value* list, std::size_t i) {
  if (!list || !list->is_array() || i >= list->get_array().size()) return std::nullopt;
  return number_of(&list->get_array()[i]);
}

// Multiplies by 100 and keeps two decimals: 0.0525 gives "5.25%".
std::string percent2(double fraction) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f%%", fraction * 100);
  return buf;
}

// A relative reference such as "B3" for row 3, column 2; abs_cell gives "$B$3", which stays fixed
// when a formula is copied.
std::string cell(unsigned row, unsigned col) { return col_letters(col) + std::to_string(row); }
std::string abs_cell(unsigned row, unsigned col) { return "$" + col_letters(col) + "$" + std::to_string(row); }

const char* MONEY = "$#,##0";
const char* RATE = "0.00%";
const char* RATIO = "0.00";
const char* MULTIPLE = "0.00\"x\"";

CellStyle styled(const char* format, bool input = false) {
  CellStyle s;
  if (format) s.number_format = format;
  // The font colour tells typed inputs apart from computed figures; styles without `input` leave
  // it unset.
  if (input) s.font_color = "0000FF";  // blue: typed; black: computed
  return s;
}
CellStyle bold_style() {
  CellStyle s;
  s.bold = true;
  return s;
}

void put_formula(Worksheet& ws, unsigned row, unsigned col, const std::string& formula, double value,
                 const char* format) {
  CellStyle s = styled(format);
  ws.set(row, col, CellValue::of_formula(formula, value), &s);
}
void put_input(Worksheet& ws, unsigned row, unsigned col, std::optional<double> value, const char* format) {
  CellStyle s = styled(format, true);
  // A missing value still gets a styled, empty blue cell, so the input's place and reference stay
  // the same.
  ws.set(row, col, value ? CellValue::of_number(*value) : CellValue::empty(), &s);
}
void put_label(Worksheet& ws, unsigned row, unsigned col, const std::string& text, bool bold = false) {
  if (bold) {
    CellStyle b = bold_style();
    ws.set(row, col, CellValue::of_text(text), &b);
  } else {
    ws.set(row, col, CellValue::of_text(text));
  }
}

const char* format_for_key(std::string_view key) {
  auto ends = [&](std::string_view s) { return key.size() >= s.size() && key.substr(key.size() - s.size()) == s; };
  // Keys ending in "_pct" or "_rate", or containing "growth", are shown as rates. For example,
  // "loan_fee_pct" and "annual_rent_growth" get RATE, "purchase_price" gets MONEY, and
  // "amortization_years" gets no format.
  if (ends("_pct") || ends("_rate") || key.find("growth") != std::string_view::npos || key == "vacancy_stress" ||
      key == "loan_to_value")
    return RATE;
  if (key == "reserves_per_unit" || key == "purchase_price") return MONEY;
  return nullptr;
}

std::string source_text(const json::value* entry) {
  std::string s = text_of(at(entry, "source"));
  std::string note = text_of(at(entry, "note"));
  // The note is added in parentheses after the source, or stands alone without one: source "OM"
  // with note "p. 4" gives "OM (p. 4)".
  if (!note.empty()) s += s.empty() ? note : " (" + note + ")";
  return s;
}

// Where each input sits on the Inputs sheet, as an absolute reference.
struct InputRefs {
  // Maps each input key to its cell as "Inputs!$B$n", which the other sheets splice into their
  // formulas.
  std::map<std::string, std::string> ref;
  std::vector<std::string> opex_lines;  // the lines summed into operating expenses
  // An unknown key gives an empty string, which is spliced into a formula as it is.
  std::string get(const std::string& key) const {
    auto it = ref.find(key);
    return it == ref.end() ? std::string() : it->second;
  }
};

// Rows start at 2 in a fixed order: price, units, the assumptions in object order, vacancy in
// force, the five loan terms, a blank row and a heading, the year-1 figures, the T12 expense
// lines, then the T12 and broker NOI. Every other sheet builds its formulas from the references
// returned here, so this must run first.
InputRefs write_inputs(Worksheet& ws, const json::object& r) {
  InputRefs refs;
  const std::string sheet = "Inputs!";
  put_label(ws, 1, 1, "Input", true);
  put_label(ws, 1, 2, "Value", true);
  put_label(ws, 1, 3, "Source", true);
  unsigned row = 2;
  auto add = [&](const std::string& key, const std::string& label, std::optional<double> value,
                 const std::string& source, const char* format) {
    put_label(ws, row, 1, label);
    put_input(ws, row, 2, value, format);
    if (!source.empty()) put_label(ws, row, 3, source);
    // A key added twice keeps the reference of its later row.
    refs.ref[key] = sheet + abs_cell(row, 2);
    ++row;
  };
  const json::value* inputs = at(r, "inputs");
  const json::value* year1 = at(r, "year_1");
  const json::value* price = at(inputs, "purchase_price");
  add("purchase_price", "Purchase price", figure_value(price), source_text(price), MONEY);
  add("units", "Units", figure_value(at(year1, "units")), text_of(at(at(year1, "units"), "source")), nullptr);
  if (const json::value* a = at(r, "assumptions"); a && a->is_object()) {
    for (const auto& kv : a->get_object()) {
      std::string key(kv.key());
      std::string label = label_text(key);
      // The years are laid out as columns when the file is written, so editing this cell does not
      // change their number.
      if (key == "hold_period_years") label += " (the year columns are fixed when the file is made)";
      add(key, label, figure_value(&kv.value()), label_text(text_of(at(&kv.value(), "source"))),
          format_for_key(key));
    }
  }
  const json::value* v = at(year1, "vacancy_rate");
  add("vacancy_in_force", "Vacancy rate in force", figure_value(v), text_of(at(v, "source")), RATE);
  for (const char* key : {"loan_to_value", "interest_rate", "amortization_years", "interest_only_years", "loan_fee_pct"}) {
    const json::value* e = at(inputs, key);
    add(key, label_text(key), figure_value(e), source_text(e), format_for_key(key));
  }
  // A blank row, then a heading row that records no reference.
  ++row;
  put_label(ws, row++, 1, "Year-1 base figures", true);
  for (const char* key : {"gross_potential_rent", "concessions", "other_income"}) {
    const json::value* f = at(year1, key);
    add(key, label_text(key) + " (year 1)", figure_value(f), text_of(at(f, "source")), MONEY);
  }
  if (const json::value* lines = at(r, "expense_lines"); lines && lines->is_array()) {
    for (const auto& line : lines->get_array()) {
      // The "expense:" prefix keeps expense keys apart from assumption and loan keys in the same
      // map.
      std::string key = "expense:" + text_of(at(&line, "key"));
      // A line counts only when in_operating_expenses is a boolean true; an absent member or any
      // other type counts as excluded.
      bool counted = at(&line, "in_operating_expenses") && at(&line, "in_operating_expenses")->is_bool() &&
                     at(&line, "in_operating_expenses")->get_bool();
      add(key, "T12 " + text_of(at(&line, "label")) + (counted ? "" : " (not in operating expenses)"),
          number_of(at(&line, "annual")), text_of(at(&line, "source")), MONEY);
      // Only counted lines enter the year-1 operating expense SUM; the others are shown for
      // reference only.
      if (counted) refs.opex_lines.push_back(refs.get(key));
    }
  }
  const json::value* docs = at(r, "documents");
  add("t12_noi", "T12 NOI", number_of(at(at(docs, "t12"), "noi")), "T12 noi, 12 months", MONEY);
  add("broker_noi", "OM broker NOI", number_of(at(at(docs, "om"), "broker_noi")), "OM broker_noi", MONEY);
  return refs;
}

// The engine's pro forma row of `key` ({key, label, values}).
const json::value* pro_forma_row(const json::object& r, std::string_view key) {
  const json::value* rows = at(at(r, "pro_forma"), "rows");
  if (!rows || !rows->is_array()) return nullptr;
  for (const auto& row : rows->get_array())
    if (text_of(at(&row, "key")) == key) return &row;
  return nullptr;
}

// Rows of the Pro Forma sheet.
enum PfRow : unsigned {
  // PF_YEAR is 1 and the rest follow in order, so PF_GPR is row 2 and PF_DSCR is row 13.
  PF_YEAR = 1, PF_GPR, PF_VAC, PF_CONC, PF_OTHER, PF_EGI, PF_OPEX, PF_MGMT, PF_RES, PF_NOI, PF_DS, PF_CF, PF_DSCR
};

// Cells of the Returns sheet that the Pro Forma's debt rows refer to.
constexpr unsigned RT_LOAN = 20, RT_PAYMENT = 22;

// Year t sits in column t + 1, so year 1 is in column B. `years` is one more than `hold`, and the
// extra column carries the operating rows into the year after the sale.
void write_pro_forma(Worksheet& ws, const json::object& r, const InputRefs& in, unsigned years, unsigned hold) {
  struct Line {
    PfRow row;
    const char* key;  // the engine's row, which also gives the label
  };
  const Line lines[] = {
      {PF_GPR, "gross_potential_rent"},   {PF_VAC, "vacancy_loss"},
      {PF_CONC, "concessions"},           {PF_OTHER, "other_income"},
      {PF_EGI, "effective_gross_income"}, {PF_OPEX, "operating_expenses"},
      {PF_MGMT, "management_fee"},        {PF_RES, "reserves"},
      {PF_NOI, "noi"},                    {PF_DS, "debt_service"},
      {PF_CF, "cash_flow_after_debt_service"}, {PF_DSCR, "dscr"},
  };
  put_label(ws, PF_YEAR, 1, "Year", true);
  for (unsigned t = 1; t <= years; ++t) {
    CellStyle b = bold_style();
    ws.set(PF_YEAR, t + 1, CellValue::of_integer(t), &b);
  }
  const std::string g = in.get("annual_rent_growth"), ge = in.get("annual_expense_growth");
  const std::string loan = "Returns!" + abs_cell(RT_LOAN, 2), payment = "Returns!" + abs_cell(RT_PAYMENT, 2);
  // Builds the year-1 expense sum: two counted lines at Inputs rows 20 and 21 give
  // "SUM(Inputs!$B$20,Inputs!$B$21)".
  std::string opex1 = "SUM(";
  for (std::size_t i = 0; i < in.opex_lines.size(); ++i) opex1 += (i ? "," : "") + in.opex_lines[i];
  opex1 += ")";
  for (const Line& l : lines) {
    const json::value* engine_row = pro_forma_row(r, l.key);
    put_label(ws, l.row, 1, text_of(at(engine_row, "label")), l.row == PF_NOI || l.row == PF_EGI);
    const json::value* values = at(engine_row, "values");
    for (unsigned t = 1; t <= years; ++t) {
      const unsigned c = t + 1;
      const std::string prev = cell(l.row, c - 1);
      auto same_col = [&](PfRow row) { return cell(row, c); };
      // The engine's values start at year 1, hence index t - 1.
      const double value = element(values, t - 1).value_or(NONE);
      std::string f;
      const char* format = MONEY;
      switch (l.row) {
        // Year 1 takes the Inputs figure, and later years grow the previous column. With a year-1
        // rent of 1,000,000 and 3% growth, C2 holds "B2*(1+Inputs!$B$n)", which is 1,030,000.
        case PF_GPR: f = t == 1 ? in.get("gross_potential_rent") : prev + "*(1+" + g + ")"; break;
        // Vacancy applies the rate in force to each year's rent, with no growth of its own.
        case PF_VAC: f = same_col(PF_GPR) + "*" + in.get("vacancy_in_force"); break;
        case PF_CONC: f = t == 1 ? in.get("concessions") : prev + "*(1+" + g + ")"; break;
        case PF_OTHER: f = t == 1 ? in.get("other_income") : prev + "*(1+" + g + ")"; break;
        case PF_EGI:
          f = same_col(PF_GPR) + "-" + same_col(PF_VAC) + "-" + same_col(PF_CONC) + "+" + same_col(PF_OTHER);
          break;
        case PF_OPEX: f = t == 1 ? opex1 : prev + "*(1+" + ge + ")"; break;
        case PF_MGMT: f = same_col(PF_EGI) + "*" + in.get("management_fee_pct"); break;
        case PF_RES:
          // Year-1 reserves are the per-unit amount times units; later years grow at the expense
          // rate.
          f = t == 1 ? in.get("reserves_per_unit") + "*" + in.get("units") : prev + "*(1+" + ge + ")";
          break;
        case PF_NOI:
          f = same_col(PF_EGI) + "-" + same_col(PF_OPEX) + "-" + same_col(PF_MGMT) + "-" + same_col(PF_RES);
          break;
        case PF_DS: {
          // `continue` skips the write, so the debt, cash flow and DSCR rows stay blank in the
          // post-sale column.
          if (t > hold) continue;  // the loan is repaid from the sale at the end of the hold
          const std::string year = cell(PF_YEAR, c), io = in.get("interest_only_years");
          // During the interest-only years the annual payment is loan × rate. After that, while
          // the amortization term lasts, it is 12 monthly payments, and then 0. With 2
          // interest-only years and a 30-year term, years 1 and 2 pay interest only and year 3
          // pays 12 × the payment.
          f = "IF(" + year + "<=" + io + "," + loan + "*" + in.get("interest_rate") + ",IF(" + year + "-" + io +
              "<=" + in.get("amortization_years") + ",12*" + payment + ",0))";
          break;
        }
        case PF_CF:
          if (t > hold) continue;
          f = same_col(PF_NOI) + "-" + same_col(PF_DS);
          break;
        case PF_DSCR:
          if (t > hold) continue;
          // Shows empty text when there is no debt service, avoiding a division by zero.
          f = "IF(" + same_col(PF_DS) + ">0," + same_col(PF_NOI) + "/" + same_col(PF_DS) + ",\"\")";
          format = RATIO;
          break;
        default: break;
      }
      put_formula(ws, l.row, c, f, value, format);
    }
  }
}

// Rows 2 to 13 hold the deal figures in column B, followed by unlevered flows, debt terms, levered
// flows and the debt metrics. Pro Forma cells are addressed by their PfRow, so the row layout
// there must not change.
void write_returns(Worksheet& ws, const json::object& r, const InputRefs& in, unsigned hold) {
  const json::value* ret = at(r, "returns");
  const json::value* debt = at(r, "debt");
  const std::string pf = "'Pro Forma'!";
  // Year t maps to Pro Forma column t + 1, the same as in write_pro_forma.
  auto pf_cell = [&](unsigned row, unsigned year) { return pf + abs_cell(row, year + 1); };
  const std::string P = in.get("purchase_price"), U = in.get("units");
  put_label(ws, 1, 1, "Figure", true);
  put_label(ws, 1, 2, "Value", true);
  auto line = [&](unsigned row, const char* label, const std::string& f, double value, const char* format) {
    put_label(ws, row, 1, label);
    put_formula(ws, row, 2, f, value, format);
  };
  auto B = [](unsigned row) { return abs_cell(row, 2); };
  line(2, "Purchase price", P, cached(at(ret, "purchase_price")), MONEY);
  line(3, "Price per unit", "IF(" + U + ">0," + B(2) + "/" + U + ",\"\")", cached(at(ret, "price_per_unit")), MONEY);
  line(4, "Acquisition costs", B(2) + "*" + in.get("acquisition_cost_pct"), cached(at(ret, "acquisition_costs")), MONEY);
  line(5, "Total cost", B(2) + "+" + B(4), cached(at(ret, "total_cost")), MONEY);
  line(6, "Going-in cap rate", pf_cell(PF_NOI, 1) + "/" + B(2), cached(at(ret, "going_in_cap_rate")), RATE);
  line(7, "T12 cap rate", "IF(" + in.get("t12_noi") + "=\"\",\"\"," + in.get("t12_noi") + "/" + B(2) + ")",
       cached(at(ret, "t12_cap_rate")), RATE);
  line(8, "Broker cap rate", "IF(" + in.get("broker_noi") + "=\"\",\"\"," + in.get("broker_noi") + "/" + B(2) + ")",
       cached(at(ret, "broker_cap_rate")), RATE);
  // The spread is in basis points: 5.00% plus 50 gives 5.50%.
  line(9, "Exit cap rate", B(6) + "+" + in.get("exit_cap_spread_bps") + "/10000", cached(at(ret, "exit_cap_rate")), RATE);
  // Exit NOI is read from the column after the hold, which is why the pro forma has one more year
  // than the hold.
  line(10, "Exit NOI (year N+1)", pf_cell(PF_NOI, hold + 1), cached(at(ret, "exit_noi")), MONEY);
  // Exit value is blank unless the exit cap rate is positive; disposition costs and net proceeds
  // then turn blank as well.
  line(11, "Exit value", "IF(" + B(9) + ">0," + B(10) + "/" + B(9) + ",\"\")", cached(at(ret, "exit_value")), MONEY);
  line(12, "Disposition costs", "IF(" + B(11) + "=\"\",\"\"," + B(11) + "*" + in.get("disposition_cost_pct") + ")",
       cached(at(ret, "disposition_costs")), MONEY);
  line(13, "Net sale proceeds", "IF(" + B(11) + "=\"\",\"\"," + B(11) + "-" + B(12) + ")",
       cached(at(ret, "net_sale_proceeds")), MONEY);

  // Cash-flow rows: year 0 in column B, years 1..N after it.
  auto flows = [&](unsigned row, const char* label, const std::string& first, const json::value* values,
                   auto year_formula) {
    // Year 0 goes in column B and year t in column t + 2. The final year also adds the net sale
    // proceeds from B13.
    put_label(ws, row, 1, label, true);
    put_formula(ws, row, 2, first, element(values, 0).value_or(NONE), MONEY);
    for (unsigned t = 1; t <= hold; ++t) {
      std::string f = year_formula(t);
      if (t == hold) f += "+" + B(13);
      put_formula(ws, row, t + 2, f, element(values, t).value_or(NONE), MONEY);
    }
  };
  // The column of the final year: for a 5-year hold that is column 7, G, so the IRR range is
  // B15:G15.
  const std::string last = col_letters(hold + 2);
  put_label(ws, 14, 1, "Year", true);
  for (unsigned t = 0; t <= hold; ++t) {
    CellStyle b = bold_style();
    ws.set(14, t + 2, CellValue::of_integer(t), &b);
  }
  flows(15, "Unlevered cash flow", "-" + B(5), at(ret, "unlevered_cash_flows"),
        [&](unsigned t) { return pf_cell(PF_NOI, t); });
  // IFERROR shows empty text when IRR returns an error.
  line(16, "Unlevered IRR", "IFERROR(IRR(B15:" + last + "15),\"\")", cached(at(ret, "unlevered_irr")), RATE);
  // Years 1 to N summed over the year-0 outlay, whose sign is turned back to positive.
  line(17, "Unlevered equity multiple", "SUM(C15:" + last + "15)/-B15", cached(at(ret, "unlevered_equity_multiple")),
       MULTIPLE);

  put_label(ws, 19, 1, "Debt", true);
  line(RT_LOAN, "Loan amount", in.get("loan_to_value") + "*" + B(2), cached(at(debt, "loan_amount")), MONEY);
  line(21, "Loan fee", in.get("loan_fee_pct") + "*" + B(RT_LOAN), cached(at(debt, "loan_fee")), MONEY);
  // PMT returns a negative payment for a positive principal, hence the leading minus. The payment
  // covers 12 × amortization years months at the annual rate / 12.
  line(RT_PAYMENT, "Monthly payment",
       "-PMT(" + in.get("interest_rate") + "/12,12*" + in.get("amortization_years") + "," + B(RT_LOAN) + ")",
       cached(at(debt, "monthly_payment")), MONEY);
  // What is owed after the amortising months of the hold; nothing once the
  // loan is paid off.
  const std::string months = "MIN(12*" + in.get("amortization_years") + ",12*IF(" + in.get("hold_period_years") +
                             ">" + in.get("interest_only_years") + "," + in.get("hold_period_years") + "-" +
                             in.get("interest_only_years") + ",0))";
  // When months reach the full term, the balance is 0. Otherwise -FV gives the principal left
  // after that many payments, and the payment is passed negated because B22 holds it as a positive
  // figure.
  line(23, "Balance at exit",
       "IF(" + months + ">=12*" + in.get("amortization_years") + ",0,-FV(" + in.get("interest_rate") + "/12," + months +
           ",-" + B(RT_PAYMENT) + "," + B(RT_LOAN) + "))",
       cached(at(debt, "balance_at_exit")), MONEY);
  // Equity covers the total cost plus the loan fee, less what the loan provides.
  line(24, "Equity", B(5) + "+" + B(21) + "-" + B(RT_LOAN), cached(at(debt, "equity")), MONEY);
  put_label(ws, 25, 1, "Year", true);
  for (unsigned t = 0; t <= hold; ++t) {
    CellStyle b = bold_style();
    ws.set(25, t + 2, CellValue::of_integer(t), &b);
  }
  put_label(ws, 26, 1, "Levered cash flow", true);
  const json::value* levered = at(ret, "levered_cash_flows");
  put_formula(ws, 26, 2, "-" + B(24), element(levered, 0).value_or(NONE), MONEY);
  for (unsigned t = 1; t <= hold; ++t) {
    std::string f = pf_cell(PF_CF, t);
    // The final levered year adds the sale proceeds and pays off the balance at exit.
    if (t == hold) f += "+" + B(13) + "-" + B(23);
    put_formula(ws, 26, t + 2, f, element(levered, t).value_or(NONE), MONEY);
  }
  line(27, "Levered IRR", "IFERROR(IRR(B26:" + last + "26),\"\")", cached(at(ret, "levered_irr")), RATE);
  line(28, "Levered equity multiple", "SUM(C26:" + last + "26)/-B26", cached(at(ret, "levered_equity_multiple")),
       MULTIPLE);
  // Spans Pro Forma columns B to hold + 1, covering years 1 to N: a 5-year hold gives $B$13:$F$13.
  // MIN skips the empty-text cells of years without debt service.
  const std::string dscr_range = pf + "$B$" + std::to_string(PF_DSCR) + ":$" + col_letters(hold + 1) + "$" +
                                 std::to_string(PF_DSCR);
  line(29, "Minimum DSCR", "IF(" + B(RT_LOAN) + ">0,MIN(" + dscr_range + "),\"\")", cached(at(debt, "min_dscr")), RATIO);
  line(30, "Debt yield", "IF(" + B(RT_LOAN) + ">0," + pf_cell(PF_NOI, 1) + "/" + B(RT_LOAN) + ",\"\")",
       cached(at(debt, "debt_yield")), RATE);
  line(31, "Cash-on-cash (year 1)", "(" + pf_cell(PF_NOI, 1) + "-" + pf_cell(PF_DS, 1) + ")/" + B(24),
       cached(at(debt, "cash_on_cash_year_1")), RATE);
  // Year-1 costs and debt service divided by rent and other income before any vacancy.
  line(32, "Break-even occupancy",
       "(" + pf_cell(PF_OPEX, 1) + "+" + pf_cell(PF_MGMT, 1) + "+" + pf_cell(PF_RES, 1) + "+" + pf_cell(PF_DS, 1) +
           ")/(" + pf_cell(PF_GPR, 1) + "+" + pf_cell(PF_OTHER, 1) + ")",
       cached(at(debt, "break_even_occupancy")), RATE);
}

// Why a sheet holds no figures: what the engine says is missing.
void write_not_computable(Worksheet& ws, const json::object& r, const std::string& what) {
  // The heading is followed, from row 3, by each message of the engine's missing list.
  put_label(ws, 1, 1, what + " cannot be computed from this deal's documents.", true);
  unsigned row = 3;
  if (const json::value* m = at(r, "missing"); m && m->is_array())
    for (const auto& item : m->get_array()) put_label(ws, row++, 1, text_of(at(&item, "message")));
}

void write_sensitivity(Worksheet& ws, const json::object& r) {
  // Only the engine's numbers are written here; no cell is a formula.
  put_label(ws, 1, 1,
            "Levered IRR. These grids were computed when the file was made and do not recalculate when the "
            "inputs change.",
            true);
  unsigned row = 3;
  const json::value* grids = at(r, "sensitivities");
  struct Grid {
    const char* key;
    const char* title;
    const char* row_values;  // the row axis as shown
    bool rows_are_money;
  };
  // In the rent-growth grid, columns come from "values" and rows are rates. In the price grid,
  // columns come from "exit_cap_rates" and rows are prices shown as money.
  const Grid list[] = {
      {"exit_cap_by_rent_growth", "Exit cap rate (rows) by rent growth (columns)", "exit_cap_rates", false},
      {"price_by_exit_cap", "Purchase price (rows) by exit cap rate (columns)", "prices", true},
  };
  for (const Grid& g : list) {
    const json::value* grid = at(grids, g.key);
    put_label(ws, row++, 1, g.title, true);
    const json::value* cells = at(grid, "cells");
    // A grid without a cells array gets one line of text and a blank row.
    if (!cells || !cells->is_array()) {
      put_label(ws, row, 1, "Not computable.");
      row += 2;
      continue;
    }
    const json::value* cols = at(grid, "columns");
    const json::value* col_labels = at(cols, "labels");
    const json::value* col_values = at(cols, g.rows_are_money ? "exit_cap_rates" : "values");
    // The column count comes from the column values, not the labels. A heading is the label after
    // title_case and a blank, followed by the value as a percentage, e.g. 0.03 as "3.00%".
    const std::size_t ncols = col_values && col_values->is_array() ? col_values->get_array().size() : 0;
    for (std::size_t j = 0; j < ncols; ++j) {
      std::string head;
      if (col_labels && col_labels->is_array() && j < col_labels->get_array().size())
        head = title_case(text_of(&col_labels->get_array()[j])) + " ";
      if (auto v = element(col_values, j)) head += percent2(*v);
      put_label(ws, row, static_cast<unsigned>(j + 2), head, true);
    }
    ++row;
    const json::value* row_values = at(at(grid, "rows"), g.row_values);
    // The row count follows the cells array; a missing row-axis value leaves a bold empty cell.
    const std::size_t nrows = cells->get_array().size();
    for (std::size_t i = 0; i < nrows; ++i) {
      CellStyle head = styled(g.rows_are_money ? MONEY : RATE);
      head.bold = true;
      auto rv = element(row_values, i);
      ws.set(row, 1, rv ? CellValue::of_number(*rv) : CellValue::empty(), &head);
      const json::value* line = &cells->get_array()[i];
      for (std::size_t j = 0; j < ncols; ++j) {
        CellStyle s = styled(RATE);
        auto v = element(line, j);
        ws.set(row, static_cast<unsigned>(j + 2), v ? CellValue::of_number(*v) : CellValue::empty(), &s);
      }
      ++row;
    }
    ++row;
  }
}

void write_checks(Worksheet& ws, const json::object& r) {
  const char* heads[] = {"Check", "Severity", "Message", "Refs"};
  for (unsigned c = 0; c < 4; ++c) put_label(ws, 1, c + 1, heads[c], true);
  unsigned row = 2;
  if (const json::value* checks = at(r, "checks"); checks && checks->is_array()) {
    for (const auto& ch : checks->get_array()) {
      put_label(ws, row, 1, text_of(at(&ch, "id")));
      put_label(ws, row, 2, text_of(at(&ch, "severity")));
      put_label(ws, row, 3, text_of(at(&ch, "message")));
      std::string refs;
      if (const json::value* list = at(&ch, "refs"); list && list->is_array())
        for (const auto& ref : list->get_array()) refs += (refs.empty() ? "" : ", ") + text_of(&ref);
      put_label(ws, row, 4, refs);
      ++row;
    }
  }
  if (const json::value* figures = at(r, "figure_check"); figures && figures->is_array()) {
    for (const auto& f : figures->get_array()) {
      std::string unit = text_of(at(&f, "unit"));
      auto show = [&](const json::value* v) {
        auto n = number_of(v);
        if (!n) return std::string();
        // Percent figures are divided by 100 before formatting, so 6.5 shows "6.50%"; other units
        // show in dollars with thousands separators.
        return unit == "%" ? percent2(*n / 100) : "$" + thousands(*n);
      };
      put_label(ws, row, 1, "figure_check");
      put_label(ws, row, 2, "warning");
      put_label(ws, row, 3,
                text_of(at(&f, "section")) + ": stated " + show(at(&f, "stated")) + "; " +
                    label_text(text_of(at(&f, "nearest_basis"))) + " " + show(at(&f, "nearest_value")) +
                    ". \"" + text_of(at(&f, "sentence")) + "\"");
      put_label(ws, row, 4, text_of(at(&f, "figure")));
      ++row;
    }
  }
  // A row still at 2 means neither list added anything.
  if (row == 2) put_label(ws, row, 1, "No check raised anything.");
}

// NOI, debt service and cash flow after debt service by year of the hold,
// over the Pro Forma's own formula cells so that the chart follows the
// inputs; the cached values are the ones the cells carry.
Chart pro_forma_chart(const json::object& r, unsigned hold) {
  const std::string pf = "'Pro Forma'!";
  // Years 1 to N span columns B to hold + 1, leaving out the post-sale column.
  const std::string last = col_letters(hold + 1);
  Chart chart;
  chart.title = "NOI, debt service and cash flow after debt service";
  chart.categories_ref = pf + "$B$" + std::to_string(PF_YEAR) + ":$" + last + "$" + std::to_string(PF_YEAR);
  for (unsigned t = 1; t <= hold; ++t) chart.categories.push_back(std::to_string(t));
  chart.number_format = MONEY;
  const struct {
    PfRow row;
    const char* key;
    bool line;
  } series[] = {{PF_NOI, "noi", false}, {PF_DS, "debt_service", false}, {PF_CF, "cash_flow_after_debt_service", true}};
  for (const auto& s : series) {
    const json::value* engine_row = pro_forma_row(r, s.key);
    ChartSeries cs;
    cs.name = text_of(at(engine_row, "label"));
    cs.name_ref = pf + abs_cell(s.row, 1);
    cs.values_ref = pf + "$B$" + std::to_string(s.row) + ":$" + last + "$" + std::to_string(s.row);
    for (unsigned t = 1; t <= hold; ++t) cs.values.push_back(element(at(engine_row, "values"), t - 1).value_or(NONE));
    cs.line = s.line;
    chart.series.push_back(std::move(cs));
  }
  chart.from_col = 0;
  chart.from_row = PF_DSCR + 1;  // one empty row below the table
  // At least 8 columns wide, and wider when the hold needs more, with a height of 20 rows.
  chart.to_col = std::max(8u, hold + 2);
  chart.to_row = chart.from_row + 20;
  return chart;
}

}  // namespace

void write_underwriting_sheets(XlsxWriter& wb, const json::object& result) {
  // The five sheets are appended in this order and write_inputs runs first, because the other
  // sheets take their references from it.
  const std::size_t inputs_at = wb.append_sheet("Inputs"), pro_forma_at = wb.append_sheet("Pro Forma"),
                    returns_at = wb.append_sheet("Returns"), sensitivity_at = wb.append_sheet("Sensitivity"),
                    checks_at = wb.append_sheet("Checks");
  Worksheet& inputs = wb.sheet(inputs_at);
  Worksheet& pro_forma = wb.sheet(pro_forma_at);
  Worksheet& returns = wb.sheet(returns_at);
  Worksheet& sensitivity = wb.sheet(sensitivity_at);
  Worksheet& checks = wb.sheet(checks_at);
  InputRefs refs = write_inputs(inputs, result);

  const json::value* years = at(at(result, "pro_forma"), "years");
  // The pro forma's year count gives the column count; the last year is the post-sale one, so hold
  // is columns - 1.
  const unsigned columns = years && years->is_array() ? static_cast<unsigned>(years->get_array().size()) : 0;
  const bool noi_known = figure_value(at(at(result, "year_1"), "noi")).has_value();
  bool pro_forma_written = false;
  // Needs a known year-1 NOI and at least two year columns, i.e. one hold year plus the post-sale
  // year. Otherwise both sheets explain what is missing instead.
  if (noi_known && columns >= 2) {
    const unsigned hold = columns - 1;
    write_pro_forma(pro_forma, result, refs, columns, hold);
    wb.add_chart(pro_forma_at, pro_forma_chart(result, hold));
    pro_forma_written = true;
    // Returns also need a positive engine purchase price; an absent one counts as 0.
    if (number_of(at(at(result, "returns"), "purchase_price")).value_or(0) > 0)
      write_returns(returns, result, refs, hold);
    else
      write_not_computable(returns, result, "The returns");
  } else {
    write_not_computable(pro_forma, result, "The pro forma");
    write_not_computable(returns, result, "The returns");
  }
  write_sensitivity(sensitivity, result);
  write_checks(checks, result);

  lay_out_model_sheet(wb, inputs_at, 1, 0);
  // The year row and label column are frozen only when the pro forma holds figures.
  lay_out_model_sheet(wb, pro_forma_at, pro_forma_written ? 1 : 0, pro_forma_written ? 1 : 0, true);
  lay_out_model_sheet(wb, returns_at, 0, 0);
  lay_out_model_sheet(wb, sensitivity_at, 1, 0, true);
  lay_out_model_sheet(wb, checks_at, 1, 0);
  // Asks for recalculation when the file is opened; the cached values serve readers that do not
  // calculate.
  wb.recalculate_on_load();
}

}  // namespace tolvane
