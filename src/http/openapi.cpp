/*
 * Builds an OpenAPI 3.1 document from the router's route table. For each route, openapi_document
 * assembles an operation: id, summary, tag, path and query parameters, request body and responses.
 * The response builders register each named schema in one shared Components set, which refuses two
 * different schemas under one name and keeps the order in which names first appear. Error statuses
 * merge the route's own ErrorDoc list, the request guard's refusals and fixed 414, 431 and 422
 * entries. Once the document is assembled, check_refs walks all of it so that each local schema
 * $ref names a registered component; a name clash or a dangling reference throws std::logic_error.
 */
#include "http/openapi.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

namespace tolvane {

namespace {

// Only references that start with this prefix are checked against the registered components.
const char* const SCHEMA_PREFIX = "#/components/schemas/";

std::string ref_to(const std::string& name) { return SCHEMA_PREFIX + name; }

json::object ref_schema(const std::string& name) { return json::object{{"$ref", ref_to(name)}}; }

// Any maps to no type, so its schema places no constraint on the value.
const char* type_name(FieldType t) {
  switch (t) {
    case FieldType::String: return "string";
    case FieldType::Real: return "number";
    case FieldType::Int: return "integer";
    case FieldType::Bool: return "boolean";
    case FieldType::Object: return "object";
    case FieldType::List: return "array";
    case FieldType::Any: return nullptr;
  }
  // Reached only for a value outside the enumerators.
  return nullptr;
}

// A nullable type becomes a type list. Example: nullable Int gives {"type":["integer","null"]}.
// With Any no "type" key is written, so nullable has no effect there. A List always gets "items",
// which is left as {} when the item type is Any.
json::object type_schema(FieldType t, bool nullable, FieldType item_type) {
  json::object s;
  const char* name = type_name(t);
  if (name) {
    if (nullable) s["type"] = json::array{name, "null"};
    else s["type"] = name;
  }
  if (t == FieldType::List) {
    json::object items;
    if (const char* item = type_name(item_type)) items["type"] = item;
    s["items"] = std::move(items);
  }
  return s;
}

// "{}" is not a parameter, since at least one character must sit between the braces.
bool is_param(const std::string& p) { return p.size() > 2 && p.front() == '{' && p.back() == '}'; }

// Each run of letters and digits is joined with '_'. Example: "GET" and "/files/{id}" give
// "get_files_id".
std::string operation_id(const std::string& method, const std::string& pattern) {
  std::string id;
  for (char c : method) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool gap = true;
  for (char c : pattern) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      if (gap) id += '_';
      id += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return id;
}

// The named schemas of a document, each given once.
class Components {
 public:
  // Parts are added after their parent, recursively, and also when the parent was already present,
  // so a nested schema is checked for a clash each time it is added.
  void add(const NamedSchema& s) {
    auto it = schemas_.find(s.name);
    if (it != schemas_.end()) {
      if (it->second != s.schema) throw std::logic_error("two different schemas are named " + s.name);
    } else {
      schemas_.emplace(s.name, s.schema);
      order_.push_back(s.name);
    }
    for (const auto& part : s.parts) add(part);
  }

  // Output follows first insertion, not the sorted order of the map.
  json::object to_json() const {
    json::object out;
    for (const auto& name : order_) out[name] = schemas_.at(name);
    return out;
  }

  bool has(const std::string& name) const { return schemas_.count(name) != 0; }

 private:
  std::map<std::string, json::value> schemas_;
  std::vector<std::string> order_;
};

// Every {"$ref": ...} below `v` must name a schema the document carries.
void check_refs(const json::value& v, const Components& components) {
  // The walk descends into every member and element, so a reference at any depth is checked;
  // references with other prefixes are left alone.
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      if (kv.key() == "$ref" && kv.value().is_string()) {
        std::string_view ref = kv.value().get_string();
        if (ref.rfind(SCHEMA_PREFIX, 0) == 0) {
          std::string name(ref.substr(std::string_view(SCHEMA_PREFIX).size()));
          if (!components.has(name)) throw std::logic_error("a schema refers to " + name + ", which nobody gave");
        }
      }
      check_refs(kv.value(), components);
    }
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) check_refs(e, components);
  }
}

