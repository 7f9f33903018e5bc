/*
 * Checks JSON request bodies against declared fields and reports problems as a 422 whose detail
 * lists {type, loc, msg, input} entries. parse_json_body refuses a missing body, text that is not
 * JSON and any number that reads as non-finite. validate_value then walks the declared fields in
 * order, filling defaults and converting each value to its declared type. It gathers every problem
 * instead of stopping at the first. Problem kinds travel as "type|message" texts that add_problem
 * splits.
 */
#include "http/validate.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace tolvane {

json::object validation_problem(const std::string& type, const json::array& loc, const std::string& msg,
                                const json::value& input) {
  return json::object{{"type", type}, {"loc", loc}, {"msg", msg}, {"input", input}};
}

namespace {

// Trims spaces, tabs and newlines and one leading '+', then needs from_chars to take all the rest:
// " 1.5\n" gives 1.5, while "1.5x" and "" give nullopt. "inf" parses to an infinity, but a text
// past the double range gives nullopt, since from_chars reports it out of range.
std::optional<double> number_from_text(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double d;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return d;
}

// Whole numbers beyond 2^53 cannot all be told apart once read as a
// double, which every later reader does.
constexpr double MAX_EXACT_WHOLE = 9007199254740992.0;
constexpr std::int64_t MAX_EXACT_INT = std::int64_t{1} << 53;

// Inclusive: ±2^53 itself passes, 2^53 + 1 does not.
bool exact_whole(std::int64_t i) { return i >= -MAX_EXACT_INT && i <= MAX_EXACT_INT; }

const char* const NOT_FINITE = "finite_number|Input should be a finite number";

// Converts `v` to the declared type; nullopt when no conversion fits.
std::optional<json::value> convert(const json::value& v, FieldType t, std::string& problem) {
  switch (t) {
    case FieldType::Any:
      return v;
    case FieldType::String:
      if (v.is_string()) return v;
      problem = "string_type|Input should be a valid string";
      return std::nullopt;
    case FieldType::Bool:
      if (v.is_bool()) return v;
      // Of the integers, only 0 and 1 count as booleans; 2 fails with bool_type.
      if (v.is_int64() && (v.get_int64() == 0 || v.get_int64() == 1)) return json::value(v.get_int64() == 1);
      if (v.is_string())
        if (auto b = bool_from_text(v.get_string())) return json::value(*b);
      problem = "bool_type|Input should be a valid boolean";
      return std::nullopt;
    case FieldType::Real: {
      if (v.is_double()) return v;
      if (v.is_int64()) return json::value(static_cast<double>(v.get_int64()));
      if (v.is_uint64()) return json::value(static_cast<double>(v.get_uint64()));
      if (v.is_string()) {
        if (auto d = number_from_text(v.get_string())) {
          if (std::isfinite(*d)) return json::value(*d);
          problem = NOT_FINITE;
          return std::nullopt;
        }
        problem = "float_parsing|Input should be a valid number, unable to parse string as a number";
        return std::nullopt;
      }
      problem = "float_type|Input should be a valid number";
      return std::nullopt;
    }
    case FieldType::Int: {
      // Integers within ±2^53 pass unchanged. A larger int64, or any uint64, is refused as not
      // finite rather than as the wrong type.
      if (v.is_int64() && exact_whole(v.get_int64())) return v;
      if (v.is_int64() || v.is_uint64()) {
        problem = NOT_FINITE;
        return std::nullopt;
      }
      if (v.is_double()) {
        double d = v.get_double();
        // A whole double past 2^53 is refused as not finite. A whole one within range becomes an
        // integer, so 3.0 gives 3, while 2.5 gives int_from_float.
        if (!std::isfinite(d) || (d == std::floor(d) && std::fabs(d) > MAX_EXACT_WHOLE)) {
          problem = NOT_FINITE;
          return std::nullopt;
        }
        if (d == std::floor(d)) return json::value(static_cast<std::int64_t>(d));
        problem = "int_from_float|Input should be a valid integer, got a number with a fractional part";
        return std::nullopt;
      }
      if (v.is_string()) {
        // Only spaces are trimmed here, and exponents are not read. "1e3" gives int_parsing;
        // "99999999999999999999" overflows int64 and "9007199254740993" passes 2^53, so both give
        // finite_number.
        std::string_view s = v.get_string();
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        std::int64_t i;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
        if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) {
          if (exact_whole(i)) return json::value(i);
          problem = NOT_FINITE;
          return std::nullopt;
        }
        if (ec == std::errc::result_out_of_range) {
          problem = NOT_FINITE;
          return std::nullopt;
        }
        problem = "int_parsing|Input should be a valid integer, unable to parse string as an integer";
        return std::nullopt;
      }
      problem = "int_type|Input should be a valid integer";
      return std::nullopt;
    }
    case FieldType::Object:
      if (v.is_object()) return v;
      problem = "dict_type|Input should be a valid dictionary";
      return std::nullopt;
    case FieldType::List:
      if (v.is_array()) return v;
      problem = "list_type|Input should be a valid list";
      return std::nullopt;
  }
  return std::nullopt;
}

