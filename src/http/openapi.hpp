#pragma once
// The OpenAPI 3.1 description of the API, built from the router's own table:
// each route's pattern and method, its RouteDoc, and the declared request
// records. Nothing in it is written by hand.
#include "http/router.hpp"

#include <string>
#include <vector>

namespace tolvane {

struct ApiInfo {
  std::string title;
  std::string version;
  std::string description;
};

// The whole document. Throws std::logic_error when two routes give different
// schemas under one name, or a schema refers to a name nobody gave.
json::object openapi_document(const Router& router, const ApiInfo& info);

// JSON Schema of a declared record: member types, nullability, defaults and
// the required members.
json::object record_schema(const std::vector<FieldDecl>& fields);

// JSON Schema of a declared multipart form.
json::object form_schema(const FormDecl& form);

// The error bodies every route may answer: {"detail": text} and the 422 list.
NamedSchema error_schema();
NamedSchema validation_error_schema();

}  // namespace tolvane
