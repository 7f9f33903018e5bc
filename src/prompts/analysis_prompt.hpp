#pragma once
// The underwriting analysis prompt: the mode's template filled with the
// firm's context, the deal data and the mode's checklist and sections.
#include "json/json.hpp"
#include "modes/modes.hpp"
#include "store/context.hpp"

#include <string>
#include <string_view>

namespace tolvane {

// Fixed formatting rules appended to the firm's style text; starts and ends
// with a line break.
extern const std::string_view DOCUMENT_FORMATTING_SKILLS;

// Fills the eight placeholders of `mode.system_prompt_template`. Inserted
// values are never rescanned, so braces inside them pass through. "{{" and
// "}}" in the template stand for literal braces. Throws std::runtime_error
// when the template names any other placeholder or has an unmatched brace.
std::string build_analysis_prompt(const ModeConfig& mode, const FirmContext& context,
                                  const json::object& deal_data);

}  // namespace tolvane
