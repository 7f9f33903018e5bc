#pragma once
// Document checks: what in the rent roll, the T12 and the OM deserves a
// second look before the figures are trusted. Run once per answer; the
// scenarios and sensitivities never repeat them.
#include "underwrite/documents.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::uw {

// The severities a check may have, most severe first.
inline constexpr std::string_view CHECK_SEVERITIES[] = {"critical", "warning", "info"};

struct Check {
  std::string id;
  std::string severity;  // one of CHECK_SEVERITIES
  std::string message;
  std::vector<std::string> refs;  // unit numbers, T12 "line: month", or line names
};

// 12 x the sum of unit rents: the in-place rent of an occupied or
// month-to-month unit when it is above zero, else the market rent (a
// missing market rent adds nothing). nullopt without rent-roll units.
Opt rent_roll_gpr(const RentRollDoc& rr);

// `deal_units` is the deal record's unit count when it holds a number.
std::vector<Check> document_checks(const Documents& docs, const Date& as_of, Opt deal_units);

// "12.5%" and "$1,234,568" for messages.
std::string percent_text(double fraction);
std::string money_text(double amount);

}  // namespace tolvane::uw
