#pragma once
// The underwriting inputs: purchase price and debt terms. The deal's value
// wins over the firm's, the firm's over the built-in default.
#include "json/json.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::uw {

inline constexpr std::array<const char*, 6> INPUT_NAMES = {
    "purchase_price", "loan_to_value", "interest_rate", "amortization_years", "interest_only_years", "loan_fee_pct"};

bool is_input_name(std::string_view name);

// The built-in default of an input: null for purchase_price (the asking
// price stands in), 0.65, 0.065, 30, 0, 0.01.
json::value builtin_input(std::string_view name);

struct InputProblem {
  std::string name;  // the input's name; "" for the `inputs` member itself
  std::string type;  // the problem kind, in the validation layer's vocabulary
  std::string msg;
  json::value input;
};

// Every problem of an `inputs` map: an unknown name (even with null), a
// value that is not a finite number (text, boolean, list, object), a
// negative value, a loan_to_value over 0.95, amortization_years outside
// 1-40 or not whole, interest_only_years not whole or longer than
// `hold_years` (when that is known). null passes: it removes a value.
std::vector<InputProblem> check_inputs(const json::object& inputs, std::optional<double> hold_years);

// Why a stored value cannot be used (files edited by hand), or nullopt.
// The hold plays no part here: the engine copes with any interest-only span.
std::optional<std::string> stored_input_fault(std::string_view name, const json::value& v);

}  // namespace tolvane::uw
