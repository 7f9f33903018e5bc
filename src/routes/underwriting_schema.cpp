// The underwriting result's schema, on its own: it follows the result record
// of the underwriting engine (src/underwrite, described in the README) and
// changes with it.
#include "routes/answer_schemas.hpp"

namespace tolvane {

namespace {

// Builds a reference to a named component. For example, ref("UnderwritingRow") gives {"$ref":
// "#/components/schemas/UnderwritingRow"}. The names used here match the component schemas
// returned with UnderwritingResult.
json::value ref(const char* name) { return json::object{{"$ref", std::string("#/components/schemas/") + name}}; }

// An object of the given members, every one required, no other.
json::object closed(json::object properties) {
  // required lists the keys in the same order as properties.
  json::array required;
  for (const auto& kv : properties) required.emplace_back(kv.key());
  // additionalProperties false makes any extra member a schema violation. A new member of the
  // engine's result must therefore be added here as well.
  return json::object{{"type", "object"},
                      {"properties", std::move(properties)},
                      {"required", std::move(required)},
                      {"additionalProperties", false}};
}

// Each name gets its own copy of the same schema. For example, the six input names each map to
// ref("UnderwritingInput").
json::object members_of(std::initializer_list<const char*> names, const json::value& schema) {
  json::object out;
  for (const char* n : names) out[n] = schema;
  return out;
}

// A type list accepts a number or null, which is how a figure that cannot be computed appears.
// Each call parses afresh, so every member gets an independent value.
json::value number_or_null() { return parse_json(R"j({"type": ["number", "null"]})j"); }
json::value numbers_or_nulls() { return parse_json(R"j({"type": "array", "items": {"type": ["number", "null"]}})j"); }

// The third member, empty here, is the list of further named schemas a schema brings along;
// UnderwritingResult fills it with the seven components.
NamedSchema figure_schema() {
  return {"UnderwritingFigure", parse_json(R"j({
    "type": "object",
    "description": "A year-1 figure and where it came from (null with its value when it cannot be computed)",
    "properties": {"value": {"type": ["number", "null"]}, "source": {"type": ["string", "null"]}},
    "required": ["value", "source"],
    "additionalProperties": false
  })j"), {}};
}

// note is the only optional member. source names the three layers an input can come from.
NamedSchema input_schema() {
  return {"UnderwritingInput", parse_json(R"j({
    "type": "object",
    "description": "An underwriting input: the value in force (for the purchase price, the price used) and its layer",
    "properties": {
      "value": {"type": ["number", "null"]},
      "source": {"enum": ["deal", "firm", "built-in"]},
      "note": {"type": "string", "description": "Purchase price only, when built in: which asking price stands in"}
    },
    "required": ["value", "source"],
    "additionalProperties": false
  })j"), {}};
}

// The key enum closes the set of row names. A row key outside it fails validation until it is
// added here.
NamedSchema row_schema() {
  return {"UnderwritingRow", parse_json(R"j({
    "type": "object",
    "description": "One pro forma row, a value per year 1..N+1 (debt rows: null in year N+1)",
    "properties": {
      "key": {"enum": ["gross_potential_rent", "vacancy_loss", "concessions", "other_income",
                       "effective_gross_income", "operating_expenses", "management_fee", "reserves", "noi",
                       "debt_service", "cash_flow_after_debt_service", "dscr"]},
      "label": {"type": "string"},
      "values": {"type": "array", "items": {"type": ["number", "null"]}}
    },
    "required": ["key", "label", "values"],
    "additionalProperties": false
  })j"), {}};
}

NamedSchema scenario_schema() {
  // The schema starts closed over name and label. The loop then adds seven numeric members to both
  // properties and required, so it stays closed with all nine members required.
  json::object s = closed(json::object{{"name", parse_json(R"j({"enum": ["base", "bear", "bull", "vacancy_stress"]})j")},
                                       {"label", parse_json(R"j({"type": "string"})j")}});
  for (const char* k : {"rent_growth", "vacancy_rate", "noi_year_1", "exit_value", "unlevered_irr", "levered_irr",
                        "min_dscr"}) {
    // Writing through as_object edits the schema in place, with no rebuild of the closed object.
    s["properties"].as_object()[k] = number_or_null();
    s["required"].as_array().emplace_back(k);
  }
  return {"UnderwritingScenario", std::move(s), {}};
}

NamedSchema grid_schema() {
  // One axis schema serves both rows and columns. Only name and values are required; labels,
  // exit_cap_rates and prices may be absent.
  json::value axis = parse_json(R"j({
    "type": "object",
    "properties": {
      "name": {"enum": ["exit_cap_offset_bps", "rent_growth", "price_factor"]},
      "values": {"type": "array", "items": {"type": ["number", "null"]}},
      "labels": {"type": "array", "items": {"type": "string"}},
      "exit_cap_rates": {"type": "array", "items": {"type": ["number", "null"]}},
      "prices": {"type": "array", "items": {"type": ["number", "null"]}}
    },
    "required": ["name", "values"],
    "additionalProperties": false
  })j");
  // cells is a list of rows, each a list of values, one per column. For example, 3 rows by 5
  // columns gives 3 lists of 5.
  json::object s = closed(json::object{
      {"metric", parse_json(R"j({"const": "levered_irr"})j")},
      {"rows", axis},
      {"columns", axis},
      {"cells", json::object{{"type", "array"}, {"description", "One list per row, a value per column"},
                             {"items", numbers_or_nulls()}}}});
  return {"UnderwritingGrid", std::move(s), {}};
}

NamedSchema check_schema() {
  // severity has three levels, and refs may be empty, but it must be present.
  return {"UnderwritingCheck", parse_json(R"j({
    "type": "object",
    "description": "A document check",
    "properties": {
      "id": {"type": "string"},
      "severity": {"enum": ["info", "warning", "critical"]},
      "message": {"type": "string"},
      "refs": {"type": "array", "items": {"type": "string"},
               "description": "Unit numbers, T12 \"line: month\", or line names"}
    },
    "required": ["id", "severity", "message", "refs"],
    "additionalProperties": false
  })j"), {}};
}

NamedSchema finding_schema() {
  // stated uses percent points for rates, unlike the rest of the result. A stated 5.5% cap rate is
  // 5.5 with unit "%", not 0.055.
  return {"UnderwritingFigureFinding", parse_json(R"j({
    "type": "object",
    "description": "A figure the stored analysis states that matches none of the engine's bases",
    "properties": {
      "figure": {"enum": ["noi", "egi", "cap_rate", "occupancy", "price_per_unit"]},
      "section": {"type": "string"},
      "sentence": {"type": "string"},
      "stated": {"type": "number", "description": "Dollars, or percent points for rates"},
      "unit": {"enum": ["$", "%"]},
      "nearest_basis": {"type": "string"},
      "nearest_value": {"type": "number"}
    },
    "required": ["figure", "section", "sentence", "stated", "unit", "nearest_basis", "nearest_value"],
    "additionalProperties": false
  })j"), {}};
}

}  // namespace

