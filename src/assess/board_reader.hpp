#pragma once
// Reading only what the pipeline board shows of a deal's large records.
// parsed.json carries every document's raw content and rent-roll units, and
// a board over a few thousand deals would otherwise build (and free) all of
// it. These readers run the same validating parser as parse_json, with the
// same options, so a file is accepted or refused exactly as parse_json would
// (a repeated key keeps its first place and its last value), but they keep
// only the members the board reads; everything else is checked and dropped.
#include "json/json.hpp"

#include <string>
#include <string_view>

namespace tolvane {

// parsed.json reduced to, per parse result: `doc_type`, and of `parsed` only
// `broker_cap_rate`, `unit_count` and `summary` with `total_units` and
// `occupancy_rate`. A value of another shape than expected where an object
// or list was expected stays of its kind (an empty container, or the scalar
// itself), so the board's shape checks fail on it as on the whole file.
// Throws std::runtime_error when the text is not valid JSON.
// A file that holds the bare tokens NaN or Infinity is read with null in
// their place, and a warning naming `what`, as parse_record does.
json::value read_parsed_for_board(std::string_view text, const std::string& what = "parsed.json");

// analysis.json reduced to its `full_text`; the same rules.
json::value read_analysis_for_board(std::string_view text, const std::string& what = "analysis.json");

}  // namespace tolvane
