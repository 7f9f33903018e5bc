#pragma once
// What a route tells about itself: a one-line summary, its group, what it
// takes and what it answers. It is given where the route is added, beside
// the handler, and the published API description is built from these and
// the declared request records alone, so the two cannot disagree.
#include "http/multipart.hpp"
#include "http/validate.hpp"

#include <string>
#include <vector>

namespace tolvane {

// A fixed-shape JSON answer: a JSON Schema under a name. The schema may
// refer to other named schemas as {"$ref": "#/components/schemas/<name>"};
// those are carried in `parts`.
struct NamedSchema {
  std::string name;
  json::value schema;
  std::vector<NamedSchema> parts;
};

struct RequestBody {
  enum class Kind {
    None,    // no body is read
    Record,  // a declared record, checked before the handler runs (422)
    Object,  // any JSON object (422 for anything else)
    Json,    // any JSON value, read by the handler itself
    Form,    // multipart/form-data with a file part and text fields
  };
  Kind kind = Kind::None;
  std::vector<FieldDecl> fields;  // Record
  bool checked = true;            // Record: false when the handler reads the members itself
  FormDecl form;                  // Form
  std::string description;
};

RequestBody no_body();
RequestBody record_body(std::vector<FieldDecl> fields);
// A record whose members the handler reads itself, with the declared
// defaults, without the 422 check.
RequestBody unchecked_record_body(std::vector<FieldDecl> fields, std::string description);
RequestBody object_body(std::string description);
RequestBody json_body(std::string description);
RequestBody form_body(FormDecl form);

struct Answer {
  enum class Kind { Json, EventStream, File };
  Kind kind = Kind::Json;
  std::string description;
  std::optional<NamedSchema> schema;      // Json: absent for free JSON
  bool list = false;                      // Json: a list of `schema`
  std::vector<std::string> event_kinds;   // EventStream: the `type` of each event object
  std::vector<std::string> media_types;   // File
};

Answer json_answer(std::string description);
Answer json_answer(std::string description, NamedSchema schema);
Answer json_list_answer(std::string description, NamedSchema item);
Answer event_stream_answer(std::string description, std::vector<std::string> event_kinds);
Answer file_answer(std::string description, std::vector<std::string> media_types);

// A reported failure: `status` with {"detail": text}, or, when `schema` is
// given, a body of that shape instead.
struct ErrorDoc {
  int status = 400;
  std::string when;
  std::optional<NamedSchema> schema = std::nullopt;
};

struct QueryParam {
  std::string name;
  std::string description;
  json::value def = nullptr;  // null: no default
};

struct RouteDoc {
  std::string summary;
  std::string tag;  // the route group
  // The route asks the language model (published as x-calls-model, so
  // clients and tests can tell the slow, paid operations apart).
  bool calls_model = false;
  RequestBody body = {};
  Answer answer = {};
  std::vector<ErrorDoc> errors = {};
  std::vector<QueryParam> query = {};
};

}  // namespace tolvane
