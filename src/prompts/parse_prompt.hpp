#pragma once
// Extraction prompts: the fixed JSON schemas of the core document types and
// the instruction that asks the model to normalise a document into one.
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

extern const std::string_view T12_SCHEMA;
extern const std::string_view RENT_ROLL_SCHEMA;
extern const std::string_view OM_SCHEMA;
extern const std::string_view RENT_ROLL_SUMMARY_SCHEMA;

struct ParseSchema {
  std::string_view doc_type;
  std::string_view label;
  std::string_view schema;
};
// t12, rent_roll and om with their labels and schemas.
extern const std::vector<ParseSchema> PARSE_SCHEMAS;

// The prompt that asks for `doc_type`'s JSON. A rent roll at effort "quick"
// gets the summary schema; any other effort behaves as "full". Types without
// a schema get the generic prompt labelled by the title-cased type. Empty
// `custom_fields` / `instructions` add nothing. Never fails.
std::string build_parse_prompt(std::string_view doc_type, std::string_view raw_data,
                               const std::vector<std::string>& custom_fields = {},
                               std::string_view instructions = "",
                               std::string_view effort = "full");

}  // namespace tolvane
