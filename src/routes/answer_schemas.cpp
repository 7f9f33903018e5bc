/*
 * Builds the JSON Schemas of the API's fixed-shape answers. Each schema comes back as a
 * NamedSchema holding a name, the schema value, and the NamedSchemas it points at through
 * "#/components/schemas/<Name>" references; those names match the first member of each dependency
 * exactly. Most schemas start as a JSON literal read by parse_json. Where a member's allowed
 * values live in a runtime list (VALID_STAGES, VALID_REVIEW_STATUSES, EXPORT_META), property()
 * patches an "enum" onto that member after parsing, so the published choices follow the lists.
 * Small answers go through closed_object, and the IMPORT_SUMMARY text is spliced into the two
 * import schemas. Every call builds fresh values, and no state is kept between calls.
 */
#include "routes/answer_schemas.hpp"

#include "exporters/registry.hpp"
#include "store/store.hpp"

namespace tolvane {

namespace {

// Copies the list into a JSON array in the same order; an empty list gives an empty array, and
// that would become an enum no value can match.
json::array strings(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

// Reaches schema.properties[name] and returns it by reference so callers can add keys such as
// "enum" in place. Callers only pass names already declared in the parsed literal; a name the
// literal lacks would not resolve to an object.
json::object& property(json::value& schema, const char* name) {
  return schema.as_object()["properties"].as_object()[name].as_object();
}

// Has no dependencies of its own. page_range is required yet nullable, so the key is always
// present, holding either a range string or null.
NamedSchema document_entry_schema() {
  return {"DocumentEntry", parse_json(R"({
    "type": "object",
    "description": "A registered document",
    "properties": {
      "filename": {"type": "string", "description": "The stored file's name inside docs/"},
      "doc_type": {"type": "string", "description": "t12, rent_roll, om, pro_forma, lease_abstracts, pcr, unknown, or the type given at upload"},
      "page_range": {"type": ["string", "null"], "description": "Pages to read from a PDF, such as 5-12"},
      "path": {"type": "string", "description": "The stored file's path"}
    },
    "required": ["filename", "doc_type", "page_range", "path"]
  })"), {}};
}

// The literal leaves stage open; the enum is added below from VALID_STAGES, so a stage added to
// that list is accepted without editing this text.
NamedSchema stage_entry_schema() {
  json::value s = parse_json(R"({
    "type": "object",
    "properties": {
      "stage": {"type": "string"},
      "entered": {"type": "string", "format": "date-time"}
    },
    "required": ["stage", "entered"]
  })");
  property(s, "stage")["enum"] = strings(VALID_STAGES);
  return {"StageEntry", std::move(s), {}};
}

// A closed object, so a card carrying any member not listed here fails the schema. Its documents
// items reference DocumentEntry, which is why that schema is returned as a dependency.
// occupancy_rate, broker_cap_rate, price_per_unit, recommendation and stage_entered are optional.
NamedSchema pipeline_card_schema() {
  json::value s = parse_json(R"({
    "type": "object",
    "description": "One deal on the board",
    "properties": {
      "id": {"type": "string"},
      "property_name": {"type": "string"},
      "address": {"type": "string"},
      "asking_price": {"type": ["number", "null"]},
      "units": {"type": ["number", "null"], "description": "The record's units, else from the documents"},
      "mode": {"type": "string"},
      "stage": {"type": "string"},
      "created": {"type": ["string", "null"], "format": "date-time"},
      "documents": {"type": "array", "items": {"$ref": "#/components/schemas/DocumentEntry"}},
      "occupancy_rate": {"description": "From the last parsed rent roll's summary"},
      "broker_cap_rate": {"description": "From the last parsed offering memorandum"},
      "price_per_unit": {"type": "integer", "description": "Asking price over units, rounded (beyond 64-bit whole numbers written as a real, still whole); absent when either is missing"},
      "has_analysis": {"type": "boolean"},
      "recommendation": {"enum": ["BUY", "PASS", "FLAG"]},
      "grade": {"type": ["string", "null"], "description": "The cached scorecard grade"},
      "doc_status": {
        "type": "object",
        "description": "Each document type of the deal's mode",
        "additionalProperties": {"enum": ["parsed", "missing", "optional"]}
      },
      "stage_entered": {"type": ["string", "null"], "format": "date-time"}
    },
    "required": ["id", "property_name", "address", "asking_price", "units", "mode", "stage", "created",
                 "documents", "has_analysis", "grade", "doc_status"],
    "additionalProperties": false
  })");
  // The literal's stage is only a string; the enum is filled from VALID_STAGES, as in StageEntry
  // and DealInfo.
  property(s, "stage")["enum"] = strings(VALID_STAGES);
  return {"PipelineCard", std::move(s), {document_entry_schema()}};
}

// The six keys listed here match the exact count that Scorecard demands. Nothing requires the six
// entries of one scorecard to carry distinct keys.
NamedSchema score_dimension_schema() {
  return {"ScoreDimension", parse_json(R"({
    "type": "object",
    "properties": {
      "key": {"enum": ["income_quality", "expense_risk", "market_conditions", "capex_burden",
                       "returns_profile", "broker_reliability"]},
      "label": {"type": "string"},
      "score": {"enum": ["green", "yellow", "red"]},
      "status": {"enum": ["Strong", "Caution", "Concern"]},
      "summary": {"type": "string"},
      "details": {"type": "string"}
    },
    "required": ["key", "label", "score", "status", "summary", "details"],
    "additionalProperties": false
  })"), {}};
}

// The literal leaves type and review_status as plain strings; both enums are filled in after
// parsing.
NamedSchema export_entry_schema() {
  json::value s = parse_json(R"({
    "type": "object",
    "properties": {
      "type": {"type": "string"},
      "title": {"type": "string"},
      "format": {"enum": ["docx", "xlsx"]},
      "description": {"type": "string"},
      "status": {"enum": ["generated", "not_generated"]},
      "review_status": {"type": "string"},
      "generated_at": {"type": ["string", "null"], "format": "date-time"},
      "filename": {"type": ["string", "null"]}
    },
    "required": ["type", "title", "format", "description", "status", "review_status", "generated_at", "filename"],
    "additionalProperties": false
  })");
  // One enum entry per EXPORT_META key, taken in that container's iteration order.
  json::array types;
  for (const auto& [key, meta] : EXPORT_META) types.emplace_back(key);
  property(s, "type")["enum"] = std::move(types);
  property(s, "review_status")["enum"] = strings(VALID_REVIEW_STATUSES);
  return {"ExportEntry", std::move(s), {}};
}

}  // namespace

