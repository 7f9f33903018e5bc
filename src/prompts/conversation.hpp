#pragma once
// The smaller prompts: rewrite after the analyst's edits, follow-up
// question, document chat and the quick screen of an offering memorandum.
#include "json/json.hpp"
#include "store/context.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// `edits`: objects that may hold field, old_value, new_value and section
// (other elements are passed over). An empty `sections` rewrites the whole
// analysis. `computed_figures`, when given (a grounded rewrite), follows the
// current analysis as its own section, so the rewrite quotes the engine.
std::string build_rewrite_prompt(std::string_view full_text, const std::vector<std::string>& sections,
                                 const json::array& edits, const FirmContext& context,
                                 std::string_view computed_figures = {});

// `prior_text` is the stored analysis text, "" when there is none.
std::string build_followup_prompt(std::string_view prior_text, std::string_view message);

// One line per member, two spaces of indentation per level; lists of objects
// show at most five elements and a count of the rest.
std::string _format_parsed(const json::object& parsed, int indent = 0);

// `parsed_docs`: ParseResult objects in stored order; `pins`: objects that
// may hold doc_type, field and value; `active_doc`: "" when none.
std::string build_doc_chat_prompt(const json::object& deal_info, const json::array& parsed_docs,
                                  std::string_view message, const json::array& pins,
                                  std::string_view active_doc);

std::string build_screening_prompt(std::string_view om_text);

}  // namespace tolvane
