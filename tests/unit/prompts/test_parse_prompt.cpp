/*
 * Pins `build_parse_prompt`, which wraps raw extracted text in an instruction to normalise it into
 * a JSON schema chosen by document type and effort. The schema constants and the shared
 * source-reference tail copy the expected text, and `schema_prompt` rebuilds the expected layout,
 * so each test compares whole strings. Types without a schema get a generic prompt whose label is
 * built from the type name. Custom fields and extra instructions are checked for both kinds of
 * prompt.
 */
#include "prompts/parse_prompt.hpp"

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

// The ending shared by every parse prompt; the raw data follows "Raw data:" directly, with nothing
// after it.
const std::string TAIL =
    R"(For each extracted value, also include a "_source" field with the location where you found it (page number for PDFs, sheet name and cell reference for Excel, row number for CSV, paragraph index for DOCX). Put all source references in a top-level "_source_refs" object mapping field names to {"type", "location", "text_snippet"}.

Return ONLY valid JSON. No commentary.

Raw data:
)";

const std::string T12 = R"({
  "months": ["Jan", "Feb", ...],
  "income": {
    "gross_potential_rent": [number per month],
    "loss_to_vacancy": [number per month],
    "concessions": [number per month],
    "other_income": [number per month],
    "effective_gross_income": [number per month]
  },
  "expenses": {
    "management_fee": [number per month],
    "insurance": [number per month],
    "property_tax": [number per month],
    "repairs_maintenance": [number per month],
    "utilities": [number per month],
    "other": [number per month]
  },
  "noi": [number per month]
})";

const std::string RENT_ROLL = R"({
  "units": [
    {
      "unit_number": "string",
      "unit_type": "string",
      "sqft": number,
      "in_place_rent": number,
      "market_rent": number,
      "lease_start": "YYYY-MM-DD",
      "lease_end": "YYYY-MM-DD",
      "status": "occupied|vacant|month_to_month"
    }
  ],
  "summary": {
    "total_units": number,
    "occupied_units": number,
    "occupancy_rate": number,
    "avg_in_place_rent": number,
    "avg_market_rent": number
  }
})";

const std::string OM = R"({
  "asking_price": number,
  "broker_cap_rate": number,
  "broker_noi": number,
  "property_description": "string",
  "submarket_narrative": "string",
  "pro_forma_assumptions": {
    "vacancy": number,
    "rent_growth": number,
    "expense_growth": number
  },
  "unit_count": number,
  "year_built": number or null,
  "total_sqft": number or null
})";

// The schema used for rent rolls at "quick" effort. It is written with the x delimiter because its
// text contains `)"`, which would end a plain raw string.
const std::string RENT_ROLL_SUMMARY = R"x({
  "unit_type_breakdown": [
    {
      "type": "string (e.g. 1BR/1BA)",
      "count": number,
      "avg_sqft": number,
      "avg_in_place_rent": number,
      "avg_market_rent": number,
      "occupied": number,
      "vacant": number
    }
  ],
  "summary": {
    "total_units": number,
    "occupied_units": number,
    "occupancy_rate": number,
    "avg_in_place_rent": number,
    "avg_market_rent": number,
    "total_monthly_rent": number,
    "loss_to_lease_monthly": number
  },
  "notable_outliers": [
    "string description of any unusual units (e.g. significantly above/below market rent)"
  ]
})x";

// Expected layout: the label sentence, the schema, then a newline, the extras, two newlines, the
// tail and the raw text. With no extras, three newlines separate the schema from the tail, as the
// whole-text test shows.
std::string schema_prompt(const std::string& label, const std::string& schema,
                          const std::string& extras, const std::string& raw) {
  return "Here is raw table data extracted from a " + label +
         ".\nNormalize it into this exact JSON schema:\n" + schema + "\n" + extras + "\n\n" + TAIL + raw;
}

}  // namespace

// t12 and om get the same schema at any effort. rent_roll switches to the summary schema and the
// "Rent Roll (Summary)" label only at "quick", while "full" and "thorough" give the full unit
// schema.
TEST(ParsePrompt, SchemaChoiceByTypeAndEffort) {
  struct Case {
    const char* doc_type;
    const char* effort;
    std::string label;
    std::string schema;
  } cases[] = {
      {"t12", "full", "T12 (Trailing 12-Month) financial statement", T12},
      {"t12", "quick", "T12 (Trailing 12-Month) financial statement", T12},
      {"rent_roll", "full", "Rent Roll", RENT_ROLL},
      {"rent_roll", "thorough", "Rent Roll", RENT_ROLL},
      {"rent_roll", "quick", "Rent Roll (Summary)", RENT_ROLL_SUMMARY},
      {"om", "quick", "Offering Memorandum (OM)", OM},
  };
  // The braces show that the raw text is inserted verbatim rather than treated as a template.
  const std::string raw = "Sheet: T12\nRow 1: Jan | Feb\n{not a placeholder}";
  for (const auto& c : cases)
    EXPECT_EQ(build_parse_prompt(c.doc_type, raw, {}, "", c.effort),
              schema_prompt(c.label, c.schema, "", raw))
        << c.doc_type << " " << c.effort;
}