// Unlike the card, this object is open: members beyond those listed are allowed. units and is_demo
// are optional. DocumentEntry and StageEntry are returned as dependencies because documents and
// stage_history reference them.
NamedSchema deal_info_schema() {
  json::value s = parse_json(R"({
    "type": "object",
    "description": "The deal record, as stored in deal_info.json",
    "properties": {
      "id": {"type": "string"},
      "property_name": {"type": "string"},
      "address": {"type": "string"},
      "asking_price": {"type": ["number", "null"]},
      "units": {"type": ["integer", "null"], "description": "Absent on a deal promoted from a quick screen"},
      "notes": {"type": "string"},
      "mode": {"type": "string"},
      "created": {"type": "string", "format": "date-time"},
      "documents": {"type": "array", "items": {"$ref": "#/components/schemas/DocumentEntry"}},
      "stage": {"type": "string"},
      "stage_history": {"type": "array", "items": {"$ref": "#/components/schemas/StageEntry"}},
      "deal_assumptions": {"type": "object", "description": "The deal's own assumption overrides"},
      "quick_screen": {"description": "null, or the kill card of the quick screen the deal came from"},
      "is_demo": {"const": true, "description": "Present on demo deals only"}
    },
    "required": ["id", "property_name", "address", "asking_price", "notes", "mode", "created", "documents",
                 "stage", "stage_history", "deal_assumptions", "quick_screen"]
  })");
  property(s, "stage")["enum"] = strings(VALID_STAGES);
  return {"DealInfo", std::move(s), {document_entry_schema(), stage_entry_schema()}};
}

