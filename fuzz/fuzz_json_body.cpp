// Request bodies are validated against declared records before a handler runs.
#include "http/validate.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  // Declared static so the field list is built once and shared by every input.
  static const std::vector<FieldDecl> fields = {
      {"property_name", FieldType::String, false, false, ""},
      {"asking_price", FieldType::Real, false, true, nullptr},
      {"units", FieldType::Int, false, true, nullptr},
      {"stage", FieldType::String, true},
      {"flag", FieldType::Bool, false, false, false},
      {"sections", FieldType::List, false, false, json::array(), FieldType::String},
      {"explanations", FieldType::Object, false, false, json::object()},
  };
  Request req;
  req.body.assign(reinterpret_cast<const char*>(data), size);
  // An empty input is sent as a request with no body, so that case is exercised too.
  req.has_body = size > 0;
  try {
    json::object out = validate_body(req, fields);
    (void)dump_answer(out);
  } catch (const HttpError& e) {
    // Any HttpError other than 422 traps, so every refused body must come back as 422, and its
    // detail must also serialize.
    if (e.status != 422) __builtin_trap();
    (void)dump_event(e.detail);
  }
  return 0;
}