// With only a type and raw text, there are no custom fields or instructions, and the default
// effort gives the full rent-roll schema.
TEST(ParsePrompt, RentRollWholeText) {
  // Written out in full once, so the assembly itself is pinned down.
  EXPECT_EQ(build_parse_prompt("rent_roll", "Unit 101 | 1BR | 1,150"),
            R"(Here is raw table data extracted from a Rent Roll.
Normalize it into this exact JSON schema:
{
  "units": [
    {
      "unit_number": "string",
      "unit_type": "string",
      "sqft": number,
      "in_place_rent": number,
      "market_rent": number,
      "lease_start": "YYYY-MM-DD",
      "lease_end": "YYYY-MM-DD",
      "status": "occupied|vacant|month_to_month"
    }
  ],
  "summary": {
    "total_units": number,
    "occupied_units": number,
    "occupancy_rate": number,
    "avg_in_place_rent": number,
    "avg_market_rent": number
  }
}


For each extracted value, also include a "_source" field with the location where you found it (page number for PDFs, sheet name and cell reference for Excel, row number for CSV, paragraph index for DOCX). Put all source references in a top-level "_source_refs" object mapping field names to {"type", "location", "text_snippet"}.

Return ONLY valid JSON. No commentary.

Raw data:
Unit 101 | 1BR | 1,150)");
}

// Custom fields are joined with ", " into one sentence. The instructions follow "Additional
// instructions: " untrimmed, so leading spaces and the trailing newline are kept.
TEST(ParsePrompt, CustomFieldsAndInstructions) {
  EXPECT_EQ(build_parse_prompt("om", "OM text", {"parking_spaces", "roof_age"}, "  Use page 4.\n"),
            schema_prompt("Offering Memorandum (OM)", OM,
                          "\n\nAdditional fields to extract if present: parking_spaces, roof_age. "
                          "Include these in the JSON output alongside the standard fields."
                          "\n\nAdditional instructions:   Use page 4.\n",
                          "OM text"));
  // With empty instructions, the instructions block is left out entirely, and only the fields
  // sentence sits between the schema and the tail.
  EXPECT_EQ(build_parse_prompt("t12", "x", {"one"}, ""),
            schema_prompt("T12 (Trailing 12-Month) financial statement", T12,
                          "\n\nAdditional fields to extract if present: one. Include these in the "
                          "JSON output alongside the standard fields.",
                          "x"));
}

// A type without a schema gets a two-line generic request. Its label splits the type on
// underscores and capitalises each word, e.g. "lease_abstracts" becomes "Lease Abstracts" and
// "T12_summary" becomes "T12 Summary". The extras and the tail follow, using the same blank-line
// spacing as the schema prompts.
TEST(ParsePrompt, GenericPromptForOtherTypes) {
  EXPECT_EQ(build_parse_prompt("pro_forma", "Year 1 NOI 1,200,000", {"irr", "equity_multiple"},
                               "Amounts are in USD."),
            R"(Here is raw data extracted from a Pro Forma document.
Extract all structured financial data as JSON.


Additional fields to extract if present: irr, equity_multiple. Include these in the JSON output alongside the standard fields.

Additional instructions: Amounts are in USD.

For each extracted value, also include a "_source" field with the location where you found it (page number for PDFs, sheet name and cell reference for Excel, row number for CSV, paragraph index for DOCX). Put all source references in a top-level "_source_refs" object mapping field names to {"type", "location", "text_snippet"}.

Return ONLY valid JSON. No commentary.

Raw data:
Year 1 NOI 1,200,000)");

  struct Case { const char* doc_type; const char* first_line; } cases[] = {
      {"pcr", "Here is raw data extracted from a Pcr document."},
      {"lease_abstracts", "Here is raw data extracted from a Lease Abstracts document."},
      {"unknown", "Here is raw data extracted from a Unknown document."},
      {"T12_summary", "Here is raw data extracted from a T12 Summary document."},
  };
  // With empty raw text and no extras, the prompt ends at "Raw data:\n".
  for (const auto& c : cases) {
    std::string p = build_parse_prompt(c.doc_type, "");
    EXPECT_EQ(p, std::string(c.first_line) + "\nExtract all structured financial data as JSON.\n\n\n" + TAIL)
        << c.doc_type;
  }
}
