#pragma once
// The text form in which prompts print JSON values: text bare, numbers as
// Python prints them, True/False/None, and lists and objects with their
// nested text quoted and escaped (['Jan', 'Feb'], {'a': 2.5}).
#include "json/json.hpp"

#include <string>

namespace tolvane {

// Display form: top-level text is printed as it is.
std::string display_form(const json::value& v);
// Nested form: like display_form, but text is quoted and escaped.
std::string nested_form(const json::value& v);
// Python truthiness: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const json::value& v);

}  // namespace tolvane
