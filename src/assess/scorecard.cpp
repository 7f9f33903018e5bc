/*
 * Builds the deal scorecard from the parsed document list, the analysis sections and full text,
 * and the deal's asking price. Each _score_* function yields one ScoreDimension through make_dim,
 * which derives its status from its colour. compute_scorecard runs the six in a fixed order, folds
 * their colours into an overall colour and a recommendation line, and weights them into a rounded
 * numeric score and a letter grade. Rent roll and T12 figures come from the first parse result of
 * that type, keyword checks search section bodies picked by title, and capex burden scans the full
 * text with two PCRE2 patterns compiled once on first use.
 */
#include "assess/scorecard.hpp"

#include "assess/values.hpp"
#include "text/text.hpp"

// Must be defined before pcre2.h is included; it selects the 8-bit API that the pcre2_code and
// pcre2_match names below refer to.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tolvane {

using namespace assess_detail;

namespace {

// Every colour other than "green" or "red", "yellow" included, reads as "Caution".
const char* status_of(std::string_view colour) {
  if (colour == "green") return "Strong";
  if (colour == "red") return "Concern";
  return "Caution";
}

// The status is taken from `colour` before `colour` is moved into `score`; swapping these two
// steps would leave status_of reading a moved-from string.
ScoreDimension make_dim(const char* key, const char* label, std::string colour,
                        std::string summary, std::string details) {
  ScoreDimension d;
  d.key = key;
  d.label = label;
  d.status = status_of(colour);
  d.score = std::move(colour);
  d.summary = std::move(summary);
  d.details = std::move(details);
  return d;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The search resumes past each hit, so matches never overlap; for example, "broker, broker" counts
// 2.
size_t count_occurrences(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// The first parse result of a document type, or nullptr.
const json::object* first_of_type(const json::array& results, std::string_view doc_type) {
  // A result that is not an object throws even when a later result would match; a missing or
  // non-text doc_type is skipped.
  for (const auto& r : results) {
    const auto& obj = as_object(r, "parse result");
    const json::value* t = find_key(obj, "doc_type");
    if (t && t->is_string() && t->get_string() == doc_type) return &obj;
  }
  return nullptr;
}

std::string section_body(const json::value& v) {
  if (!v.is_string()) throw std::runtime_error("section body is not text");
  return std::string(v.get_string());
}

// " " + body of each section whose lower-cased title contains one of `needles`.
std::string gather_sections(const SectionMap& sections, std::initializer_list<std::string_view> needles) {
  // Sections are visited in their stored order. The leading space keeps bodies from running
  // together. A title that contains several needles, such as "Executive Summary", adds its body
  // once, because any_of stops at the first hit.
  std::string out;
  for (const auto& kv : sections) {
    std::string title = to_lower(std::string_view(kv.key()));
    bool hit = std::any_of(needles.begin(), needles.end(),
                           [&](std::string_view n) { return contains(title, n); });
    if (hit) {
      out += ' ';
      out += section_body(kv.value());
    }
  }
  return out;
}

std::string red_flag_text(const SectionMap& s) { return gather_sections(s, {"red flag"}); }
std::string summary_text(const SectionMap& s) {
  return gather_sections(s, {"executive summary", "summary"});
}

// --- capex amount patterns -------------------------------------------------

struct Pattern {
  // Owns one compiled pattern, and copying is deleted so the code is freed exactly once. With
  // PCRE2_UCP, \d and \s also match non-ASCII digits and spaces, which is why parse_amount
  // converts Unicode digits.
  pcre2_code* code = nullptr;
  explicit Pattern(const char* src) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &off, nullptr);
    if (!code) throw std::logic_error("capex pattern does not compile");
    // JIT is an optimisation only; the interpreter gives the same matches.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  }
  ~Pattern() { pcre2_code_free(code); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
};

// Function-local statics are compiled on the first call, and C++ makes that initialisation happen
// once even under concurrent calls.
const Pattern& capex_first() {
  // Matches a capex keyword, then the shortest run without "$" up to the first "$". For example,
  // "Renovation budget of $1,250,000." captures "1,250,000".
  static const Pattern p(
      R"((?:capex|renovation|deferred\s+maintenance|capital\s+expenditure)[^$]*?\$\s*([\d,]+(?:\.\d+)?))");
  return p;
}
const Pattern& capex_second() {
  // Matches the amount first, followed by a keyword before the next period. For example, "$450,000
  // of deferred maintenance" captures "450,000".
  static const Pattern p(
      R"(\$\s*([\d,]+(?:\.\d+)?)[^.]*?(?:capex|renovation|deferred\s+maintenance|capital\s+expenditure))");
  return p;
}

// "1,234.5" with any Unicode decimal digits -> 1234.5; nullopt when the
// amount is only commas and so holds no number.
std::optional<double> parse_amount(std::string_view amount) {
  // Commas are dropped, the point is kept, and every other code point must be a decimal digit. For
  // example, ",.5" becomes ".5" and gives nullopt, while "1,234.5" gives 1234.5.
  std::string ascii;
  for (char32_t cp : to_u32(amount)) {
    if (cp == ',') continue;
    if (cp == '.') {
      ascii += '.';
      continue;
    }
    int digit = u_charDigitValue(static_cast<UChar32>(cp));
    if (digit < 0) return std::nullopt;
    ascii += static_cast<char>('0' + digit);
  }
  if (ascii.empty() || ascii[0] == '.') return std::nullopt;
  return std::strtod(ascii.c_str(), nullptr);
}

// `matched` is kept apart from `best` so that a match holding only commas still stops the fallback
// to the second pattern.
struct AmountScan {
  bool matched = false;        // the pattern matched at least once
  std::optional<double> best;  // the largest amount that holds a number
};

// All non-overlapping matches, scanning from the start.
AmountScan largest_amount(const Pattern& p, const std::string& subject) {
  // The match data is sized for this pattern, and unique_ptr frees it even when the loop throws.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(p.code, nullptr), &pcre2_match_data_free);
  AmountScan scan;
  PCRE2_SIZE start = 0;
  uint32_t opts = 0;
  while (start <= subject.size()) {
    int rc = pcre2_match(p.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                         start, opts, md.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) throw std::runtime_error("capex pattern match failed");
    opts = PCRE2_NO_UTF_CHECK;  // checked once on the first call
    scan.matched = true;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    // Group 1 is mandatory in both patterns, so ov[2] and ov[3] always bound a captured amount.
    std::string_view amount(subject.data() + ov[2], ov[3] - ov[2]);
    // The largest amount wins; "$50,000" and later "$1,200,000" leave 1200000.
    if (auto v = parse_amount(amount)) scan.best = scan.best ? std::max(*scan.best, *v) : *v;
    // Both patterns need a "$" and a digit, so a match is never empty.
    start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
  }
  return scan;
}

}  // namespace

json::object ScoreDimension::to_json() const {
  json::object o;
  o["key"] = key;
  o["label"] = label;
  o["score"] = score;
  o["status"] = status;
  o["summary"] = summary;
  o["details"] = details;
  return o;
}

// _compute_grade calls this for every dimension, so a dimension with any other colour aborts the
// whole scorecard.
int SCORE_VALUES(std::string_view colour) {
  if (colour == "green") return 3;
  if (colour == "yellow") return 2;
  if (colour == "red") return 1;
  throw std::invalid_argument("unknown score colour");
}

ScoreDimension _score_income_quality(const json::array& parsed_results) {
  const char* key = "income_quality";
  const char* label = "Income Quality";
  const json::object* rr = first_of_type(parsed_results, "rent_roll");
  if (!rr)
    return make_dim(key, label, "yellow", "No rent roll data available",
                    "Insufficient data to assess income quality.");

  // An absent "parsed" or "summary" reads as empty, but one that is present and not an object
  // throws.
  const auto& summary = object_or_empty(object_or_empty(*rr, "parsed"), "summary");
  auto occupancy = opt_number(summary, "occupancy_rate");
  auto in_place = opt_number(summary, "avg_in_place_rent");
  auto market = opt_number(summary, "avg_market_rent");

  std::optional<double> ltl;
  // Loss-to-lease needs both rents, with in-place nonzero and market positive. For example, market
  // 1000 and in-place 920 give (1000-920)/1000*100 = 8.0.
  if (in_place && *in_place != 0 && market && *market != 0 && *market > 0)
    ltl = (*market - *in_place) / *market * 100;

  // Both red tests run before either yellow test. With 8.0% loss-to-lease and 85 occupancy the
  // result is red; with neither figure present it stays green.
  std::string colour = "green";
  if (ltl && *ltl > 10) colour = "red";
  else if (occupancy && *occupancy < 88) colour = "red";
  else if (ltl && *ltl > 5) colour = "yellow";
  else if (occupancy && *occupancy < 93) colour = "yellow";

  std::vector<std::string> parts;
  if (occupancy) parts.push_back(fixed1(*occupancy) + "% occupancy");
  if (ltl) parts.push_back(fixed1(*ltl) + "% loss-to-lease");
  std::string summary_text = parts.empty() ? "Data available" : join(parts, ", ");

  std::vector<std::string> details;
  if (in_place && market)
    details.push_back("Avg in-place rent $" + thousands0(*in_place) + " vs market $" +
                      thousands0(*market) + ".");
  // Vacant units are reported only alongside an occupancy rate.
  const json::value* vacant = find_key(summary, "vacant_units");
  if (occupancy && vacant && !vacant->is_null())
    details.push_back(value_text(*vacant) + " vacant units.");

  return make_dim(key, label, colour, summary_text, join(details, " "));
}

ScoreDimension _score_expense_risk(const json::array& parsed_results) {
  const char* key = "expense_risk";
  const char* label = "Expense Risk";
  const json::object* t12 = first_of_type(parsed_results, "t12");
  if (!t12)
    return make_dim(key, label, "yellow", "No T12 data available",
                    "Insufficient data to assess expense risk.");

  const auto& data = object_or_empty(*t12, "parsed");
  const auto& summary = object_or_empty(data, "summary");
  auto total = opt_number(summary, "total_expenses");
  auto egi = opt_number(summary, "effective_gross_income");

  std::optional<double> ratio;
  // A zero or missing total gives no ratio. Total 450000 on EGI 1000000 is 45.0, which is not
  // above 45, so it stays green.
  if (total && *total != 0 && egi && *egi != 0 && *egi > 0) ratio = *total / *egi * 100;

  bool insurance = false;
  // A category that is missing or null reads as ""; any insurance line with a year-over-year
  // change above 20 (not equal to 20) sets the flag.
  for (const auto& item_v : array_or_empty(data, "line_items")) {
    const auto& item = as_object(item_v, "line item");
    std::string category = to_lower(string_or(item, "category", ""));
    if (!contains(category, "insurance")) continue;
    auto yoy = opt_number(item, "yoy_change");
    if (yoy && *yoy > 20) insurance = true;
  }

  std::string colour = "green";
  if (ratio) {
    if (*ratio > 50) colour = "red";
    else if (*ratio > 45) colour = "yellow";
  }
  // The insurance flag is a caution, never a concern on its own.
  if (insurance && colour == "green") colour = "yellow";

  std::string summary_text = ratio ? fixed1(*ratio) + "% expense ratio" : "Data available";
  std::string details;
  if (ratio)
    details = "Total expenses $" + thousands0(*total) + " on EGI $" + thousands0(*egi) + ".";
  // With no ratio, this leaves a leading space, which trim removes.
  if (insurance) details += " Insurance shows >20% YoY increase.";
  return make_dim(key, label, colour, summary_text, trim(details));
}

ScoreDimension _score_market_conditions(const SectionMap& sections) {
  std::string search = to_lower(red_flag_text(sections) + " " + summary_text(sections));
  std::string colour = "green";
  std::vector<std::string> found;
  for (const char* kw : {"oversupply", "negative rent growth", "declining"}) {
    if (contains(search, kw)) {
      colour = "red";
      found.push_back(kw);
    }
  }
  // Yellow keywords are searched only when no red one was found. For example, "declining rents and
  // new supply" reports only "declining".
  if (colour != "red") {
    for (const char* kw : {"new supply", "competition", "concessions"}) {
      if (contains(search, kw)) {
        colour = "yellow";
        found.push_back(kw);
      }
    }
  }
  std::string list = join(found, ", ");
  return make_dim("market_conditions", "Market Conditions", colour,
                  colour == "green" ? "No supply/competition flags" : "Flags: " + list,
                  found.empty() ? "No concerning market signals detected."
                                : "Keywords found in analysis: " + list);
}

ScoreDimension _score_capex_burden(std::string_view full_text, const json::value* asking_price) {
  const char* key = "capex_burden";
  const char* label = "Capex Burden";
  // The pattern engine wants valid UTF-8; a stray byte becomes U+FFFD.
  std::string subject = valid_utf8(full_text) ? std::string(full_text)
                                              : to_utf8(to_u32(full_text));
  // The second pattern is only a fallback for texts the first cannot read.
  AmountScan scan = largest_amount(capex_first(), subject);
  // The fallback runs only when the first pattern never matched; a first-pattern match with no
  // usable amount leaves capex empty and gives "Insufficient data".
  if (!scan.matched) scan = largest_amount(capex_second(), subject);
  std::optional<double> capex = scan.best;

  std::optional<double> price;
  // A null price counts as absent; as_number throws for text and reads a boolean as 1 or 0.
  if (asking_price && !asking_price->is_null()) price = as_number(*asking_price, "asking_price");

  if (!capex || !price || *price <= 0)
    return make_dim(key, label, "yellow", "Insufficient data",
                    "Could not determine capex burden from available data.");

  // Capex 600000 on price 8000000 is 7.5, which is yellow. Exactly 10 is yellow and exactly 5 is
  // green.
  double ratio = *capex / *price * 100;
  std::string colour = ratio > 10 ? "red" : ratio > 5 ? "yellow" : "green";
  return make_dim(key, label, colour, fixed1(ratio) + "% of asking price",
                  "Estimated capex $" + thousands0(*capex) + " on $" + thousands0(*price) +
                      " asking price.");
}

ScoreDimension _score_returns_profile(const SectionMap& sections) {
  std::string text = to_lower(summary_text(sections));
  std::string colour = "yellow";
  std::vector<std::string> found;
  // Substring tests, so "passed" also counts as "pass". The colour starts at yellow, so a summary
  // with no signal is a caution.
  for (const char* kw : {"pass", "decline"}) {
    if (contains(text, kw)) {
      colour = "red";
      found.push_back(kw);
    }
  }
  if (colour != "red") {
    for (const char* kw : {"proceed", "pursue"}) {
      if (contains(text, kw)) {
        colour = "green";
        found.push_back(kw);
      }
    }
  }
  // Conditional language is reported as a signal but changes no colour.
  if (colour != "green") {
    // Reached only when the colour is yellow or red, so a green result never lists these words.
    for (const char* kw : {"contingent", "conditions"})
      if (contains(text, kw)) found.push_back(kw);
  }
  return make_dim("returns_profile", "Returns Profile", colour,
                  found.empty() ? "No clear recommendation signal"
                                : "Analysis signals: " + join(found, ", "),
                  "");
}

ScoreDimension _score_broker_reliability(const SectionMap& sections) {
  std::string text = to_lower(red_flag_text(sections));
  size_t count = 0;
  for (const char* w : {"broker", "overstated", "inflated", "misrepresented", "fabricated"})
    count += count_occurrences(text, w);
  // Hits from all five words are summed. "broker overstated rents; broker inflated" gives 2+1+1 =
  // 4, which is red; 2 or 3 is yellow.
  std::string colour = count >= 4 ? "red" : count >= 2 ? "yellow" : "green";
  return make_dim("broker_reliability", "Broker Reliability", colour,
                  count > 0 ? std::to_string(count) + " broker-related flag(s)"
                            : "No broker concerns",
                  "");
}

std::string _overall_score(const std::vector<ScoreDimension>& dims) {
  auto any = [&](const char* c) {
    return std::any_of(dims.begin(), dims.end(), [&](const auto& d) { return d.score == c; });
  };
  if (any("red")) return "red";
  if (any("yellow")) return "yellow";
  return "green";
}

// Lists only the labels whose colour equals the overall one, in dimension order; for an overall
// yellow, the red labels cannot occur.
std::string _recommendation(const std::vector<ScoreDimension>& dims, std::string_view overall) {
  if (overall == "green") return "Proceed \u2014 all dimensions look strong";
  std::vector<std::string> labels;
  for (const auto& d : dims)
    if (d.score == overall) labels.push_back(d.label);
  if (overall == "red") return "Concerns identified \u2014 " + join(labels, ", ");
  return "Proceed with caution \u2014 " + join(labels, ", ");
}

Grade _compute_grade(const std::vector<ScoreDimension>& dims, const json::object& weights) {
  double weighted = 0;
  double total = 0;
  for (const auto& d : dims) {
    const json::value* w = find_key(weights, d.key);
    // For example, six weights of 3 with three green, two yellow and one red give 3*(9+4+1) = 42
    // over 18, which is 2.333. That rounds to 2.33, giving "B".
    double weight = w ? as_number(*w, d.key) : 3.0;
    weighted += weight * SCORE_VALUES(d.score);
    total += weight;
  }
  Grade g;
  double score_for_grade = 0;
  // A zero or negative total stores the integer 0 and leaves score_for_grade at 0, which falls
  // below every threshold and grades "F".
  if (total > 0) {
    score_for_grade = round2(weighted / total);
    g.numeric_score = score_for_grade;
  } else {
    g.numeric_score = std::int64_t{0};
  }
  g.grade = "F";
  // The rounded score is compared, so 2.599 becomes 2.6 and grades "A".
  for (const auto& t : GRADE_THRESHOLDS) {
    if (score_for_grade >= t.threshold) {
      g.grade = t.grade;
      break;
    }
  }
  return g;
}

json::object compute_scorecard(const json::object& deal_info, const json::object& analysis,
                               const json::value& parsed, const json::object& weights) {
  // A parsed value that is not a list throws. Missing sections read as empty, and a missing or
  // null full_text reads as "".
  const auto& results = as_array(parsed, "parsed.json");
  const auto& sections = object_or_empty(analysis, "sections");
  std::string full_text = string_or(analysis, "full_text", "");

  std::vector<ScoreDimension> dims;
  dims.push_back(_score_income_quality(results));
  dims.push_back(_score_expense_risk(results));
  dims.push_back(_score_market_conditions(sections));
  dims.push_back(_score_capex_burden(full_text, find_key(deal_info, "asking_price")));
  dims.push_back(_score_returns_profile(sections));
  dims.push_back(_score_broker_reliability(sections));

  std::string overall = _overall_score(dims);
  Grade grade = _compute_grade(dims, weights);

  json::array dim_list;
  for (const auto& d : dims) dim_list.push_back(d.to_json());
  json::object out;
  out["dimensions"] = std::move(dim_list);
  out["overall"] = overall;
  out["recommendation"] = _recommendation(dims, overall);
  out["grade"] = grade.grade;
  out["numeric_score"] = grade.numeric_score;
  return out;
}

std::string scorecard_cache_text(std::string_view grade, const json::value& numeric_score) {
  std::string out = "{\"grade\": ";
  write_string(out, grade, true);
  out += ", \"numeric_score\": ";
  // A real score is written through real_text; anything else, such as the integer 0 from
  // _compute_grade, goes through dump_answer.
  out += numeric_score.is_double() ? real_text(numeric_score.get_double())
                                   : dump_answer(numeric_score);
  out += "}";
  return out;
}

std::string scorecard_cache_text(const json::object& scorecard) {
  // A missing numeric_score is written as null.
  return scorecard_cache_text(get_string(scorecard, "grade"),
                              value_or_null(scorecard, "numeric_score"));
}

}  // namespace tolvane
