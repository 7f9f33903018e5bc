/*
 * Builds the document-parsing prompt. A schema is chosen for the doc_type, with a summary
 * rent-roll schema when effort is "quick"; when no schema matches, a generic extraction request is
 * used instead. Optional extra fields and instructions come next, then the fixed source-reference
 * instructions, and the raw data last. The schemas are literal JSON-shaped templates shown to the
 * model, and PARSE_SCHEMAS pairs each doc_type key with a label and one of them.
 */
#include "prompts/parse_prompt.hpp"

#include "text/text.hpp"

namespace tolvane {

// Every income and expense line is an array holding one number per month, aligned with "months".
const std::string_view T12_SCHEMA = R"s({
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
})s";

const std::string_view RENT_ROLL_SCHEMA = R"s({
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
})s";

const std::string_view OM_SCHEMA = R"s({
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
})s";

// build_parse_prompt uses this instead of RENT_ROLL_SCHEMA when effort is "quick". It asks for
// aggregates per unit type and notable outliers, rather than one entry per unit.
const std::string_view RENT_ROLL_SUMMARY_SCHEMA = R"s({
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
})s";

// The quick rent-roll summary is not listed here: build_parse_prompt selects it before consulting
// this table.
const std::vector<ParseSchema> PARSE_SCHEMAS = {
    {"t12", "T12 (Trailing 12-Month) financial statement", T12_SCHEMA},
    {"rent_roll", "Rent Roll", RENT_ROLL_SCHEMA},
    {"om", "Offering Memorandum (OM)", OM_SCHEMA},
};

namespace {

// The text ends with "Raw data:" and a line break, so the raw data appended after it starts on a
// line of its own.
const std::string_view SOURCE_AND_TAIL =
    "\n\nFor each extracted value, also include a \"_source\" field with the location where you "
    "found it (page number for PDFs, sheet name and cell reference for Excel, row number for CSV, "
    "paragraph index for DOCX). Put all source references in a top-level \"_source_refs\" object "
    "mapping field names to {\"type\", \"location\", \"text_snippet\"}.\n"
    "\n"
    "Return ONLY valid JSON. No commentary.\n"
    "\n"
    "Raw data:\n";

}  // namespace

std::string build_parse_prompt(std::string_view doc_type, std::string_view raw_data,
                               const std::vector<std::string>& custom_fields,
                               std::string_view instructions, std::string_view effort) {
  // The extras are built first but placed after the schema or generic request, and before the
  // source instructions.
  std::string extras;
  if (!custom_fields.empty()) {
    extras += "\n\nAdditional fields to extract if present: ";
    for (std::size_t i = 0; i < custom_fields.size(); ++i) {
      if (i) extras += ", ";
      extras += custom_fields[i];
    }
    extras += ". Include these in the JSON output alongside the standard fields.";
  }
  if (!instructions.empty()) {
    extras += "\n\nAdditional instructions: ";
    extras += instructions;
  }

  std::string_view label, schema;
  // Quick effort changes the schema only for rent rolls. Any other doc_type with quick effort uses
  // its normal entry.
  if (doc_type == "rent_roll" && effort == "quick") {
    label = "Rent Roll (Summary)";
    schema = RENT_ROLL_SUMMARY_SCHEMA;
  } else {
    // An unknown doc_type leaves label and schema empty, which selects the generic branch below.
    for (const auto& entry : PARSE_SCHEMAS)
      if (entry.doc_type == doc_type) {
        label = entry.label;
        schema = entry.schema;
      }
  }

  std::string out;
  if (!schema.empty()) {
    out += "Here is raw table data extracted from a ";
    out += label;
    out += ".\nNormalize it into this exact JSON schema:\n";
    out += schema;
    out += "\n";
  } else {
    // An unknown type is named from doc_type itself: underscores become spaces, and then
    // title_case is applied to the result.
    std::string name(doc_type);
    for (char& c : name)
      if (c == '_') c = ' ';
    out += "Here is raw data extracted from a ";
    out += title_case(name);
    out += " document.\nExtract all structured financial data as JSON.\n";
  }
  // The prompt's order is the schema or generic request, then extras, then the source
  // instructions, with the raw data last.
  out += extras;
  out += SOURCE_AND_TAIL;
  out += raw_data;
  return out;
}

}  // namespace tolvane