// Builds one array-of-PipelineCard property per stage and requires them all. With VALID_STAGES
// holding two stages a and b, the board must have exactly a and b, each an array, even when empty.
NamedSchema pipeline_board_schema() {
  json::object props;
  json::array required;
  for (const auto& stage : VALID_STAGES) {
    // Each stage gets its own reference object, so every property holds an independent copy.
    props[stage] = json::object{{"type", "array"}, {"items", json::object{{"$ref", "#/components/schemas/PipelineCard"}}}};
    required.emplace_back(stage);
  }
  json::object s{{"type", "object"},
                 {"description", "Every deal under its stage, in folder-name order"},
                 {"properties", std::move(props)},
                 {"required", std::move(required)},
                 {"additionalProperties", false}};
  return {"PipelineBoard", std::move(s), {pipeline_card_schema()}};
}

// Exactly six dimensions: minItems and maxItems are both 6.
NamedSchema scorecard_schema() {
  return {"Scorecard", parse_json(R"({
    "type": "object",
    "properties": {
      "dimensions": {"type": "array", "minItems": 6, "maxItems": 6,
                     "items": {"$ref": "#/components/schemas/ScoreDimension"}},
      "overall": {"enum": ["green", "yellow", "red"]},
      "recommendation": {"type": "string"},
      "grade": {"enum": ["A", "B", "C", "D", "F"]},
      "numeric_score": {"type": "number"}
    },
    "required": ["dimensions", "overall", "recommendation", "grade", "numeric_score"],
    "additionalProperties": false
  })"), {score_dimension_schema()}};
}

// minItems and maxItems both equal the catalogue size, so the list's length is pinned to it. With
// four EXPORT_META entries, exactly four entries are valid, and the count follows the catalogue
// when it changes.
NamedSchema export_list_schema() {
  json::object s{{"type", "array"},
                 {"description", "One entry per export type, in catalogue order"},
                 {"minItems", EXPORT_META.size()},
                 {"maxItems", EXPORT_META.size()},
                 {"items", json::object{{"$ref", "#/components/schemas/ExportEntry"}}}};
  return {"ExportList", std::move(s), {export_entry_schema()}};
}

namespace {

// Glues the two fragments into one JSON text before parsing it. properties must therefore be a
// JSON object literal and required a JSON array literal, or the combined text will not parse. The
// result always has additionalProperties false and no dependencies.
NamedSchema closed_object(const char* name, const char* properties, const char* required) {
  json::value s = parse_json(std::string(R"({"type": "object", "properties": )") + properties +
                             R"(, "required": )" + required + R"(, "additionalProperties": false})");
  return {name, std::move(s), {}};
}

}  // namespace

// The only member allowed is ok, and it must be exactly true.
NamedSchema ok_schema() { return closed_object("Ok", R"({"ok": {"const": true}})", R"(["ok"])"); }

// property() works on s.schema because closed_object's literal already declares stage; the enum
// then limits it to VALID_STAGES.
NamedSchema stage_answer_schema() {
  NamedSchema s = closed_object("StageAnswer", R"({"ok": {"const": true}, "stage": {"type": "string"}})",
                                R"(["ok", "stage"])");
  property(s.schema, "stage")["enum"] = strings(VALID_STAGES);
  return s;
}

