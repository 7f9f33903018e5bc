#pragma once
// The two read-only portfolio views: the pipeline board (every deal under its
// stage) and the side-by-side comparison of two to four deals. Both take the
// files already read from each deal folder and return the answer; neither
// writes anything.
//
// GET /api/pipeline, around these functions:
//   board = empty_pipeline(); if sessions/ does not exist answer it.
//   For each entry of sessions/ in ascending code-point order of name: skip
//   non-folders and folders without deal_info.json (so sessions/quickscreens
//   is never shown); read deal_info.json, and parsed.json, analysis.json and
//   scorecard_cache.json when each exists; add_to_pipeline(board, folder,
//   lookup). A deal whose files cannot be read is shown from its record
//   alone, or left off when the record itself cannot be read (BoardCache);
//   a mode the catalogue does not know has no document types.
//
// POST /api/compare with body {"deal_ids": [...]} (422 when absent or not a
// list of strings):
//   check_compare_count(ids.size())               -> 400 "Must compare 2-4 deals"
//   for each id in request order: if it fails the folder-name check or
//     sessions/<id>/deal_info.json does not exist, throw
//     compare_deal_not_found(id)                 -> 404 "Deal {id} not found"
//     (nothing partial is answered); else read deal_info.json and parsed.json
//     when it exists, test analysis.json for existence only, and
//     entries.push_back(build_comparison_entry(id, ...)).
//   answer build_comparison(entries).
#include "assess/assess_error.hpp"
#include "json/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// What the board reads from one deal folder.
struct DealFolder {
  json::object deal_info;                       // deal_info.json
  std::optional<json::value> parsed;            // parsed.json, when it exists
  std::optional<json::value> analysis;          // analysis.json, when it exists
  std::optional<json::value> scorecard_cache;   // scorecard_cache.json, when it exists
};

// The document types of a mode, as the board needs them.
struct ModeDocTypes {
  std::vector<std::string> supported;  // in the mode's order
  std::vector<std::string> required;
};
// Returns the document types of a mode by name (none for a name the
// catalogue does not know).
using ModeDocTypesLookup = std::function<ModeDocTypes(const std::string& mode)>;

// {"screening": [], "underwriting": [], "reviewed": [], "exported": []}
json::object empty_pipeline();

// One PipelineCard. Throws std::runtime_error for records of the wrong shape.
json::object build_pipeline_card(const DealFolder& deal, const ModeDocTypesLookup& mode_doc_types);

// Appends the deal's card to its stage list; a record without an `id` key is
// passed over. Call in ascending folder-name order.
void add_to_pipeline(json::object& board, const DealFolder& deal,
                     const ModeDocTypesLookup& mode_doc_types);

// The whole board from deals already in ascending folder-name order.
json::object build_pipeline(const std::vector<DealFolder>& deals,
                            const ModeDocTypesLookup& mode_doc_types);

// "BUY", "PASS" or "FLAG" found in the first 500 characters of the upper-cased
// text, tested in that order; nullopt when none occurs.
std::optional<std::string> recommendation_word(std::string_view full_text);

// Throws AssessError(400, "Must compare 2-4 deals") unless 2 <= count <= 4
// (duplicates count).
void check_compare_count(size_t count);
// AssessError(404, "Deal {deal_id} not found") with the id as requested.
AssessError compare_deal_not_found(std::string_view deal_id);

// One ComparisonEntry. `parsed` is parsed.json when it exists.
json::object build_comparison_entry(std::string_view deal_id, const json::object& deal_info,
                                    const std::optional<json::value>& parsed, bool has_analysis);

struct ComparisonMetricDef {
  const char* label;
  const char* key;
  std::optional<bool> higher_is_better;  // absent for the stage row
};
extern const std::vector<ComparisonMetricDef> COMPARISON_METRICS;

// {"deals": entries, "metrics": [...]}, a metric only when some entry holds a
// non-null value for it.
json::object build_comparison(json::array entries);

}  // namespace tolvane
