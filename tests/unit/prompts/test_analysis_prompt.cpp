/*
 * Checks build_analysis_prompt by comparing its whole output to expected text: once with an empty
 * firm context, where every section falls back to a stock sentence, once with every field filled,
 * and once with hand-made templates to test placeholder parsing. FORMATTING and CHECKLIST_AND_TASK
 * are fixed blocks of the multifamily mode, spliced into the expected strings, and DEAL_JSON is
 * the expected pretty print of deal_data(). Values holding braces in the context and deal data
 * show that inserted text is never read again as a placeholder.
 */
#include "prompts/analysis_prompt.hpp"

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

// Starts and ends with a newline, which the expected strings rely on where it is spliced in.
const std::string FORMATTING = R"(
DOCUMENT FORMATTING REQUIREMENTS:
- Use ## headers for each major section. Do not use # (reserved for title) or ### (too granular).
- Tables: Use consistent column widths with column headers. Separate columns with at least 4 spaces for alignment. Always include Per Unit columns alongside totals.
- Numbers: All dollar amounts must have $ prefix and comma separators ($1,234,567). Percentages to one decimal (5.8%). Cap rates and yields to two decimals (5.09%). Multiples with x suffix (1.25x).
- Bold key findings: Use **bold** for recommendations (e.g., **BUY**, **PASS**, **FLAG**), red flag labels (e.g., **INSURANCE STALE:**), and critical metrics.
- Lists: Use numbered lists (1. 2. 3.) for red flags and broker questions. Use bullet lists (- ) for supporting details within a section.
- Comparisons: When comparing broker vs underwritten figures, always show both side by side with the delta: "Broker: $1,966,785 vs Veltra UW: $1,787,086 — a $179,699 (10.1%) gap"
- Whitespace: Add a blank line between paragraphs. Keep paragraphs under 4 sentences for readability.
- Tables must be formatted consistently — use this column structure for income/expense tables:
  Category                    T12 Actual      Broker PF       Veltra UW
  Gross Potential Rent        $X,XXX,XXX      $X,XXX,XXX      $X,XXX,XXX
)";

// Everything from the checklist heading to the end, for the multifamily mode.
const std::string CHECKLIST_AND_TASK = R"(RED FLAG CHECKLIST — run every item below. Report each finding or state
"No issue identified." Never skip an item.
1. Rent Roll Integrity: Identical lease dates across units; round-number rents on every unit; occupancy above 97%
2. T12 vs OM NOI Gap: OM pro forma NOI vs T12 trailing NOI — flag if delta >10%
3. Expense Omissions: Management fee, reserves, insurance, property tax all present? Missing items inflate NOI.
4. Vacancy Assumption: Is OM vacancy below submarket average? Flag aggressive assumptions.
5. Deferred Maintenance Signal: CapEx below $150/unit/year = likely deferred. Flag for PCR cross-check.
6. Property Tax Reassessment Risk: Last assessment >2 years old — sale may trigger significant reassessment.
7. Utility Cost Anomaly: Utility cost per unit vs market comparables — outliers suggest master-metered issues.
8. Insurance Cost Stale: Insurance flat for 2+ years — likely to spike at renewal in current market.
9. Rent Growth Assumption: Broker pro forma assumes >4% annual rent growth — requires submarket validation.
10. Expense Growth Assumption: Pro forma expense growth lower than rent growth — flag as optimistic.
11. Concentration Risk: Any unit type >50% of income; any significant month-to-month exposure.
12. NOI Spike in Trailing 3 Months: Pre-sale manipulation signal — sudden NOI improvement without explanation.

TASK: Produce a complete multifamily underwriting summary using these sections
in order: Executive Summary, Income Analysis, Expense Analysis, Rent Roll Analysis, Key Metrics Table, Red Flags, Assumptions Used, Stress Test Results, Questions for Broker / Seller

Show all assumptions used. Flag everything on the checklist. Be skeptical of
broker pro forma figures — cross-reference against T12 actuals wherever possible.
Show your work — every metric should reference the assumption used.)";

json::object deal_data() {
  return parse_json(R"({"id": "3f9a0c1e", "property_name": "Café {firm_name} Flats",
      "asking_price": 750.0, "units": 12, "deal_assumptions": {},
      "parsed_documents": [{"doc_type": "om", "parsed": {"broker_cap_rate": 5.5}, "tokens": 10}]})")
      .as_object();
}

// Two-space indents, keys in the input's order, an empty object as {}, and 750.0 keeping its
// decimal point.
const std::string DEAL_JSON = R"({
  "id": "3f9a0c1e",
  "property_name": "Caf\u00e9 {firm_name} Flats",
  "asking_price": 750.0,
  "units": 12,
  "deal_assumptions": {},
  "parsed_documents": [
    {
      "doc_type": "om",
      "parsed": {
        "broker_cap_rate": 5.5
      },
      "tokens": 10
    }
  ]
})";

}  // namespace