// A number refused as not finite is echoed as text: its own value may have
// no JSON form.
json::value number_as_sent(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64: return json::string(std::to_string(v.get_int64()));
    case json::kind::uint64: return json::string(std::to_string(v.get_uint64()));
    case json::kind::double_: return json::string(real_text(v.get_double()));
    default: return v;
  }
}

// The text before the first '|' is the type and the rest is the message; with no '|', npos + 1
// wraps to 0 and the whole text serves as both. Only finite_number problems echo the input through
// number_as_sent.
void add_problem(json::array& problems, const std::string& coded, json::array loc, const json::value& input) {
  auto bar = coded.find('|');
  std::string type = coded.substr(0, bar);
  problems.push_back(validation_problem(type, loc, coded.substr(bar + 1),
                                        type == "finite_number" ? number_as_sent(input) : input));
}

// Only doubles can be non-finite; arrays and objects are searched to any depth.
bool has_non_finite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_: return !std::isfinite(v.get_double());
    case json::kind::array:
      for (const auto& e : v.get_array())
        if (has_non_finite(e)) return true;
      return false;
    case json::kind::object:
      for (const auto& kv : v.get_object())
        if (has_non_finite(kv.value())) return true;
      return false;
    default: return false;
  }
}

}  // namespace

// A body that is not an object is thrown at once. Otherwise every declared field is checked and
// all problems go out together in one 422. Only declared fields are written to the result, so
// extra keys are dropped.
json::object validate_value(const json::value& v, const std::vector<FieldDecl>& fields) {
  json::array problems;
  json::object out;
  if (!v.is_object()) {
    add_problem(problems, "model_attributes_type|Input should be a valid dictionary or object to extract fields from",
                json::array{"body"}, v);
    throw HttpError::with_detail(422, json::value(problems));
  }
  const auto& obj = v.get_object();
  for (const auto& f : fields) {
    const json::value* got = find_key(obj, f.name);
    if (!got) {
      // A missing required field echoes the whole body object as its input; an optional one takes
      // its declared default.
      if (f.required) {
        add_problem(problems, "missing|Field required", json::array{"body", json::string(f.name)}, v);
      } else {
        out[f.name] = f.def;
      }
      continue;
    }
    if (got->is_null()) {
      if (f.nullable) {
        out[f.name] = nullptr;
      } else {
        // convert runs here only for its problem text. A null fails each typed conversion with
        // that type's own problem, such as string_type. Any accepts it and leaves the text empty,
        // which gives type_error.
        std::string problem;
        convert(*got, f.type, problem);
        add_problem(problems, problem.empty() ? "type_error|Input should not be null" : problem,
                    json::array{"body", json::string(f.name)}, *got);
      }
      continue;
    }
    std::string problem;
    auto conv = convert(*got, f.type, problem);
    if (!conv) {
      add_problem(problems, problem, json::array{"body", json::string(f.name)}, *got);
      continue;
    }
    // Each item is converted on its own, with its index in loc, such as ["body", "ids", 2].
    // Failing items add problems but the walk goes on, so all of them are reported.
    if (f.type == FieldType::List && f.item_type != FieldType::Any) {
      json::array items;
      std::int64_t idx = 0;
      for (const auto& e : conv->get_array()) {
        std::string p2;
        auto ce = convert(e, f.item_type, p2);
        if (!ce) add_problem(problems, p2, json::array{"body", json::string(f.name), idx}, e);
        else items.push_back(*ce);
        ++idx;
      }
      out[f.name] = std::move(items);
      continue;
    }
    out[f.name] = std::move(*conv);
  }
  if (!problems.empty()) throw HttpError::with_detail(422, json::value(problems));
  return out;
}

