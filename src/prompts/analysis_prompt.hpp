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
//
// `after_deal_data`, when given, follows the deal data's JSON directly (the
// grounded run's block of computed figures, with its own leading breaks).
std::string build_analysis_prompt(const ModeConfig& mode, const FirmContext& context,
                                  const json::object& deal_data, std::string_view after_deal_data = {});

// A rent roll with more units than this is summarised by its unit mix in
// the compact deal data.
inline constexpr std::size_t UNIT_MIX_ABOVE = 150;

// The parsed documents as a grounded run sends them: every member of each
// record but `raw`; a rent roll of more than UNIT_MIX_ABOVE units has its
// `units` replaced, in place, by `unit_mix` and then `units_omitted` (how
// many units were left out). Its summary and every other member stay.
json::array compact_parsed_documents(json::array parsed);

}  // namespace tolvane