// The descriptions record that filename is echoed from the request and doc_type is the type the
// document was registered under.
NamedSchema upload_answer_schema() {
  return closed_object("UploadAnswer",
                       R"({"ok": {"const": true},
                           "filename": {"type": "string", "description": "As sent"},
                           "doc_type": {"type": "string", "description": "As registered"}})",
                       R"(["ok", "filename", "doc_type"])");
}

NamedSchema context_upload_answer_schema() {
  return closed_object("ContextUploadAnswer",
                       R"({"ok": {"const": true}, "filename": {"type": "string", "description": "As sent"}})",
                       R"(["ok", "filename"])");
}

NamedSchema demo_answer_schema() {
  return closed_object("DemoAnswer", R"({"dealId": {"type": "string"}, "success": {"const": true}})",
                       R"(["dealId", "success"])");
}

// inputs maps any name to a number; a non-numeric value fails.
NamedSchema firm_inputs_schema() {
  return closed_object("UnderwritingDefaults",
                       R"({"inputs": {"type": "object", "additionalProperties": {"type": "number"}}})",
                       R"(["inputs"])");
}

NamedSchema mode_summary_schema() {
  return closed_object("ModeSummary",
                       R"({"name": {"type": "string"}, "display_name": {"type": "string"},
                           "available": {"type": "boolean"},
                           "supported_doc_types": {"type": "array", "items": {"type": "string"}},
                           "required_doc_types": {"type": "array", "items": {"type": "string"}}})",
                       R"(["name", "display_name", "available", "supported_doc_types", "required_doc_types"])");
}

NamedSchema lesson_schema() {
  return closed_object("Lesson",
                       R"({"id": {"type": "string"}, "created": {"type": "string"},
                           "category": {"type": "string"}, "correction": {"type": "string"},
                           "original_output": {"type": "string"}, "corrected_output": {"type": "string"}})",
                       R"(["id", "created", "category", "correction", "original_output", "corrected_output"])");
}

// lessons_created is a whole number of zero or more.
NamedSchema finish_review_schema() {
  return closed_object("FinishReviewAnswer",
                       R"({"ok": {"const": true}, "lessons_created": {"type": "integer", "minimum": 0}})",
                       R"(["ok", "lessons_created"])");
}

NamedSchema export_status_schema() {
  return closed_object("ExportStatusAnswer", R"({"type": {"type": "string"}, "review_status": {"type": "string"}})",
                       R"(["type", "review_status"])");
}

// Each generated item is closed; size must be a non-negative integer.
NamedSchema generated_exports_schema() {
  return closed_object("GeneratedExports",
                       R"({"generated": {"type": "array", "items": {
                           "type": "object",
                           "properties": {"type": {"type": "string"}, "filename": {"type": "string"},
                                          "size": {"type": "integer", "minimum": 0}},
                           "required": ["type", "filename", "size"], "additionalProperties": false}}})",
                       R"(["generated"])");
}

// The empty {} schemas accept any JSON value, including null. Only id, property_name,
// asking_price, mode, stage and has_analysis are required, so the metric members may be missing
// from a deal. metrics values is an array of any items.
NamedSchema comparison_schema() {
  return closed_object("Comparison",
                       R"({"deals": {"type": "array", "items": {
                             "type": "object",
                             "properties": {"id": {"type": "string"}, "property_name": {},
                                            "asking_price": {}, "mode": {}, "stage": {},
                                            "units": {}, "occupancy_rate": {}, "avg_rent": {},
                                            "broker_cap_rate": {}, "broker_noi": {},
                                            "price_per_unit": {"type": "integer"},
                                            "has_analysis": {"type": "boolean"}},
                             "required": ["id", "property_name", "asking_price", "mode", "stage", "has_analysis"],
                             "additionalProperties": false}},
                           "metrics": {"type": "array", "items": {
                             "type": "object",
                             "properties": {"label": {"type": "string"}, "values": {"type": "array"},
                                            "higher_is_better": {"type": "boolean"}},
                             "required": ["label", "values"], "additionalProperties": false}}})",
                       R"(["deals", "metrics"])");
}

