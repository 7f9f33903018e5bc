/*
 * Unit tests for building an OpenAPI 3.1 document from a Router's route declarations. The schema
 * helpers are checked alone first: record_schema turns field declarations into a JSON Schema
 * object and form_schema describes a multipart form. openapi_document is then checked for paths
 * and operations, path and query parameters, request bodies by kind, answers by media type, and
 * the error responses that every operation gains from the request guard and body parsing. It must
 * throw logic_error for two routes on one method and path, for two different schemas under one
 * name, or for a $ref to a schema no route brings in.
 */
#include "http/openapi.hpp"

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

// Placeholder handler; these tests only build documents from route declarations.
Response nothing(Request&) { return Response::json_answer(nullptr); }

// Follows the keys through nested objects and returns the last value as an object, throwing
// out_of_range with the first missing key so a wrong shape fails with a readable message.
const json::object& at(const json::value& v, std::initializer_list<const char*> keys) {
  const json::value* cur = &v;
  for (const char* k : keys) {
    const json::value* next = cur->as_object().if_contains(k);
    if (!next) throw std::out_of_range(std::string("no member ") + k);
    cur = next;
  }
  return cur->as_object();
}

// Thing refers to Part by $ref and carries Part among its parts, so the document can include the
// referenced schema; clearing the parts leaves the reference dangling, which the refusal test
// uses.
NamedSchema thing_schema() {
  NamedSchema part{"Part", json::object{{"type", "object"}}, {}};
  return {"Thing",
          json::object{{"type", "object"},
                       {"properties", json::object{{"part", json::object{{"$ref", "#/components/schemas/Part"}}}}}},
          {part}};
}

}  // namespace

TEST(OpenApi, RecordSchemaCarriesTypesNullabilityDefaultsAndRequiredMembers) {
  struct Case {
    FieldDecl field;
    const char* expected_schema;
    bool required;
  };
  // FieldDecl reads as name, type, required, nullable, default, then item type for lists. A
  // nullable field's type becomes an array with "null", a given default is written even when it is
  // "", null or [], and Any writes no type at all.
  const std::vector<Case> cases = {
      {{"name", FieldType::String, false, false, ""}, R"({"type":"string","default":""})", false},
      {{"price", FieldType::Real, false, true, nullptr}, R"({"type":["number","null"],"default":null})", false},
      {{"units", FieldType::Int, true}, R"({"type":"integer"})", true},
      {{"flag", FieldType::Bool, false, false, true}, R"({"type":"boolean","default":true})", false},
      {{"weights", FieldType::Object, true}, R"({"type":"object"})", true},
      {{"ids", FieldType::List, true, false, nullptr, FieldType::String},
       R"({"type":"array","items":{"type":"string"}})", true},
      {{"pins", FieldType::List, false, false, json::array(), FieldType::Object},
       R"({"type":"array","items":{"type":"object"},"default":[]})", false},
      {{"anything", FieldType::Any, false, false, "x"}, R"({"default":"x"})", false},
  };
  std::vector<FieldDecl> fields;
  for (const auto& c : cases) fields.push_back(c.field);
  json::object schema = record_schema(fields);
  EXPECT_EQ(schema["type"], "object");
  const auto& props = schema["properties"].as_object();
  ASSERT_EQ(props.size(), cases.size());
  json::array required;
  size_t i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field.name);
    // Declared order is kept.
    EXPECT_EQ((props.begin() + static_cast<std::ptrdiff_t>(i++))->key(), c.field.name);
    EXPECT_EQ(props.at(c.field.name), parse_json(c.expected_schema));
    if (c.required) required.emplace_back(c.field.name);
  }
  // required lists the required names in declared order.
  EXPECT_EQ(schema["required"], required);
  // A record of optional members only lists nothing as required.
  EXPECT_FALSE(record_schema({cases[0].field}).contains("required"));
}

