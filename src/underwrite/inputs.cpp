/*
 * Checks underwriting inputs and supplies their built-in defaults. check_inputs reports each
 * unknown name, skips null values and asks problem_of for the first broken rule of every other
 * value. stored_input_fault runs the same rules on one stored value with no hold period and keeps
 * only the message. The rules run in a fixed order, so a value that breaks several reports only
 * the earliest.
 */
#include "underwrite/inputs.hpp"

#include <cmath>
#include <cstdio>

namespace tolvane::uw {

namespace {

// %g keeps at most six significant digits and drops trailing zeros, so a hold of 5 reads "5" and
// one of 7.5 reads "7.5".
std::string number_text(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", d);
  return buf;
}

// The first problem of one named, non-null value; nullopt when it is fine.
std::optional<InputProblem> problem_of(std::string_view name, const json::value& v,
                                       std::optional<double> hold_years) {
  auto problem = [&](const char* type, std::string msg) {
    return InputProblem{std::string(name), type, std::move(msg), v};
  };
  std::optional<double> x = get_number(v);
  if (!x) return problem("float_type", "Input should be a valid number");
  if (!std::isfinite(*x)) return problem("finite_number", "Input should be a finite number");
  if (*x < 0) return problem("greater_than_equal", "Input should be greater than or equal to 0");
  bool whole = *x == std::floor(*x);
  if (name == "loan_to_value" && *x > 0.95)
    return problem("less_than_equal", "Input should be less than or equal to 0.95");
  if (name == "amortization_years") {
    // Tested ahead of the range checks, so 0.5 amortization years is reported as a fraction, not
    // as below 1.
    if (!whole) return problem("int_from_float", "Input should be a valid integer, got a number with a fractional part");
    if (*x < 1) return problem("greater_than_equal", "Input should be greater than or equal to 1");
    if (*x > 40) return problem("less_than_equal", "Input should be less than or equal to 40");
  }
  if (name == "interest_only_years") {
    if (!whole) return problem("int_from_float", "Input should be a valid integer, got a number with a fractional part");
    // Skipped when the hold is unknown; stored_input_fault always passes none.
    if (hold_years && *x > *hold_years)
      return problem("less_than_equal", "Input should be less than or equal to the hold period of " +
                                            number_text(*hold_years) + " years");
  }
  return std::nullopt;
}

}  // namespace

bool is_input_name(std::string_view name) {
  for (const char* n : INPUT_NAMES)
    if (name == n) return true;
  return false;
}

json::value builtin_input(std::string_view name) {
  if (name == "loan_to_value") return 0.65;
  if (name == "interest_rate") return 0.065;
  if (name == "amortization_years") return 30;
  if (name == "interest_only_years") return 0;
  if (name == "loan_fee_pct") return 0.01;
  // Any unmatched name, unknown ones included, also gets null.
  return nullptr;  // purchase_price: the asking price stands in
}

std::vector<InputProblem> check_inputs(const json::object& inputs, std::optional<double> hold_years) {
  std::vector<InputProblem> out;
  for (const auto& [k, v] : inputs) {
    std::string_view name(k);
    // Tested before the null skip, so an unknown name is reported even when its value is null.
    if (!is_input_name(name)) {
      out.push_back(InputProblem{std::string(name), "extra_forbidden", "Extra inputs are not permitted", v});
      continue;
    }
    if (v.is_null()) continue;
    if (auto p = problem_of(name, v, hold_years)) out.push_back(std::move(*p));
  }
  return out;
}

std::optional<std::string> stored_input_fault(std::string_view name, const json::value& v) {
  if (auto p = problem_of(name, v, std::nullopt)) return p->msg;
  return std::nullopt;
}

}  // namespace tolvane::uw
