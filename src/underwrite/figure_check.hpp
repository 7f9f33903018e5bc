#pragma once
// Figure check of a stored analysis: the NOI, EGI, cap rate, occupancy and
// price per unit that its sentences state, held against every figure the
// engine has for them.
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::uw {

// What a stated figure is held against: money in dollars, rates in percent
// points (5.64 for 5.64%).
struct Basis {
  std::string name;  // "t12", "year_1", "broker", "exit", ...
  double value;
};

struct FigureBases {
  std::vector<Basis> noi, egi, cap_rate, occupancy, price_per_unit;
};

struct FigureFinding {
  std::string figure;    // "noi", "egi", "cap_rate", "occupancy", "price_per_unit"
  std::string section;   // the heading the sentence stands under ("General" before the first)
  std::string sentence;  // trimmed
  double stated;         // as written: dollars, or percent points
  std::string unit;      // "$" or "%"
  std::string nearest_basis;
  double nearest_value;
};

// Reads `full_text` sentence by sentence (a table row is one sentence).
// Where a sentence names a figure, names no other figure stated in the same
// unit, and holds exactly one number in that unit ($ for money, % for
// rates), the number is compared with each basis: a match is within 1% for
// money and 0.05 points for rates. Each sentence whose number matches no
// basis is listed. A figure without bases is not checked.
std::vector<FigureFinding> figure_check(std::string_view full_text, const FigureBases& bases);

}  // namespace tolvane::uw
