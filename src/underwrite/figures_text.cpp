/*
 * Turns the engine's result object into plain text for a reader, and condenses a rent roll into
 * one summary row per unit type. computed_figures_text writes a fixed header and then calls one
 * section writer after another, each appending to the same string. A section whose input is absent
 * writes nothing, except the document checks, which always write a heading. Each number's form
 * (money, rate, multiple or count) is chosen from its JSON key by kind_of. Lists become series
 * numbered by year, and grids become pipe-delimited tables.
 */
#include "underwrite/figures_text.hpp"

#include "underwrite/checks.hpp"
#include "underwrite/documents.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

namespace tolvane::uw {

namespace {

// A missing pointer, or a number that is NaN or infinite, gives no value, so figure_text prints
// "n/a" instead of a nonsense figure.
std::optional<double> number_of(const json::value* v) {
  if (!v) return std::nullopt;
  auto x = get_number(*v);
  if (x && !std::isfinite(*x)) return std::nullopt;
  return x;
}

const json::value* member(const json::object& o, std::string_view key) { return find_key(o, key); }

const json::object* object_member(const json::object& o, std::string_view key) {
  const json::value* v = find_key(o, key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

const json::array* array_member(const json::object& o, std::string_view key) {
  const json::value* v = find_key(o, key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

bool contains(std::string_view key, std::string_view part) { return key.find(part) != std::string_view::npos; }

enum class Kind { Money, Rate, Multiple, Count };

// How a figure of the result reads, from its key: the result's keys say
// what they hold (…_rate, …_irr, …_dscr, …_years).
Kind kind_of(std::string_view key) {
  // The tests run in this order and the first hit wins. For example, "going_in_cap_rate" reads as
  // Rate, "hold_years" as Count, and "loan_amount", matching nothing, as Money. A key holding both
  // "rate" and "bps" reads as Rate, because Rate is tested first.
  if (contains(key, "dscr") || contains(key, "multiple")) return Kind::Multiple;
  if (contains(key, "rate") || contains(key, "irr") || contains(key, "yield") || contains(key, "cash_on_cash") ||
      contains(key, "occupancy") || contains(key, "to_value") || contains(key, "pct") || contains(key, "growth"))
    return Kind::Rate;
  if (key == "units" || contains(key, "years") || contains(key, "months") || contains(key, "bps")) return Kind::Count;
  return Kind::Money;
}

std::string count_text(double x) {
  char buf[64];
  // A whole number below 1e15 prints without decimals (5 gives "5"); anything else gets two (2.5
  // gives "2.50").
  if (x == std::floor(x) && std::fabs(x) < 1e15) std::snprintf(buf, sizeof buf, "%.0f", x);
  else std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

std::string figure_text(Kind kind, const json::value* v) {
  auto x = number_of(v);
  if (!x) return "n/a";
  // Rates arrive as fractions, so 0.0551 goes through rate_text and reads "5.51%".
  switch (kind) {
    case Kind::Rate: return rate_text(*x);
    case Kind::Multiple: return multiple_text(*x);
    case Kind::Count: return count_text(*x);
    case Kind::Money: break;
  }
  return money_text(*x);
}

std::string figure_text(std::string_view key, const json::value* v) { return figure_text(kind_of(key), v); }

// "going_in_cap_rate" -> "Going-in cap rate"; the usual capitals of the trade.
std::string label_of(std::string_view key) {
  // Each underscore-separated word that equals an entry here is swapped whole for its replacement,
  // so "t12_noi" becomes "T12 NOI", while "noise" is left alone.
  static const std::pair<std::string_view, std::string_view> WORDS[] = {
      {"noi", "NOI"}, {"irr", "IRR"}, {"dscr", "DSCR"}, {"t12", "T12"}, {"om", "OM"}, {"pct", "%"}, {"bps", "(bps)"}};
  std::string out;
  std::size_t i = 0;
  // The `<=` lets the word after the last underscore be read, since find gives npos there and min
  // clamps it to the end. An empty key yields one empty word.
  while (i <= key.size()) {
    std::size_t end = std::min(key.find('_', i), key.size());
    std::string_view word = key.substr(i, end - i);
    for (const auto& [from, to] : WORDS)
      if (word == from) word = to;
    if (!out.empty()) out += ' ';
    out += word;
    i = end + 1;
  }
  // Trace for "going_in_cap_rate": the words join to "going in cap rate", and offset 5 is the
  // space after "going", which becomes "going-in cap rate". Only the first occurrence changes.
  if (auto at = out.find("going in"); at != std::string::npos) out[at + 5] = '-';
  // Only an ASCII lowercase first letter is raised, so "Going-in cap rate" results, and labels
  // starting "T12" or "%" stay as they are.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string text_of(const json::value* v) {
  // A missing or null value gives an empty string, which callers treat as absent (no source, fall
  // back to another name). Strings come back unquoted; other values are serialised by dump_answer.
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(v->get_string());
  return dump_answer(*v);
}

void line(std::string& out, std::string_view text) {
  out.append(text);
  out += '\n';
}

std::string row(const std::vector<std::string>& cells) {
  std::string out = "|";
  for (const auto& c : cells) out += " " + c + " |";
  return out;
}

// The rule gets one "---|" per heading cell. Body rows are written as given, with no padding to
// the heading's width.
void table(std::string& out, const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows) {
  line(out, row(head));
  std::string rule = "|";
  for (std::size_t i = 0; i < head.size(); ++i) rule += "---|";
  line(out, rule);
  for (const auto& r : rows) line(out, row(r));
}

// A list of figures of one kind: "$305,668, $305,668 (years 1-5)".
std::string series_text(Kind kind, const json::array& values, int first_year) {
  // The year range counts from first_year. Three values from year 1 read "(years 1-3)"; an empty
  // list gives an empty string with no range.
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += figure_text(kind, &values[i]);
  }
  if (!values.empty())
    out += " (years " + std::to_string(first_year) + "-" +
           std::to_string(first_year + static_cast<int>(values.size()) - 1) + ")";
  return out;
}

// The figures of one object, one line each; lists read as series by year.
void figure_lines(std::string& out, const json::object& o) {
  for (const auto& kv : o) {
    std::string_view key = kv.key();
    if (kv.value().is_array()) {
      // Cash-flow lists are numbered from year 0, every other list from year 1. Nested objects are
      // skipped here.
      const bool flows = contains(key, "cash_flows");
      line(out, "- " + label_of(key) + ": " + series_text(kind_of(key), kv.value().get_array(), flows ? 0 : 1));
    } else if (!kv.value().is_object()) {
      line(out, "- " + label_of(key) + ": " + figure_text(key, &kv.value()));
    }
  }
}

// Only members that are objects are written: their "value" is formatted by the member's key, and a
// non-empty "source" follows in parentheses.
void year_1(std::string& out, const json::object& result) {
  const json::object* y1 = object_member(result, "year_1");
  if (!y1) return;
  line(out, "\nYear 1 (each figure with where it comes from):");
  for (const auto& kv : *y1) {
    if (!kv.value().is_object()) continue;
    const json::object& f = kv.value().get_object();
    std::string text = "- " + label_of(kv.key()) + ": " + figure_text(kv.key(), member(f, "value"));
    std::string source = text_of(member(f, "source"));
    if (!source.empty()) text += " (" + source + ")";
    line(out, text);
  }
}

void pro_forma(std::string& out, const json::object& result) {
  const json::object* pf = object_member(result, "pro_forma");
  if (!pf) return;
  const json::array* years = array_member(*pf, "years");
  const json::array* rows = array_member(*pf, "rows");
  // The table needs both lists and at least one year. Its column count follows "years", so a row
  // whose "values" is missing or shorter is filled with "n/a".
  if (!years || !rows || years->empty()) return;
  line(out, "\nPro forma by year (dollars a year):");
  std::vector<std::string> head{"Line"};
  for (const auto& y : *years) head.push_back("Year " + figure_text(Kind::Count, &y));
  std::vector<std::vector<std::string>> body;
  for (const auto& r : *rows) {
    if (!r.is_object()) continue;
    const json::object& o = r.get_object();
    std::string key = text_of(member(o, "key"));
    std::vector<std::string> cells{text_of(member(o, "label"))};
    // A row without a label is named from its key, and the same key picks each value's form, so an
    // occupancy row reads as percentages.
    if (cells[0].empty()) cells[0] = label_of(key);
    const json::array* values = array_member(o, "values");
    for (std::size_t i = 0; i < years->size(); ++i)
      cells.push_back(values && i < values->size() ? figure_text(key, &(*values)[i]) : "n/a");
    body.push_back(std::move(cells));
  }
  table(out, head, body);
}

void price_and_returns(std::string& out, const json::object& result) {
  if (const json::object* r = object_member(result, "returns")) {
    line(out, "\nPrice, cap rates and returns:");
    figure_lines(out, *r);
  }
  if (const json::object* d = object_member(result, "debt")) {
    line(out, "\nDebt:");
    figure_lines(out, *d);
  }
}

void scenarios(std::string& out, const json::object& result) {
  const json::array* list = array_member(result, "scenarios");
  if (!list || list->empty()) return;
  // The columns are the union of every scenario's keys, in first-seen order, leaving out the two
  // name fields. A scenario lacking a key shows "n/a" there.
  std::vector<std::string> keys;
  for (const auto& s : *list)
    if (s.is_object())
      for (const auto& kv : s.get_object())
        if (kv.key() != "name" && kv.key() != "label" && std::find(keys.begin(), keys.end(), kv.key()) == keys.end())
          keys.emplace_back(kv.key());
  line(out, "\nScenarios:");
  std::vector<std::string> head{"Scenario"};
  for (const auto& k : keys) head.push_back(label_of(k));
  std::vector<std::vector<std::string>> body;
  for (const auto& s : *list) {
    if (!s.is_object()) continue;
    const json::object& o = s.get_object();
    // "label" is preferred; "name" is used only when the label is missing or empty.
    std::string name = text_of(member(o, "label"));
    if (name.empty()) name = text_of(member(o, "name"));
    std::vector<std::string> cells{name};
    for (const auto& k : keys) cells.push_back(figure_text(k, member(o, k)));
    body.push_back(std::move(cells));
  }
  table(out, head, body);
}

// One axis of a grid: each value's heading, "(base)" on the axis's own case.
std::vector<std::string> axis_heads(const json::object& axis) {
  std::vector<std::string> out;
  const json::array* values = array_member(axis, "values");
  const json::array* caps = array_member(axis, "exit_cap_rates");
  const json::array* prices = array_member(axis, "prices");
  const json::array* labels = array_member(axis, "labels");
  const std::string name = text_of(member(axis, "name"));
  // One heading per entry of "values"; with no values the axis has no headings.
  const std::size_t n = values ? values->size() : 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto v = number_of(&(*values)[i]);
    std::string head;
    bool base = false;
    if (caps && i < caps->size()) {
      head = figure_text(Kind::Rate, &(*caps)[i]);
      // On an exit-cap axis the value is a shift in basis points. Cap 0.055 with value 25 reads
      // "5.50% (+25 bps)". A negative shift keeps its own minus sign, and a zero shift marks the
      // base.
      if (v) head += " (" + std::string(*v > 0 ? "+" : "") + count_text(*v) + " bps)";
      base = v && *v == 0;
    } else if (prices && i < prices->size()) {
      head = figure_text(Kind::Money, &(*prices)[i]);
      // On a price axis the value is a share of the price. A value of 1.0 reads "(100% of price)"
      // and is the base.
      if (v) head += " (" + count_text(*v * 100) + "% of price)";
      base = v && *v == 1.0;
    } else {
      // Named cases ("bear", "base", "bull") name the base case themselves.
      std::string label = labels && i < labels->size() ? text_of(&(*labels)[i]) : "";
      if (!label.empty()) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
      head = label.empty() ? "" : label + " ";
      // Values on any other axis take their form from the axis name, prefixed by the capitalised
      // label when there is one.
      head += figure_text(name, &(*values)[i]);
    }
    if (base) head += " (base)";
    out.push_back(std::move(head));
  }
  return out;
}

void sensitivities(std::string& out, const json::object& result) {
  const json::object* all = object_member(result, "sensitivities");
  if (!all) return;
  for (const auto& kv : *all) {
    if (!kv.value().is_object()) continue;
    const json::object& grid = kv.value().get_object();
    const json::object* rows = object_member(grid, "rows");
    const json::object* cols = object_member(grid, "columns");
    const json::array* cells = array_member(grid, "cells");
    // A grid lacking any of rows, columns or cells is skipped entirely, while the other grids are
    // still written.
    if (!rows || !cols || !cells) continue;
    const std::string metric = text_of(member(grid, "metric"));
    const std::string row_name = text_of(member(*rows, "name")), col_name = text_of(member(*cols, "name"));
    line(out, "\nSensitivity: " + label_of(metric) + " by " + label_of(row_name) + " (rows) and " +
                  label_of(col_name) + " (columns):");
    std::vector<std::string> head{label_of(row_name) + " \\ " + label_of(col_name)};
    for (auto& h : axis_heads(*cols)) head.push_back(std::move(h));
    std::vector<std::string> row_heads = axis_heads(*rows);
    std::vector<std::vector<std::string>> body;
    // The row count is the smaller of the row headings and the cell rows. Each cell is formatted
    // by the grid's metric, and a cell row that is not an array leaves just its heading.
    for (std::size_t i = 0; i < row_heads.size() && i < cells->size(); ++i) {
      std::vector<std::string> r{row_heads[i]};
      if ((*cells)[i].is_array())
        for (const auto& c : (*cells)[i].get_array()) r.push_back(figure_text(metric, &c));
      body.push_back(std::move(r));
    }
    table(out, head, body);
  }
}

// A check's refs beyond this many are counted, not listed: a roll of
// thousands of units would otherwise name every one.
constexpr std::size_t REFS_LISTED = 12;

void checks(std::string& out, const json::object& result) {
  // The static empty array gives `list` something to refer to when the result has no "checks", so
  // the heading and "None raised." are still written.
  static const json::array none;
  const json::array* found = array_member(result, "checks");
  const json::array& list = found ? *found : none;
  line(out, "\nDocument checks (most severe first):");
  std::vector<const json::object*> sorted;
  // Checks are listed in the order of CHECK_SEVERITIES, keeping their original order within each
  // severity. Entries that are not objects are dropped.
  for (std::string_view severity : CHECK_SEVERITIES)
    for (const auto& c : list)
      if (c.is_object() && text_of(member(c.get_object(), "severity")) == severity) sorted.push_back(&c.get_object());
  // Any other severity still reaches the reader, last.
  for (const auto& c : list)
    if (c.is_object() && std::find(std::begin(CHECK_SEVERITIES), std::end(CHECK_SEVERITIES),
                                   text_of(member(c.get_object(), "severity"))) == std::end(CHECK_SEVERITIES))
      sorted.push_back(&c.get_object());
  for (const json::object* o : sorted) {
    std::string text = "- [" + text_of(member(*o, "severity")) + "] " + text_of(member(*o, "message"));
    if (const json::array* refs = array_member(*o, "refs"); refs && !refs->empty()) {
      text += " (refs: ";
      // With 15 refs, the first 12 are named, followed by "and 3 more".
      for (std::size_t i = 0; i < refs->size() && i < REFS_LISTED; ++i) text += (i ? ", " : "") + text_of(&(*refs)[i]);
      if (refs->size() > REFS_LISTED) text += " and " + std::to_string(refs->size() - REFS_LISTED) + " more";
      text += ")";
    }
    line(out, text);
  }
  if (sorted.empty()) line(out, "- None raised.");
}

// Each entry is written as its "message" when it is an object, otherwise as the value itself.
void gaps(std::string& out, const json::object& result) {
  const json::array* missing = array_member(result, "missing");
  const json::array* warnings = array_member(result, "warnings");
  if (missing && !missing->empty()) {
    line(out, "\nNot computed (missing inputs):");
    for (const auto& m : *missing)
      line(out, "- " + (m.is_object() ? text_of(member(m.get_object(), "message")) : text_of(&m)));
  }
  if (warnings && !warnings->empty()) {
    line(out, "\nEngine warnings:");
    for (const auto& w : *warnings)
      line(out, "- " + (w.is_object() ? text_of(member(w.get_object(), "message")) : text_of(&w)));
  }
}

}  // namespace

std::string rate_text(double fraction) {
  char buf[64];
  // Takes a fraction: 0.0551 gives "5.51%".
  std::snprintf(buf, sizeof buf, "%.2f%%", fraction * 100);
  return buf;
}

std::string multiple_text(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2fx", x);
  return buf;
}

std::string computed_figures_text(const json::object& result) {
  std::string out;
  // The two header lines guarantee `out` ends in a line break, so the pop_back at the end always
  // removes a '\n'.
  line(out, "COMPUTED FIGURES");
  line(out,
       "The figures below are computed by the firm's underwriting engine from the deal's documents and the firm's "
       "inputs. Quote them as they stand: do not recompute them, and do not derive other values for the same "
       "quantities from the documents. Money is in dollars, a year unless stated otherwise; rates are percentages.");
  // Every section heading starts with "\n", which leaves a blank line between sections in this
  // fixed order.
  year_1(out, result);
  pro_forma(out, result);
  price_and_returns(out, result);
  scenarios(out, result);
  sensitivities(out, result);
  checks(out, result);
  gaps(out, result);
  out.pop_back();  // the last line break
  return out;
}

json::array unit_mix(const json::array& units) {
  struct Mix {
    json::value type;
    std::size_t count = 0, occupied = 0, vacant = 0;
    double sqft = 0, in_place = 0, market = 0;
    std::size_t n_sqft = 0, n_in_place = 0, n_market = 0;
  };
  // Groups are kept in first-appearance order and found by linear search on the unit_type value,
  // so a missing and a null type fall into the same group.
  std::vector<Mix> mixes;
  for (const auto& u : units) {
    if (!u.is_object()) continue;
    const json::object& o = u.get_object();
    const json::value* type = member(o, "unit_type");
    json::value key = type && !type->is_null() ? *type : json::value(nullptr);
    auto it = std::find_if(mixes.begin(), mixes.end(), [&](const Mix& m) { return m.type == key; });
    if (it == mixes.end()) {
      mixes.push_back(Mix{key});
      // The iterator is taken afresh after push_back, because growing the vector can invalidate
      // the old one.
      it = std::prev(mixes.end());
    }
    Mix& m = *it;
    ++m.count;
    const UnitStatus status = status_of(member(o, "status"));
    // Month-to-month counts as occupied. Only Vacant counts as vacant, so a unit of any other
    // status adds to count alone.
    const bool occupied = status == UnitStatus::Occupied || status == UnitStatus::MonthToMonth;
    if (occupied) ++m.occupied;
    if (status == UnitStatus::Vacant) ++m.vacant;
    if (auto x = number_of(member(o, "sqft"))) m.sqft += *x, ++m.n_sqft;
    // In-place rent is averaged only over occupied units with a positive rent. Square footage and
    // market rent take any finite number.
    if (auto x = number_of(member(o, "in_place_rent")); x && occupied && *x > 0) m.in_place += *x, ++m.n_in_place;
    if (auto x = number_of(member(o, "market_rent"))) m.market += *x, ++m.n_market;
  }
  // No contributing unit gives null. Otherwise the mean is rounded to cents: rents of 1200 and
  // 1250 give 1225.
  auto average = [](double sum, std::size_t n) -> json::value {
    if (n == 0) return nullptr;
    return std::round(sum / static_cast<double>(n) * 100) / 100;
  };
  json::array out;
  for (const auto& m : mixes) {
    json::object row;
    row["unit_type"] = m.type;
    row["count"] = m.count;
    row["occupied"] = m.occupied;
    row["vacant"] = m.vacant;
    row["average_sqft"] = average(m.sqft, m.n_sqft);
    row["average_in_place_rent"] = average(m.in_place, m.n_in_place);
    row["average_market_rent"] = average(m.market, m.n_market);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tolvane::uw