json::object json_content(json::value schema) {
  return json::object{{"application/json", json::object{{"schema", std::move(schema)}}}};
}

// "required" is set for any kind of body. A Json body has the empty schema, so any JSON value
// fits; an Object body only says "object". None adds no content, and openapi_document skips
// request_body for it.
json::object request_body(const RequestBody& body) {
  json::object rb;
  if (!body.description.empty()) rb["description"] = body.description;
  rb["required"] = true;
  switch (body.kind) {
    case RequestBody::Kind::Record:
      rb["content"] = json_content(record_schema(body.fields));
      break;
    case RequestBody::Kind::Object:
      rb["content"] = json_content(json::object{{"type", "object"}});
      break;
    case RequestBody::Kind::Json:
      rb["content"] = json_content(json::object{});
      break;
    case RequestBody::Kind::Form:
      rb["content"] = json::object{{"multipart/form-data", json::object{{"schema", form_schema(body.form)}}}};
      break;
    case RequestBody::Kind::None:
      break;
  }
  return rb;
}

// Example: kinds {"a","b"} end the text with "one of: a, b.".
std::string event_stream_text(const std::vector<std::string>& kinds) {
  std::string text =
      "Server-sent events: each is `data: ` and one JSON object on one line, then a blank line. "
      "The `type` of the object is one of: ";
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i) text += ", ";
    text += kinds[i];
  }
  return text + ".";
}

// A Json answer without a schema gets {}, which allows any value. A list answer wraps the
// reference as {"type":"array","items":ref}. A File answer gets one content entry per media type,
// and none when the list is empty.
json::object success_response(const Answer& a, Components& components) {
  json::object r;
  r["description"] = a.description.empty() ? "Success" : a.description;
  switch (a.kind) {
    case Answer::Kind::Json: {
      json::value schema = json::object{};
      if (a.schema) {
        components.add(*a.schema);
        schema = ref_schema(a.schema->name);
        if (a.list) schema = json::object{{"type", "array"}, {"items", schema}};
      }
      r["content"] = json_content(std::move(schema));
      break;
    }
    case Answer::Kind::EventStream: {
      json::array kinds;
      for (const auto& k : a.event_kinds) kinds.emplace_back(k);
      r["content"] = json::object{
          {"text/event-stream",
           json::object{{"schema", json::object{{"type", "string"}, {"description", event_stream_text(a.event_kinds)}}},
                        {"x-event-types", std::move(kinds)}}}};
      break;
    }
    case Answer::Kind::File: {
      json::object content;
      for (const auto& m : a.media_types)
        content[m] = json::object{{"schema", json::object{{"type", "string"}, {"contentMediaType", m}}}};
      r["content"] = std::move(content);
      break;
    }
  }
  return r;
}

bool body_is_json(const RequestBody& b) {
  return b.kind == RequestBody::Kind::Record || b.kind == RequestBody::Kind::Object ||
         b.kind == RequestBody::Kind::Json;
}

// What the request guard answers before the route runs, and the full disk
// that any writing method can meet.
std::vector<ErrorDoc> guard_errors(const std::string& method, const RouteDoc& doc) {
  // GET, HEAD and OPTIONS are the only methods treated as not changing anything, so they omit the
  // cross-site part of the 403 text and the 507 entry.
  bool safe = method == "GET" || method == "HEAD" || method == "OPTIONS";
  std::vector<ErrorDoc> out;
  out.push_back({401, "The server asks for its token (it listens beyond the loopback, or TOLVANE_TOKEN is set) "
                      "and the request carries none, or a wrong one"});
  out.push_back({403, safe ? "A Host header that names neither this machine nor an allowed host"
                           : "A Host header that names neither this machine nor an allowed host, or a request "
                             "from another site (Origin, Sec-Fetch-Site)"});
  // 415 appears only for the three JSON body kinds, not for form bodies or routes without a body.
  if (body_is_json(doc.body)) out.push_back({415, "A body labelled with a media type other than JSON"});
  if (!safe) out.push_back({507, "Not enough disk space to save the change"});
  return out;
}

