#pragma once
// The engine's result written for a reader (the grounded analysis prompt):
// every figure in the firm's number forms, and a rent roll too long to quote
// unit by unit summarised as its unit mix.
#include "json/json.hpp"

#include <string>

namespace tolvane::uw {

// "5.51%": a fraction as a percentage with two decimals.
std::string rate_text(double fraction);
// "1.13x".
std::string multiple_text(double x);

// The engine's result (as `underwrite` returns it) as plain text: year 1 with
// its sources, the pro forma by year, price, caps and returns, debt, the
// scenarios, both sensitivity grids, the document checks, and what could not
// be computed. Money as $1,234,567, rates as 5.51%, multiples as 1.13x; a
// figure the engine could not compute reads "n/a".
std::string computed_figures_text(const json::object& result);

// One row per unit type, in the order each type first appears: unit_type,
// count, occupied (occupied and month-to-month, as the engine counts them),
// vacant, average_sqft, average_in_place_rent (over occupied units with a
// rent above zero) and average_market_rent, each average rounded to cents or
// null when no unit of the type gives a number.
json::array unit_mix(const json::array& units);

}  // namespace tolvane::uw
