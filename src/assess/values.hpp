#pragma once
// Readers and number forms shared by the scorecard and the portfolio views.
// Records come from files the model and the analyst filled, so every reader
// tolerates an absent key and refuses (std::runtime_error) a value of the
// wrong kind rather than guessing at it.
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::assess_detail {

// Absent or null -> nullopt; a number (or a boolean, as 0/1) -> its value;
// anything else throws.
std::optional<double> opt_number(const json::object& o, std::string_view key);
double as_number(const json::value& v, std::string_view what);

// Absent -> the empty object; an object -> itself; anything else throws.
const json::object& object_or_empty(const json::object& o, std::string_view key);
// Absent -> the empty array; an array -> itself; anything else throws.
const json::array& array_or_empty(const json::object& o, std::string_view key);
const json::object& as_object(const json::value& v, std::string_view what);
const json::array& as_array(const json::value& v, std::string_view what);
// Absent or null -> `def`; a string -> itself; anything else throws.
std::string string_or(const json::object& o, std::string_view key, std::string_view def);

// The value under `key`, or null when absent.
json::value value_or_null(const json::object& o, std::string_view key);

// False for null, false, zero, "" and empty containers.
bool truthy(const json::value& v);

// "{:.1f}" and "{:,.0f}": correctly rounded from the double, exact halves to
// the even digit (printf does exactly that under the default rounding mode).
std::string fixed1(double d);
std::string thousands0(double d);
// A value's own text: integers in digits, reals in shortest round-trip form
// (5.0 stays 5.0), text unchanged.
std::string value_text(const json::value& v);

// Rounds to two decimals, correctly rounded from the double, halves to even.
double round2(double d);
// Nearest whole number, halves to the even neighbour; throws when the result
// does not fit a 64-bit integer (infinity, NaN, absurd magnitudes).
std::int64_t round_to_int(double d);

}  // namespace tolvane::assess_detail