json::object responses(const std::string& method, const RouteDoc& doc, Components& components) {
  json::object out;
  out["200"] = success_response(doc.answer, components);

  // Reported failures by status, in ascending order; one status may have
  // several reasons.
  std::map<int, std::vector<const ErrorDoc*>> by_status;
  // std::map keeps the statuses ascending. The pointers into `guard` stay valid only while this
  // function runs.
  for (const auto& e : doc.errors) by_status[e.status].push_back(&e);
  const std::vector<ErrorDoc> guard = guard_errors(method, doc);
  for (const auto& e : guard) by_status[e.status].push_back(&e);
  // Any request may be refused before its route runs: a number that is not
  // finite, a body that is not JSON, a request line or header block too
  // long to read.
  by_status[422];
  // Static, so their addresses outlive the map that holds them.
  static const ErrorDoc too_long_line{414, "The request line is longer than the server reads"};
  static const ErrorDoc too_large_headers{431, "The header block is larger than the server reads"};
  by_status[414].push_back(&too_long_line);
  by_status[431].push_back(&too_large_headers);
  for (const auto& [status, reasons] : by_status) {
    std::string when;
    std::optional<NamedSchema> schema;
    // Several reasons are joined with "; ", and the last reason that carries a schema supplies the
    // schema.
    for (const ErrorDoc* e : reasons) {
      if (!when.empty()) when += "; ";
      when += e->when;
      if (e->schema) schema = e->schema;
    }
    // 422 always uses the validation list schema, whatever schema its reasons carry.
    if (status == 422) {
      if (when.empty()) when = "The request does not fit its declared form";
      schema = validation_error_schema();
    }
    // Statuses without a schema of their own answer with the Error schema.
    if (!schema) schema = error_schema();
    components.add(*schema);
    out[std::to_string(status)] =
        json::object{{"description", when}, {"content", json_content(ref_schema(schema->name))}};
  }
  // 500 is written last, outside the map, as a fixed plain-text body.
  out["500"] = json::object{
      {"description", "Anything unexpected"},
      {"content", json::object{{"text/plain", json::object{{"schema", json::object{{"type", "string"},
                                                                                    {"const", "Internal Server Error"}}}}}}}};
  return out;
}

// Path parameters follow the pattern's order and are always required strings; "filename" also gets
// a description.
json::array parameters(const Router::Route& r) {
  json::array out;
  for (const auto& p : r.parts) {
    if (!is_param(p)) continue;
    std::string name = p.substr(1, p.size() - 2);
    json::object param{{"name", name}, {"in", "path"}, {"required", true}};
    if (name == "filename") param["description"] = "The rest of the path, \"/\" included; percent-decoded";
    param["schema"] = json::object{{"type", "string"}};
    out.push_back(std::move(param));
  }
  // Query parameters are all optional strings; a default is written only when `def` is not null.
  for (const auto& q : r.doc.query) {
    json::object schema{{"type", "string"}};
    if (!q.def.is_null()) schema["default"] = q.def;
    out.push_back(json::object{{"name", q.name}, {"in", "query"}, {"required", false},
                               {"description", q.description}, {"schema", std::move(schema)}});
  }
  return out;
}

}  // namespace

