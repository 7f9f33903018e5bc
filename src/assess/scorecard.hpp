#pragma once
// The deal scorecard: six fixed, explainable heuristics, an overall colour,
// a recommendation line and a weighted letter grade.
//
// What GET /api/deals/{deal_id}/scorecard does around these functions, in order:
//   1. deal id fails the folder-name check, or no deal_info.json
//        -> 404 "Deal not found"
//   2. read deal_info.json
//   3. no analysis.json -> 404 SCORECARD_NO_ANALYSIS ("No analysis found — run
//      analysis first"); the cache is left alone in both 404 cases
//   4. read analysis.json, and parsed.json (an empty array when absent)
//   5. read config/scorecard_weights.json (an empty object when absent)
//   6. answer = compute_scorecard(deal_info, analysis, parsed, weights);
//      any exception from it is a 500 and the cache is left alone
//   7. write scorecard_cache.json with scorecard_cache_text(answer), atomically
//   8. answer 200 with `answer`
#include "assess/sections.hpp"
#include "json/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

inline constexpr const char* SCORECARD_NO_ANALYSIS = "No analysis found \u2014 run analysis first";

struct ScoreDimension {
  std::string key;
  std::string label;
  std::string score;    // "green", "yellow" or "red"
  std::string status;   // "Strong", "Caution" or "Concern"
  std::string summary;
  std::string details;

  json::object to_json() const;  // keys in the order above
};

// "green" 3, "yellow" 2, "red" 1; throws std::invalid_argument otherwise.
int SCORE_VALUES(std::string_view colour);

struct GradeThreshold {
  double threshold;
  const char* grade;
};
// Checked in order; below the last the grade is "F".
inline constexpr GradeThreshold GRADE_THRESHOLDS[] = {
    {2.6, "A"}, {2.2, "B"}, {1.8, "C"}, {1.4, "D"}};

// The dimensions. `parsed_results` is the list stored in parsed.json. A figure
// of the wrong kind (text where a number belongs, a section body that is not
// text, a record that is not an object) throws std::runtime_error.
ScoreDimension _score_income_quality(const json::array& parsed_results);
ScoreDimension _score_expense_risk(const json::array& parsed_results);
ScoreDimension _score_market_conditions(const SectionMap& sections);
// `asking_price` is the deal record's value, nullptr when absent.
ScoreDimension _score_capex_burden(std::string_view full_text, const json::value* asking_price);
ScoreDimension _score_returns_profile(const SectionMap& sections);
ScoreDimension _score_broker_reliability(const SectionMap& sections);

// "red" if any dimension is red, else "yellow" if any is yellow, else "green".
std::string _overall_score(const std::vector<ScoreDimension>& dims);
std::string _recommendation(const std::vector<ScoreDimension>& dims, std::string_view overall);

struct Grade {
  std::string grade;
  json::value numeric_score;  // a real, or the integer 0 when the weights sum to 0
};
// `weights`: dimension key -> weight; a missing key weighs 3. A weight that is
// present but not a number throws std::runtime_error.
Grade _compute_grade(const std::vector<ScoreDimension>& dims, const json::object& weights);

// The whole answer: {dimensions, overall, recommendation, grade, numeric_score}.
// `parsed` must be the parsed.json list (pass an empty array when the file is
// absent); `weights` the weights file's object (empty when absent).
json::object compute_scorecard(const json::object& deal_info, const json::object& analysis,
                               const json::value& parsed, const json::object& weights);

// The one-line cache file: {"grade": "B", "numeric_score": 3.25}
std::string scorecard_cache_text(std::string_view grade, const json::value& numeric_score);
// Same, from a compute_scorecard answer.
std::string scorecard_cache_text(const json::object& scorecard);

}  // namespace tolvane