TEST(OpenApi, FormSchemaHasTheFilePartAndTextFields) {
  // Each text field pairs a name with a default; std::nullopt gives no default and makes the field
  // required, while a given default, even an empty one, leaves it optional. The file part comes
  // first in required here.
  json::object schema = form_schema(FormDecl{{{"doc_type", ""}, {"context_type", std::nullopt}}});
  EXPECT_EQ(schema["required"], (json::array{"file", "context_type"}));
  const auto& props = schema["properties"].as_object();
  EXPECT_EQ(props.at("doc_type"), parse_json(R"({"type":"string","default":""})"));
  EXPECT_EQ(props.at("context_type"), parse_json(R"({"type":"string"})"));
  EXPECT_EQ(props.at("file").as_object().at("contentMediaType"), "application/octet-stream");
  // With no text fields and false as the second member, no required key is written at all.
  EXPECT_FALSE(form_schema(FormDecl{{}, false}).contains("required"));
}

TEST(OpenApi, EveryRouteBecomesAnOperationUnderItsPattern) {
  Router r;
  r.add("GET", "/api/things", {.summary = "List things", .tag = "things"}, nothing);
  r.add("POST", "/api/things", {.summary = "Make a thing", .tag = "things"}, nothing);
  r.add("GET", "/api/things/{thing_id}/raw/{filename}", {.summary = "A file", .tag = "files"}, nothing);
  r.add("GET", "/api/other", {.summary = "Other", .tag = "things"}, nothing);
  // The third info member is empty, and the next check shows info then holds only title and
  // version.
  json::value doc = openapi_document(r, {"Title", "1.2.3", ""});

  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  EXPECT_EQ(doc.at("info"), parse_json(R"({"title":"Title","version":"1.2.3"})"));
  // Tags once each, in the order routes first use them.
  EXPECT_EQ(doc.at("tags"), parse_json(R"([{"name":"things"},{"name":"files"}])"));
  const auto& paths = doc.at("paths").as_object();
  // Three distinct patterns; the two methods on /api/things share one path item.
  ASSERT_EQ(paths.size(), 3u);
  const auto& things = paths.at("/api/things").as_object();
  EXPECT_EQ(things.size(), 2u);
  EXPECT_EQ(things.at("get").at("summary"), "List things");
  EXPECT_EQ(things.at("post").at("tags"), json::array{"things"});
  EXPECT_NE(things.at("get").at("operationId"), things.at("post").at("operationId"));
  // A route with neither path nor query parameters gets no parameters key.
  EXPECT_FALSE(things.at("get").as_object().contains("parameters"));

  // Path parameters follow their order in the pattern, each marked required.
  const auto& params = paths.at("/api/things/{thing_id}/raw/{filename}").at("get").at("parameters").as_array();
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].at("name"), "thing_id");
  EXPECT_EQ(params[0].at("in"), "path");
  EXPECT_EQ(params[0].at("required"), true);
  EXPECT_EQ(params[1].at("name"), "filename");
  // The rest-of-path parameter says that it spans slashes.
  EXPECT_NE(std::string(params[1].at("description").as_string()).find("\"/\" included"), std::string::npos);
}

TEST(OpenApi, RefusesTwoRoutesForOneMethodAndPath) {
  Router r;
  r.add("GET", "/api/a", {.summary = "A", .tag = "t"}, nothing);
  r.add("GET", "/api/a", {.summary = "A again", .tag = "t"}, nothing);
  // Router::add accepts the duplicate; it is only refused when the document is built.
  EXPECT_THROW(openapi_document(r, {"T", "1", ""}), std::logic_error);
}

