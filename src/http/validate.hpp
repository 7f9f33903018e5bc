#pragma once
// Declared request records: a JSON body or form is checked against its
// fields before the handler runs; every problem is listed in a 422 answer.
#include "http/http.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

enum class FieldType { String, Real, Int, Bool, Object, List, Any };

struct FieldDecl {
  std::string name;
  FieldType type;
  bool required = false;
  bool nullable = false;
  json::value def = nullptr;  // used when the field is absent and not required
  FieldType item_type = FieldType::Any;  // element type for lists
};

// A yes/no word as a boolean field takes it: true/1/yes/on/t/y and
// false/0/no/off/f/n in any case; nullopt for anything else.
std::optional<bool> bool_from_text(std::string_view text);

// Parses req.body as JSON and checks it against `fields`. Returns an object
// holding exactly the declared fields, in declared order, converted to
// their types (a whole number declared real becomes a real). Throws
// HttpError 422 with the list of problems.
json::object validate_body(const Request& req, const std::vector<FieldDecl>& fields);

// Same check for an already parsed value (used by validate_body).
json::object validate_value(const json::value& v, const std::vector<FieldDecl>& fields);

// Parses the request's body as JSON: 422 `missing` without a body,
// `json_invalid` when it is not JSON, `finite_number` for each number too
// large for a double.
json::value parse_json_body(const Request& req);

// A JSON body that must be an object of any shape (free-form endpoints).
json::object require_object_body(const Request& req);

// One problem entry of a 422 answer.
json::object validation_problem(const std::string& type, const json::array& loc, const std::string& msg,
                                const json::value& input);

}  // namespace tolvane