// A required member goes into "required" and gets no default. Each optional member gets a
// "default", null included. An empty "required" list is left out.
json::object record_schema(const std::vector<FieldDecl>& fields) {
  json::object props;
  json::array required;
  for (const auto& f : fields) {
    json::object s = type_schema(f.type, f.nullable, f.item_type);
    if (f.required) required.emplace_back(f.name);
    else s["default"] = f.def;
    props[f.name] = std::move(s);
  }
  json::object out{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

// "file" is always listed as a property, even when it is not required; text fields without a
// default are required.
json::object form_schema(const FormDecl& form) {
  json::object props;
  json::array required;
  props["file"] = json::object{{"type", "string"}, {"contentMediaType", "application/octet-stream"},
                               {"description", "The file; its name is the part's filename"}};
  if (form.file_required) required.emplace_back("file");
  for (const auto& [name, def] : form.text_fields) {
    json::object s{{"type", "string"}};
    if (def) s["default"] = *def;
    else required.emplace_back(name);
    props[name] = std::move(s);
  }
  json::object out{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

// Has no parts, so adding it registers only "Error".
NamedSchema error_schema() {
  return {"Error",
          json::object{{"type", "object"},
                       {"properties", json::object{{"detail", json::object{{"type", "string"}}}}},
                       {"required", json::array{"detail"}},
                       {"additionalProperties", false}},
          {}};
}

// ValidationProblem is carried as a part of ValidationError, so adding the latter also registers
// the schema its items refer to, and check_refs finds it.
NamedSchema validation_error_schema() {
  NamedSchema problem{
      "ValidationProblem",
      json::object{
          {"type", "object"},
          {"properties",
           json::object{{"type", json::object{{"type", "string"}}},
                        {"loc", json::object{{"type", "array"},
                                             {"description", "Where: \"body\", then the member names or list positions"},
                                             {"items", json::object{{"type", json::array{"string", "integer"}}}}}},
                        {"msg", json::object{{"type", "string"}}},
                        {"input", json::object{{"description", "The value found, or null"}}}}},
          {"required", json::array{"type", "loc", "msg", "input"}},
          {"additionalProperties", false}},
      {}};
  return {"ValidationError",
          json::object{{"type", "object"},
                       {"description", "Every problem found in the request, not only the first"},
                       {"properties", json::object{{"detail", json::object{{"type", "array"},
                                                                           {"minItems", 1},
                                                                           {"items", ref_schema("ValidationProblem")}}}}},
                       {"required", json::array{"detail"}},
                       {"additionalProperties", false}},
          {std::move(problem)}};
}

json::object openapi_document(const Router& router, const ApiInfo& info) {
  Components components;
  json::object paths;
  json::array tags;
  std::vector<std::string> seen_tags;
  for (const auto& r : router.routes()) {
    const RouteDoc& doc = r.doc;
    // Tags appear once each, in the order their routes first use them.
    if (std::find(seen_tags.begin(), seen_tags.end(), doc.tag) == seen_tags.end()) {
      seen_tags.push_back(doc.tag);
      tags.push_back(json::object{{"name", doc.tag}});
    }
    json::object op;
    op["operationId"] = operation_id(r.method, r.pattern);
    op["summary"] = doc.summary;
    op["tags"] = json::array{json::string(doc.tag)};
    if (doc.calls_model) op["x-calls-model"] = true;
    json::array params = parameters(r);
    if (!params.empty()) op["parameters"] = std::move(params);
    if (doc.body.kind != RequestBody::Kind::None) op["requestBody"] = request_body(doc.body);
    op["responses"] = responses(r.method, doc, components);

    std::string method;
    // Method keys are lower-cased, while operation ids still come from the method as given.
    for (char c : r.method) method += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Routes that share a pattern share one path item; a second route with the same method on it
    // throws.
    json::value& item = paths[r.pattern];
    if (!item.is_object()) item = json::object{};
    if (item.get_object().contains(method))
      throw std::logic_error("two routes for " + r.method + " " + r.pattern);
    item.get_object()[method] = std::move(op);
  }

  json::object doc;
  doc["openapi"] = "3.1.0";
  json::object inf{{"title", info.title}, {"version", info.version}};
  if (!info.description.empty()) inf["description"] = info.description;
  doc["info"] = std::move(inf);
  doc["tags"] = std::move(tags);
  doc["paths"] = std::move(paths);
  doc["components"] = json::object{{"schemas", components.to_json()}};
  // Runs only once every route has been added, so references to schemas that a later route
  // registered still resolve.
  check_refs(doc, components);
  return doc;
}

}  // namespace tolvane
