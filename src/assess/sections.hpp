#pragma once
// The shared reading of an analysis text: titled sections in the order their
// titles first occur.
#include "json/json.hpp"

#include <string_view>

namespace tolvane {

// A SectionMap is written and read as a JSON object: title -> trimmed body,
// in first-occurrence order (json::object keeps insertion order).
using SectionMap = json::object;

// Splits an analysis text at "## " headings and at capitalised lines
// underlined by a rule of three or more "=" / "-". Text before the first
// heading goes under "General". Never throws.
SectionMap _split_sections(std::string_view text);

}  // namespace tolvane
