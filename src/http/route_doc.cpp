/*
 * Small constructors for the RequestBody and Answer values that route tables declare. Each one
 * sets the kind and the members that kind reads, and leaves every other member at its default.
 */
#include "http/route_doc.hpp"

namespace tolvane {

RequestBody no_body() { return {}; }

RequestBody record_body(std::vector<FieldDecl> fields) {
  RequestBody b;
  b.kind = RequestBody::Kind::Record;
  b.fields = std::move(fields);
  return b;
}

// Documented like record_body, but with `checked` set to false and a description attached.
RequestBody unchecked_record_body(std::vector<FieldDecl> fields, std::string description) {
  RequestBody b = record_body(std::move(fields));
  b.checked = false;
  b.description = std::move(description);
  return b;
}

RequestBody object_body(std::string description) {
  RequestBody b;
  b.kind = RequestBody::Kind::Object;
  b.description = std::move(description);
  return b;
}

RequestBody json_body(std::string description) {
  RequestBody b;
  b.kind = RequestBody::Kind::Json;
  b.description = std::move(description);
  return b;
}

RequestBody form_body(FormDecl form) {
  RequestBody b;
  b.kind = RequestBody::Kind::Form;
  b.form = std::move(form);
  return b;
}

// Leaves kind, schema and list at their defaults; without a schema the OpenAPI answer allows any
// JSON value.
Answer json_answer(std::string description) {
  Answer a;
  a.description = std::move(description);
  return a;
}

Answer json_answer(std::string description, NamedSchema schema) {
  Answer a = json_answer(std::move(description));
  a.schema = std::move(schema);
  return a;
}

// The list flag makes the document wrap the item's reference in an array schema.
Answer json_list_answer(std::string description, NamedSchema item) {
  Answer a = json_answer(std::move(description), std::move(item));
  a.list = true;
  return a;
}

Answer event_stream_answer(std::string description, std::vector<std::string> event_kinds) {
  Answer a;
  a.kind = Answer::Kind::EventStream;
  a.description = std::move(description);
  a.event_kinds = std::move(event_kinds);
  return a;
}

Answer file_answer(std::string description, std::vector<std::string> media_types) {
  Answer a;
  a.kind = Answer::Kind::File;
  a.description = std::move(description);
  a.media_types = std::move(media_types);
  return a;
}

}  // namespace tolvane