TEST(OpenApi, RequestBodiesByKindAndTheRefusalsOfEveryOperation) {
  struct Case {
    const char* name;
    RequestBody body;
    const char* media_type;  // nullptr: no request body
    bool answers_415;  // a JSON body refused under another media type
  };
  // The four JSON-carrying kinds are described as application/json and may be refused with 415; a
  // form is multipart/form-data and is not, and no_body yields no requestBody.
  const std::vector<Case> cases = {
      {"none", no_body(), nullptr, false},
      {"record", record_body({{"stage", FieldType::String, true}}), "application/json", true},
      {"unchecked record", unchecked_record_body({{"filename", FieldType::String, true}}, "read as is"),
       "application/json", true},
      {"object", object_body("any object"), "application/json", true},
      {"any json", json_body("stored as sent"), "application/json", true},
      {"form", form_body(FormDecl{}), "multipart/form-data", false},
  };
  Router r;
  for (const auto& c : cases)
    r.add("POST", std::string("/api/") + c.name, {.summary = c.name, .tag = "t", .body = c.body}, nothing);
  json::value doc = openapi_document(r, {"T", "1", ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& op = doc.at("paths").at(std::string("/api/") + c.name).at("post").as_object();
    if (!c.media_type) {
      EXPECT_FALSE(op.contains("requestBody"));
    } else {
      const auto& rb = op.at("requestBody").as_object();
      EXPECT_EQ(rb.at("required"), true);
      EXPECT_TRUE(rb.at("content").as_object().contains(c.media_type));
    }
    // Any request may be refused before its route runs: a body that is not
    // JSON or holds a number that is not finite (422), a request line or
    // header block too long to read (414, 431).
    const auto& responses = op.at("responses").as_object();
    EXPECT_EQ(at(responses.at("422"), {"content", "application/json", "schema"}).at("$ref"),
              "#/components/schemas/ValidationError");
    for (const char* status : {"414", "431"})
      EXPECT_EQ(at(responses.at(status), {"content", "application/json", "schema"}).at("$ref"),
                "#/components/schemas/Error")
          << status;
    EXPECT_EQ(responses.contains("415"), c.answers_415);
    // Every writing route may meet a full disk.
    EXPECT_TRUE(responses.contains("507"));
    // A 500 answers in plain text with a fixed body, written as a const schema.
    EXPECT_EQ(at(responses.at("500"), {"content", "text/plain", "schema"}).at("const"), "Internal Server Error");
  }
  // The record route's body schema equals record_schema for the same fields.
  EXPECT_EQ(at(doc, {"paths", "/api/record", "post", "requestBody", "content", "application/json", "schema"}),
            record_schema({{"stage", FieldType::String, true}}));
}

TEST(OpenApi, AnswersByMediaTypeAndErrorsByStatus) {
  Router r;
  // A json_answer with no schema gives the empty schema, which accepts anything.
  r.add("GET", "/api/free", {.summary = "Free", .tag = "t", .answer = json_answer("anything")}, nothing);
  // Two 404 reasons are declared; they merge into one response whose description joins them with
  // "; " in declared order.
  r.add("GET", "/api/thing",
        {.summary = "Thing",
         .tag = "t",
         .answer = json_answer("a thing", thing_schema()),
         .errors = {{404, "No such thing"}, {400, "Bad name"}, {404, "Gone"}}},
        nothing);
  r.add("GET", "/api/things", {.summary = "Things", .tag = "t", .answer = json_list_answer("things", thing_schema())},
        nothing);
  r.add("POST", "/api/stream",
        {.summary = "Stream", .tag = "t", .answer = event_stream_answer("events", {"delta", "done"})}, nothing);
  r.add("GET", "/api/file",
        {.summary = "File", .tag = "t", .answer = file_answer("a file", {"application/pdf", "text/csv"})}, nothing);
  // An error may carry its own named schema, which replaces the shared Error reference for that
  // status.
  r.add("GET", "/api/odd",
        {.summary = "Odd",
         .tag = "t",
         .errors = {{404, "Missing",
                     NamedSchema{"OddError", json::object{{"type", "object"}, {"required", json::array{"error"}}}, {}}}}},
        nothing);
  json::value doc = openapi_document(r, {"T", "1", ""});
  // Returns the responses object of one operation.
  auto op = [&](const char* path, const char* method) -> const json::object& {
    return at(doc, {"paths", path, method, "responses"});
  };

  EXPECT_EQ(at(op("/api/free", "get").at("200"), {"content", "application/json", "schema"}), json::object{});
  EXPECT_EQ(at(op("/api/thing", "get").at("200"), {"content", "application/json", "schema"}).at("$ref"),
            "#/components/schemas/Thing");
  EXPECT_EQ(at(op("/api/things", "get").at("200"), {"content", "application/json", "schema"}),
            parse_json(R"({"type":"array","items":{"$ref":"#/components/schemas/Thing"}})"));

  // Errors in ascending status order, reasons of one status joined.
  const auto& thing = op("/api/thing", "get");
  std::vector<std::string> statuses;
  // Keys are read in document order, so this checks that statuses are written in ascending order.
  for (const auto& kv : thing) statuses.emplace_back(kv.key());
  // 401 and 403 come from the request guard, which runs before every route.
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "400", "401", "403", "404", "414", "422", "431", "500"}));
  // A reading route meets neither a full disk nor a refused body.
  EXPECT_FALSE(thing.contains("415"));
  EXPECT_FALSE(thing.contains("507"));
  EXPECT_EQ(at(thing.at("401"), {"content", "application/json", "schema"}).at("$ref"), "#/components/schemas/Error");
  // Only a writing method can be refused as cross-site.
  auto says_cross_site = [](const json::value& r) {
    return std::string(r.at("description").as_string()).find("another site") != std::string::npos;
  };
  // The GET route's 403 lacks the cross-site wording that the POST route's 403 carries.
  EXPECT_FALSE(says_cross_site(thing.at("403")));
  EXPECT_TRUE(says_cross_site(op("/api/stream", "post").at("403")));
  EXPECT_EQ(thing.at("404").at("description"), "No such thing; Gone");
  EXPECT_EQ(at(thing.at("404"), {"content", "application/json", "schema"}).at("$ref"), "#/components/schemas/Error");
  EXPECT_EQ(at(op("/api/odd", "get").at("404"), {"content", "application/json", "schema"}).at("$ref"),
            "#/components/schemas/OddError");

  const auto& stream = at(op("/api/stream", "post").at("200"), {"content", "text/event-stream"});
  // Event types are listed both as an extension member and in the schema's description.
  EXPECT_EQ(stream.at("x-event-types"), (json::array{"delta", "done"}));
  EXPECT_NE(std::string(stream.at("schema").at("description").as_string()).find("delta, done"), std::string::npos);

  const auto& file = at(op("/api/file", "get").at("200"), {"content"});
  // One content entry per declared media type.
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file.at("text/csv").at("schema").at("contentMediaType"), "text/csv");

  // Named schemas and the parts they refer to are carried once each.
  const auto& schemas = at(doc, {"components", "schemas"});
  // Part comes in only through Thing's parts, and Error through the guard's 401 and 403.
  for (const char* name : {"Thing", "Part", "Error", "OddError"}) EXPECT_TRUE(schemas.contains(name)) << name;
  EXPECT_TRUE(schemas.contains("ValidationError"));  // every route can answer 422
}

