/*
 * Reads loosely typed JSON records and formats figures for the assessment code. The typed readers
 * return the value or throw std::runtime_error naming the field; the _or_empty and _or variants
 * give a default for an absent key, and string_or also gives it for null. The formatters build
 * fixed-point text with snprintf, add thousands separators, and spell null and booleans as "None",
 * "True" and "False".
 */
#include "assess/values.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tolvane::assess_detail {

double as_number(const json::value& v, std::string_view what) {
  // A boolean reads as 1 or 0; text, null, lists and objects throw.
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_bool()) return v.get_bool() ? 1.0 : 0.0;
  throw std::runtime_error(std::string(what) + " is not a number");
}

std::optional<double> opt_number(const json::object& o, std::string_view key) {
  const json::value* v = find_key(o, key);
  // Null is treated the same as an absent key.
  if (!v || v->is_null()) return std::nullopt;
  return as_number(*v, key);
}

const json::object& as_object(const json::value& v, std::string_view what) {
  if (!v.is_object()) throw std::runtime_error(std::string(what) + " is not an object");
  return v.get_object();
}

const json::array& as_array(const json::value& v, std::string_view what) {
  if (!v.is_array()) throw std::runtime_error(std::string(what) + " is not a list");
  return v.get_array();
}

const json::object& object_or_empty(const json::object& o, std::string_view key) {
  // A function-static empty object keeps the returned reference valid after the call; a key that
  // is present but null still throws.
  static const json::object empty;
  const json::value* v = find_key(o, key);
  if (!v) return empty;
  return as_object(*v, key);
}

const json::array& array_or_empty(const json::object& o, std::string_view key) {
  static const json::array empty;
  const json::value* v = find_key(o, key);
  if (!v) return empty;
  return as_array(*v, key);
}

std::string string_or(const json::object& o, std::string_view key, std::string_view def) {
  const json::value* v = find_key(o, key);
  if (!v || v->is_null()) return std::string(def);
  if (!v->is_string()) throw std::runtime_error(std::string(key) + " is not text");
  return std::string(v->get_string());
}

json::value value_or_null(const json::object& o, std::string_view key) {
  const json::value* v = find_key(o, key);
  return v ? *v : json::value(nullptr);
}

// Zero, empty text, empty lists and empty objects are false; every other value is true.
bool truthy(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return v.get_bool();
    case json::kind::int64: return v.get_int64() != 0;
    case json::kind::uint64: return v.get_uint64() != 0;
    case json::kind::double_: return v.get_double() != 0.0;
    case json::kind::string: return !v.get_string().empty();
    case json::kind::array: return !v.get_array().empty();
    case json::kind::object: return !v.get_object().empty();
  }
  return false;
}

namespace {
std::string printf_fixed(double d, int decimals) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The first call only measures the length; the buffer then gets room for the terminator, which
  // resize drops.
  int n = std::snprintf(nullptr, 0, "%.*f", decimals, d);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, d);
  out.resize(static_cast<size_t>(n));
  return out;
}
}  // namespace

std::string fixed1(double d) { return printf_fixed(d, 1); }

std::string thousands0(double d) {
  std::string digits = printf_fixed(d, 0);
  if (std::isnan(d) || std::isinf(d)) return digits;
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A comma goes before each digit that leaves a multiple of three after it; 1234567.6 prints as
    // "1234568" and becomes "1,234,568".
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return sign + out;
}

std::string value_text(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "None";
    case json::kind::bool_: return v.get_bool() ? "True" : "False";
    case json::kind::int64: return std::to_string(v.get_int64());
    case json::kind::uint64: return std::to_string(v.get_uint64());
    case json::kind::double_: return real_text(v.get_double());
    case json::kind::string: return std::string(v.get_string());
    default: return dump_answer(v);
  }
}

double round2(double d) {
  if (!std::isfinite(d)) return d;
  // Rounds by printing two decimals and reading them back, so the result follows printf's rounding
  // of the stored binary value.
  return std::strtod(printf_fixed(d, 2).c_str(), nullptr);
}

std::int64_t round_to_int(double d) {
  double r = std::nearbyint(d);  // default rounding mode: halves to even
  // The bound keeps the cast inside the int64 range.
  if (!std::isfinite(r) || r < -9.2e18 || r > 9.2e18)
    throw std::runtime_error("value cannot be rounded to a whole number");
  return static_cast<std::int64_t>(r);
}

}  // namespace tolvane::assess_detail