// Open to any assumption name, but each entry is closed and must carry all four members. value,
// mode_default and firm_default accept any JSON value.
NamedSchema effective_assumptions_schema() {
  return {"EffectiveAssumptions", parse_json(R"({
    "type": "object",
    "description": "Each assumption in force: the deal's override, else the firm's, else the mode's default",
    "additionalProperties": {
      "type": "object",
      "properties": {
        "value": {},
        "source": {"enum": ["deal", "firm", "mode"]},
        "mode_default": {"description": "null for a mode outside the catalogue"},
        "firm_default": {}
      },
      "required": ["value", "source", "mode_default", "firm_default"],
      "additionalProperties": false
    }
  })"), {}};
}

// lessons items reference Lesson, hence lesson_schema() as the dependency. api_key is still a
// required string, described as masked.
NamedSchema firm_config_schema() {
  return {"FirmConfig", parse_json(R"({
    "type": "object",
    "properties": {
      "firm_name": {"type": "string"},
      "api_key": {"type": "string", "description": "Masked"},
      "model": {"type": "string"},
      "assumption_overrides": {"type": "object"},
      "example_excerpts": {"type": "array", "items": {
        "type": "object", "properties": {"filename": {"type": "string"}, "excerpt": {"type": "string"}},
        "required": ["filename", "excerpt"], "additionalProperties": false}},
      "style_instructions": {"type": "string"},
      "lessons": {"type": "array", "items": {"$ref": "#/components/schemas/Lesson"}},
      "has_context_files": {"type": "boolean"},
      "scorecard_weights": {"type": "object"},
      "template_files": {"type": "array", "items": {
        "type": "object", "properties": {"filename": {"type": "string"}, "type": {"type": "string"}},
        "required": ["filename", "type"], "additionalProperties": false}}
    },
    "required": ["firm_name", "api_key", "model", "assumption_overrides", "example_excerpts", "style_instructions",
                 "lessons", "has_context_files", "scorecard_weights", "template_files"],
    "additionalProperties": false
  })"), {lesson_schema()}};
}

// The schema has only a description and no type or constraints, so every JSON value validates
// against it, including {}.
NamedSchema parse_config_schema() {
  return {"ParseConfig",
          json::object{{"description",
                        "The parse configuration as last stored (any JSON; per document type: custom_fields and "
                        "instructions), {} when none is"}},
          {}};
}

// Open, with only status required, so the stored record's members pass through unchecked.
// get_analysis copies each stored member after setting status "ok". grounded is checked as a
// boolean only when present.
NamedSchema stored_analysis_schema() {
  return {"StoredAnalysis", parse_json(R"({
    "type": "object",
    "description": "{\"status\": \"not_found\"} without an analysis; else status ok and the stored record's members",
    "properties": {"status": {"enum": ["ok", "not_found"]},
                   "grounded": {"type": "boolean", "description": "true when the text was written from the engine's computed figures"}},
    "required": ["status"]
  })"), {}};
}

// Both inner objects are closed, but their members are untyped ({}), so any values pass as long as
// the key sets match exactly.
NamedSchema documents_listing_schema() {
  return closed_object("DocumentsListing",
                       R"({"documents": {"type": "array", "items": {
                             "type": "object",
                             "properties": {"filename": {}, "doc_type": {}, "parsed": {}, "source_refs": {}},
                             "required": ["filename", "doc_type", "parsed", "source_refs"],
                             "additionalProperties": false}},
                           "deal_info": {"type": "object",
                             "properties": {"property_name": {}, "asking_price": {}, "mode": {}},
                             "required": ["property_name", "asking_price", "mode"],
                             "additionalProperties": false}})",
                       R"(["documents", "deal_info"])");
}