namespace {

json::value parse_body_text(std::string_view body) {
  json::value v;
  try {
    v = parse_json(body);
  } catch (const std::exception& e) {
    json::array problems;
    // The parser's own message is kept; the input is an empty object, since there is no parsed
    // value to echo.
    problems.push_back(validation_problem("json_invalid", json::array{"body"},
                                          std::string("JSON decode error: ") + e.what(), json::object{}));
    throw HttpError::with_detail(422, json::value(problems));
  }
  // A literal too large for a double reads as an infinity, which nothing
  // downstream can store or answer: refused here, once for every body.
  if (has_non_finite(v)) {
    json::array problems;
    // One problem for each literal that non_finite_literals reports, its loc prefixed with "body"
    // and its input given as text.
    for (auto& lit : non_finite_literals(body)) {
      json::array loc{"body"};
      for (auto& part : lit.loc) loc.push_back(std::move(part));
      problems.push_back(validation_problem("finite_number", loc, "Input should be a finite number",
                                            json::string(lit.literal)));
    }
    // When none are reported, one entry at ["body"] still goes out, so the 422 never carries an
    // empty list.
    if (problems.empty())
      problems.push_back(validation_problem("finite_number", json::array{"body"}, "Input should be a finite number",
                                            json::string("")));
    throw HttpError::with_detail(422, json::value(problems));
  }
  return v;
}

}  // namespace

json::value parse_json_body(const Request& req) {
  // The server sets has_body when the body is non-empty or chunked. So an empty, unchunked body
  // reads as a missing field with null as its input.
  if (!req.has_body) {
    json::array problems;
    problems.push_back(validation_problem("missing", json::array{"body"}, "Field required", nullptr));
    throw HttpError::with_detail(422, json::value(problems));
  }
  return parse_body_text(req.body);
}

// Case-insensitive and untrimmed: "YES" and "t" give true, "Off" gives false, and " true" and ""
// give nullopt.
std::optional<bool> bool_from_text(std::string_view text) {
  std::string s(text);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "true" || s == "1" || s == "yes" || s == "on" || s == "t" || s == "y") return true;
  if (s == "false" || s == "0" || s == "no" || s == "off" || s == "f" || s == "n") return false;
  return std::nullopt;
}

// The body must be present, valid JSON, free of non-finite numbers and an object, or a 422 is
// thrown before any field is read.
json::object validate_body(const Request& req, const std::vector<FieldDecl>& fields) {
  return validate_value(parse_json_body(req), fields);
}

// A non-object is reported as dict_type with the parsed value as input. An object is returned
// whole, with no field checks.
json::object require_object_body(const Request& req) {
  json::value v = parse_json_body(req);
  if (!v.is_object()) {
    json::array problems;
    problems.push_back(validation_problem("dict_type", json::array{"body"}, "Input should be a valid dictionary", v));
    throw HttpError::with_detail(422, json::value(problems));
  }
  return std::move(v.get_object());
}

}  // namespace tolvane