// With nothing in the context, the firm name falls back to "a CRE underwriting firm", each section
// to its fallback sentence, and no templates line follows the formatting block.
TEST(AnalysisPrompt, EmptyContextUsesEveryFallback) {
  FirmContext ctx;
  EXPECT_EQ(build_analysis_prompt(get_multifamily_mode(), ctx, deal_data()),
            R"(ROLE: You are a senior multifamily underwriting analyst at a CRE underwriting firm.
You produce analysis that matches the firm's exact standards and format.

FIRM STANDARDS & ASSUMPTIONS:
No firm-specific overrides. Use mode defaults.

OUTPUT FORMAT — match this structure and tone exactly:
No example outputs provided. Use standard professional format.

STYLE NOTES:
No specific style instructions. Use clear, professional tone.)" +
                FORMATTING + R"(

FIRM CORRECTIONS & PREFERENCES (learned from prior reviews):
No prior corrections recorded.

DEAL DATA (structured JSON extracted from input documents):
)" + DEAL_JSON + "\n\n" + CHECKLIST_AND_TASK);
}

// Excerpts print as [name] then text, separated by ---, an empty one still listed; whitespace-only
// style instructions stay as they are instead of falling back; templates list as name (type)
// joined by commas; lessons become "- " lines with non-ASCII text kept raw, unlike in the deal
// JSON.
TEST(AnalysisPrompt, FullContextInsertedVerbatim) {
  FirmContext ctx;
  ctx.firm_name = "Veltra {lessons} Capital";
  // Overrides print as indented JSON under the standards heading.
  ctx.assumption_overrides = parse_json(R"({"vacancy_rate": 0.07})").as_object();
  ctx.example_excerpts = {{"a.txt", "## Executive Summary\nBUY at {asking_price}"}, {"b.txt", ""}};
  ctx.style_instructions = "   ";
  ctx.template_files = {{"memo.docx", "docx"}, {"model.xlsx", "xlsx"}, {"deck.pdf", "pdf"}};
  Lesson l1;
  l1.correction = "Use T12 insurance, not the OM’s {deal_data_json}";
  Lesson l2;
  l2.correction = "Résumé the rent roll";
  ctx.lessons = {l1, l2};

  EXPECT_EQ(build_analysis_prompt(get_multifamily_mode(), ctx, deal_data()),
            R"(ROLE: You are a senior multifamily underwriting analyst at Veltra {lessons} Capital.
You produce analysis that matches the firm's exact standards and format.

FIRM STANDARDS & ASSUMPTIONS:
{
  "vacancy_rate": 0.07
}

OUTPUT FORMAT — match this structure and tone exactly:
[a.txt]
## Executive Summary
BUY at {asking_price}
---
[b.txt]


STYLE NOTES:
   )" + FORMATTING + R"(
Available export templates: memo.docx (docx), model.xlsx (xlsx), deck.pdf (pdf). Match the structure and conventions of these templates in your output.

FIRM CORRECTIONS & PREFERENCES (learned from prior reviews):
- Use T12 insurance, not the OM’s {deal_data_json}
- Résumé the rent roll

DEAL DATA (structured JSON extracted from input documents):
)" + DEAL_JSON + "\n\n" + CHECKLIST_AND_TASK);
}

// Doubled braces give a literal brace, {firm_name} takes its fallback, and {output_sections} joins
// the mode's sections with commas. An unknown name, a lone brace of either kind and an unclosed
// placeholder each throw.
TEST(AnalysisPrompt, TemplatePlaceholderErrors) {
  ModeConfig mode = get_multifamily_mode();
  FirmContext ctx;
  mode.system_prompt_template = "{firm_name} {{literal}} {output_sections}";
  EXPECT_EQ(build_analysis_prompt(mode, ctx, {}),
            "a CRE underwriting firm {literal} Executive Summary, Income Analysis, Expense Analysis, "
            "Rent Roll Analysis, Key Metrics Table, Red Flags, Assumptions Used, Stress Test Results, "
            "Questions for Broker / Seller");
  for (const char* bad : {"{firm}", "open { brace", "close } brace", "{firm_name"}) {
    mode.system_prompt_template = bad;
    EXPECT_THROW(build_analysis_prompt(mode, ctx, {}), std::runtime_error) << bad;
  }
  // The office mode builds to an empty string for this context and deal.
  EXPECT_EQ(build_analysis_prompt(get_office_mode(), ctx, deal_data()), "");
}