// Only file_type is declared and required; the object is open for the members that vary with it.
NamedSchema raw_content_schema() {
  return {"RawContent", parse_json(R"({
    "type": "object",
    "description": "The file's raw content; the other members depend on file_type",
    "properties": {"file_type": {"type": "string"}},
    "required": ["file_type"]
  })"), {}};
}

// tokens is optional and untyped; kill_card is required but may be any JSON value.
NamedSchema quick_screen_schema() {
  return {"QuickScreen", parse_json(R"({
    "type": "object",
    "properties": {"id": {"type": "string"}, "created": {"type": "string"}, "filename": {"type": "string"},
                   "kill_card": {}, "tokens": {}},
    "required": ["id", "created", "filename", "kill_card"]
  })"), {}};
}

// tokens is optional and the object is open.
NamedSchema parse_doc_answer_schema() {
  return {"ParseDocAnswer", parse_json(R"({
    "type": "object",
    "properties": {"ok": {"const": true}, "doc_type": {"type": "string"}, "tokens": {}},
    "required": ["ok", "doc_type"]
  })"), {}};
}

// Checks only the top level of the OpenAPI document; components may be absent, and the contents of
// info and paths are not checked.
NamedSchema api_description_schema() {
  return {"ApiDescription", parse_json(R"({
    "type": "object",
    "description": "This OpenAPI 3.1 document",
    "properties": {"openapi": {"type": "string"}, "info": {"type": "object"}, "paths": {"type": "object"},
                   "components": {"type": "object"}},
    "required": ["openapi", "info", "paths"]
  })"), {}};
}


// The short report of one imported rent roll or T12.
const char* const IMPORT_SUMMARY = R"({
  "type": "object",
  "properties": {"filename": {"type": "string"}, "doc_type": {"enum": ["rent_roll", "t12"]},
                 "units": {"type": "integer"}, "occupied_units": {"type": "integer"},
                 "monthly_in_place_rent": {"type": "number"}, "monthly_market_rent": {"type": "number"},
                 "months": {"type": "array"}, "annual": {"type": "object"}, "noi": {"type": "number"},
                 "ties": {"type": "array", "items": {
                   "type": "object",
                   "properties": {"what": {"type": "string"}, "report": {"type": "number"},
                                  "computed": {"type": "number"}, "ok": {"type": "boolean"}},
                   "required": ["what", "report", "computed", "ok"]}},
                 "excluded_count": {"type": "integer"}, "unmapped_count": {"type": "integer"},
                 "warnings": {"type": "array", "items": {"type": "string"}},
                 "differences": {"type": "object"}},
  "required": ["filename", "doc_type", "ties", "excluded_count", "unmapped_count", "warnings"],
  "additionalProperties": false})";

// Splices the IMPORT_SUMMARY text in as the items of imported, so each summary is inlined rather
// than registered as a named component. The combined text still has to parse in closed_object.
// Skipped entries are closed and need both filename and reason.
NamedSchema import_answer_schema() {
  std::string props = std::string(R"({"imported": {"type": "array", "items": )") + IMPORT_SUMMARY +
                      R"(}, "skipped": {"type": "array", "items": {"type": "object",
                            "properties": {"filename": {"type": "string"}, "reason": {"type": "string"}},
                            "required": ["filename", "reason"], "additionalProperties": false}}})";
  return closed_object("ImportAnswer", props.c_str(), R"(["imported", "skipped"])");
}

// record must have the seven listed members, but it is open and they are untyped. summary reuses
// the same IMPORT_SUMMARY text as ImportAnswer, so a change there alters both schemas.
NamedSchema import_preview_schema() {
  std::string props = std::string(R"({"record": {"type": "object",
                            "required": ["doc_type", "parsed", "source_refs", "raw", "tokens", "filename", "import"]},
                          "summary": )") + IMPORT_SUMMARY + "}";
  return closed_object("ImportPreview", props.c_str(), R"(["record", "summary"])");
}

}  // namespace tolvane
