#include "http/validate.hpp"

#include <charconv>
#include <cmath>

namespace tolvane {

json::object validation_problem(const std::string& type, const json::array& loc, const std::string& msg,
                                const json::value& input) {
  return json::object{{"type", type}, {"loc", loc}, {"msg", msg}, {"input", input}};
}

namespace {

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
      if (v.is_int64() && (v.get_int64() == 0 || v.get_int64() == 1)) return json::value(v.get_int64() == 1);
      if (v.is_string()) {
        std::string s(v.get_string());
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (s == "true" || s == "1" || s == "yes" || s == "on" || s == "t" || s == "y") return json::value(true);
        if (s == "false" || s == "0" || s == "no" || s == "off" || s == "f" || s == "n") return json::value(false);
      }
      problem = "bool_type|Input should be a valid boolean";
      return std::nullopt;
    case FieldType::Real: {
      if (v.is_double()) return v;
      if (v.is_int64()) return json::value(static_cast<double>(v.get_int64()));
      if (v.is_uint64()) return json::value(static_cast<double>(v.get_uint64()));
      if (v.is_string()) {
        if (auto d = number_from_text(v.get_string())) return json::value(*d);
        problem = "float_parsing|Input should be a valid number, unable to parse string as a number";
        return std::nullopt;
      }
      problem = "float_type|Input should be a valid number";
      return std::nullopt;
    }
    case FieldType::Int: {
      if (v.is_int64() || v.is_uint64()) return v;
      if (v.is_double()) {
        double d = v.get_double();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
          return json::value(static_cast<std::int64_t>(d));
        problem = "int_from_float|Input should be a valid integer, got a number with a fractional part";
        return std::nullopt;
      }
      if (v.is_string()) {
        std::string_view s = v.get_string();
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        std::int64_t i;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
        if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) return json::value(i);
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

void add_problem(json::array& problems, const std::string& coded, json::array loc, const json::value& input) {
  auto bar = coded.find('|');
  problems.push_back(validation_problem(coded.substr(0, bar), loc, coded.substr(bar + 1), input));
}

}  // namespace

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

json::value parse_body(const Request& req) {
  if (!req.has_body) {
    json::array problems;
    problems.push_back(validation_problem("missing", json::array{"body"}, "Field required", nullptr));
    throw HttpError::with_detail(422, json::value(problems));
  }
  try {
    return parse_json(req.body);
  } catch (const std::exception& e) {
    json::array problems;
    problems.push_back(validation_problem("json_invalid", json::array{"body"},
                                          std::string("JSON decode error: ") + e.what(), json::object{}));
    throw HttpError::with_detail(422, json::value(problems));
  }
}

}  // namespace

json::object validate_body(const Request& req, const std::vector<FieldDecl>& fields) {
  return validate_value(parse_body(req), fields);
}

json::object require_object_body(const Request& req) {
  json::value v = parse_body(req);
  if (!v.is_object()) {
    json::array problems;
    problems.push_back(validation_problem("dict_type", json::array{"body"}, "Input should be a valid dictionary", v));
    throw HttpError::with_detail(422, json::value(problems));
  }
  return std::move(v.get_object());
}

}  // namespace tolvane