TEST(OpenApi, RefusesConflictingOrMissingSchemas) {
  NamedSchema other = thing_schema();
  other.schema = json::object{{"type", "array"}};
  Router conflict;
  conflict.add("GET", "/api/a", {.summary = "A", .tag = "t", .answer = json_answer("a", thing_schema())}, nothing);
  conflict.add("GET", "/api/b", {.summary = "B", .tag = "t", .answer = json_answer("b", other)}, nothing);
  // The name Thing is used with two different schema bodies, so building must throw.
  EXPECT_THROW(openapi_document(conflict, {"T", "1", ""}), std::logic_error);

  NamedSchema orphan = thing_schema();
  orphan.parts.clear();  // refers to Part without carrying it
  Router missing;
  missing.add("GET", "/api/a", {.summary = "A", .tag = "t", .answer = json_answer("a", orphan)}, nothing);
  EXPECT_THROW(openapi_document(missing, {"T", "1", ""}), std::logic_error);
}

TEST(OpenApi, QueryParametersWithTheirDefaults) {
  Router r;
  // Query entries read as name, description, then an optional default.
  r.add("POST", "/api/deals/{deal_id}/parse",
        {.summary = "Parse", .tag = "t", .query = {{"effort", "how hard", "full"}, {"as_of", "a date"}}}, nothing);
  json::value doc = openapi_document(r, {"T", "1", ""});
  const auto& params = doc.at("paths").at("/api/deals/{deal_id}/parse").at("post").at("parameters").as_array();
  // The path parameter comes before the query parameters, so deal_id is params[0].
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[1], parse_json(R"({"name":"effort","in":"query","required":false,"description":"how hard",
                                      "schema":{"type":"string","default":"full"}})"));
  // A query parameter with no default gets a plain string schema.
  EXPECT_EQ(params[2].at("schema"), parse_json(R"({"type":"string"})"));
}
