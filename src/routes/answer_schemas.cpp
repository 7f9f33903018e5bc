#include "routes/answer_schemas.hpp"

#include "exporters/registry.hpp"
#include "store/store.hpp"

namespace tolvane {

namespace {

json::array strings(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

json::object& property(json::value& schema, const char* name) {
  return schema.as_object()["properties"].as_object()[name].as_object();
}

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
      "price_per_unit": {"type": "integer"},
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
  property(s, "stage")["enum"] = strings(VALID_STAGES);
  return {"PipelineCard", std::move(s), {document_entry_schema()}};
}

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
  json::array types;
  for (const auto& [key, meta] : EXPORT_META) types.emplace_back(key);
  property(s, "type")["enum"] = std::move(types);
  property(s, "review_status")["enum"] = strings(VALID_REVIEW_STATUSES);
  return {"ExportEntry", std::move(s), {}};
}

}  // namespace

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

NamedSchema pipeline_board_schema() {
  json::object props;
  json::array required;
  for (const auto& stage : VALID_STAGES) {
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

NamedSchema export_list_schema() {
  json::object s{{"type", "array"},
                 {"description", "One entry per export type, in catalogue order"},
                 {"minItems", EXPORT_META.size()},
                 {"maxItems", EXPORT_META.size()},
                 {"items", json::object{{"$ref", "#/components/schemas/ExportEntry"}}}};
  return {"ExportList", std::move(s), {export_entry_schema()}};
}

}  // namespace tolvane