// The full result schema is assembled here from closed objects, and the components its refs point
// to are returned with it.
NamedSchema underwriting_result_schema() {
  // One reference value is copied into each of the eleven year_1 members.
  const json::value figure = ref("UnderwritingFigure");
  json::object inputs = closed(members_of({"purchase_price", "loan_to_value", "interest_rate", "amortization_years",
                                           "interest_only_years", "loan_fee_pct"},
                                          ref("UnderwritingInput")));
  // Adding a description after closed() leaves required and additionalProperties as they were.
  inputs["description"] = "Each underwriting input with the value in force and where it comes from";
  // assumptions is open: any assumption name is allowed. Each entry holds a value of any type plus
  // a source string or null.
  json::object assumptions = parse_json(R"j({
    "type": "object",
    "description": "The mode assumptions the engine uses, each with its value and layer (deal, firm or mode)",
    "additionalProperties": {
      "type": "object",
      "properties": {"value": {}, "source": {"type": ["string", "null"]}},
      "required": ["value", "source"],
      "additionalProperties": false
    }
  })j").as_object();
  json::object year_1 = closed(members_of({"units", "gross_potential_rent", "vacancy_rate", "vacancy_loss",
                                           "concessions", "other_income", "effective_gross_income",
                                           "operating_expenses", "management_fee", "reserves", "noi"},
                                          figure));
  json::value expense_line = closed(json::object{{"key", parse_json(R"j({"type": "string"})j")},
                                                 {"label", parse_json(R"j({"type": "string"})j")},
                                                 {"annual", number_or_null()},
                                                 {"months", parse_json(R"j({"type": "integer"})j")},
                                                 {"in_operating_expenses", parse_json(R"j({"type": "boolean"})j")},
                                                 {"source", parse_json(R"j({"type": "string"})j")}});
  // The T12 is closed over eight numeric members. Then filename, months and last_month join both
  // properties and required.
  json::object t12 = closed(members_of({"gross_potential_rent", "loss_to_vacancy", "vacancy_rate", "concessions",
                                        "other_income", "effective_gross_income", "operating_expenses", "noi"},
                                       number_or_null()));
  t12["properties"].as_object()["filename"] = parse_json(R"j({"type": "string"})j");
  t12["properties"].as_object()["months"] = parse_json(R"j({"type": "integer"})j");
  t12["properties"].as_object()["last_month"] = parse_json(R"j({"type": ["string", "null"]})j");
  for (const char* k : {"filename", "months", "last_month"}) t12["required"].as_array().emplace_back(k);
  // Widening the type to object-or-null lets the whole t12 entry be null while its inner members
  // stay required whenever it is an object.
  t12["type"] = json::array{"object", "null"};
  json::object rent_roll = closed(json::object{{"filename", parse_json(R"j({"type": "string"})j")},
                                               {"units", parse_json(R"j({"type": "integer"})j")},
                                               {"occupied_units", parse_json(R"j({"type": "integer"})j")},
                                               {"occupancy", number_or_null()},
                                               {"in_place_rents", parse_json(R"j({"type": "integer"})j")},
                                               {"gross_potential_rent", number_or_null()}});
  // rent_roll follows the same pattern: its six members are required when it is an object, and it
  // may also be null.
  rent_roll["type"] = json::array{"object", "null"};
  // om is closed over five numbers, then filename is added as required, and the entry may be null.
  json::object om = closed(members_of({"asking_price", "broker_noi", "broker_cap_rate", "unit_count", "vacancy"},
                                      number_or_null()));
  om["properties"].as_object()["filename"] = parse_json(R"j({"type": "string"})j");
  om["required"].as_array().emplace_back("filename");
  om["type"] = json::array{"object", "null"};

  // returns holds sixteen number-or-null members. The two cash-flow lists are added below as
  // required arrays whose items may be null.
  json::object returns = closed(members_of(
      {"purchase_price", "price_per_unit", "acquisition_costs", "total_cost", "going_in_cap_rate", "t12_cap_rate",
       "broker_cap_rate", "exit_cap_rate", "exit_noi", "exit_value", "disposition_costs", "net_sale_proceeds",
       "unlevered_irr", "unlevered_equity_multiple", "levered_irr", "levered_equity_multiple"},
      number_or_null()));
  for (const char* k : {"unlevered_cash_flows", "levered_cash_flows"}) {
    returns["properties"].as_object()[k] = numbers_or_nulls();
    returns["required"].as_array().emplace_back(k);
  }
  json::object debt = closed(members_of(
      {"loan_amount", "loan_fee", "monthly_rate", "monthly_payment", "balance_at_exit", "equity", "min_dscr",
       "debt_yield", "cash_on_cash_year_1", "break_even_occupancy", "amortizing_months_in_hold"},
      number_or_null()));
  // The four loan terms are typed number without null, so a null in any of them fails the schema.
  for (const char* k : {"loan_to_value", "interest_rate", "amortization_years", "interest_only_years"}) {
    debt["properties"].as_object()[k] = parse_json(R"j({"type": "number"})j");
    debt["required"].as_array().emplace_back(k);
  }
  // annual_debt_service and dscr are per-year lists, like the pro forma rows.
  for (const char* k : {"annual_debt_service", "dscr"}) {
    debt["properties"].as_object()[k] = numbers_or_nulls();
    debt["required"].as_array().emplace_back(k);
  }

  json::object props;
  // deal_id may be null, while as_of must always be a date string.
  props["deal_id"] = parse_json(R"j({"type": ["string", "null"]})j");
  props["as_of"] = parse_json(R"j({"type": "string", "format": "date"})j");
  // The three as_of_source values are the three fallbacks described for the as_of query.
  props["as_of_source"] = parse_json(R"j({"enum": ["query", "t12", "today"]})j");
  props["inputs"] = std::move(inputs);
  props["assumptions"] = std::move(assumptions);
  props["year_1"] = std::move(year_1);
  props["expense_lines"] = json::object{{"type", "array"}, {"items", std::move(expense_line)}};
  // documents requires all three keys, each of which may itself be null.
  props["documents"] = closed(json::object{{"t12", std::move(t12)}, {"rent_roll", std::move(rent_roll)}, {"om", std::move(om)}});
  props["pro_forma"] = closed(json::object{
      {"years", parse_json(R"j({"type": "array", "minItems": 1, "items": {"type": "integer"}})j")},
      {"rows", json::object{{"type", "array"}, {"items", ref("UnderwritingRow")}}}});
  props["returns"] = std::move(returns);
  props["debt"] = std::move(debt);
  // Exactly four scenarios are allowed, one per value of the scenario name enum.
  props["scenarios"] = json::object{{"type", "array"}, {"minItems", 4}, {"maxItems", 4}, {"items", ref("UnderwritingScenario")}};
  // Both sensitivity tables share one grid schema and differ only in their axes.
  props["sensitivities"] = closed(json::object{{"exit_cap_by_rent_growth", ref("UnderwritingGrid")},
                                               {"price_by_exit_cap", ref("UnderwritingGrid")}});
  props["checks"] = json::object{{"type", "array"}, {"items", ref("UnderwritingCheck")}};
  props["figure_check"] = json::object{{"type", "array"}, {"items", ref("UnderwritingFigureFinding")}};
  // Each missing item is {item, message}, the shape note_unknown_mode inserts for an unknown mode.
  props["missing"] = json::object{
      {"type", "array"},
      {"items", closed(json::object{{"item", parse_json(R"j({"type": "string"})j")},
                                    {"message", parse_json(R"j({"type": "string"})j")}})}};
  props["warnings"] = parse_json(R"j({"type": "array", "items": {"type": "string"}})j");
  props["conventions"] = parse_json(R"j({"type": "array", "items": {"type": "string"}})j");
  // The top level is closed too, so every member listed above must be present and no other member
  // is allowed.
  json::object s = closed(std::move(props));
  s["description"] =
      "The deal's underwriting: inputs in force, year 1 with provenance, pro forma, returns, debt, scenarios, "
      "sensitivities, document checks and the figure check. Money in dollars a year, rates as fractions; a figure "
      "that cannot be computed is null";
  // The returned list is what the $ref strings above resolve against.
  return {"UnderwritingResult",
          std::move(s),
          {figure_schema(), input_schema(), row_schema(), scenario_schema(), grid_schema(), check_schema(),
           finding_schema()}};
}

}  // namespace tolvane
