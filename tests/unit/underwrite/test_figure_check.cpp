// The figure check of a stored analysis: a stated figure is listed only
// when it matches none of the engine's bases, and a sentence whose number
// could belong to something else is passed over.
#include "underwrite/figure_check.hpp"
#include "unit/underwrite/deal_fixture.hpp"

#include <gtest/gtest.h>

using namespace uwtest;
using tolvane::uw::Basis;
using tolvane::uw::FigureBases;

namespace {

FigureBases bases() {
  FigureBases b;
  b.noi = {{"t12", 349447}, {"year_1", 344221}, {"broker", 387500}, {"exit", 382127}};
  b.egi = {{"t12", 626165}, {"year_1", 635771}};
  b.cap_rate = {{"t12", 5.64}, {"year_1", 5.55}, {"broker", 6.25}, {"exit", 5.80}};
  b.occupancy = {{"rent_roll", 93.75}, {"year_1", 93.8}};
  b.price_per_unit = {{"year_1", 129167}};
  return b;
}

// "figure stated nearest_basis" of each finding, joined by "; ".
std::string findings(std::string_view text) {
  std::string out;
  for (const auto& f : tolvane::uw::figure_check(text, bases())) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", f.stated);
    out += (out.empty() ? "" : "; ") + f.figure + " " + buf + " " + f.nearest_basis;
  }
  return out;
}

}  // namespace

TEST(FigureCheck, StatedFiguresAgainstTheBases) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      // Matches within 1% for money, 0.05 points for rates.
      {"Trailing NOI is $349,447.", ""},
      {"NOI of roughly $348k.", ""},
      {"The broker's NOI is $387.5K.", ""},
      {"A cap rate of 5.60%.", ""},
      {"Occupancy stands at 93.75%.", ""},
      {"Price per unit is $129,167.", ""},
      // Misses are listed with the nearest basis.
      {"Trailing NOI is $412,000.", "noi 412000 broker"},
      {"Net operating income of $1.2M supports the price.", ""},  // names a price too: passed over
      {"Net operating income comes to $1.2M this year.", "noi 1.2e+06 broker"},
      {"The going-in cap rate is 6.10%.", "cap_rate 6.1 broker"},
      {"Occupancy is 91.5%.", "occupancy 91.5 rent_roll"},
      {"Effective gross income was $600,000.", "egi 600000 t12"},
      // Two numbers of the kind: never a guess.
      {"NOI rose from $300,000 to $349,447.", ""},
      {"Cap rates of 5.64% and 7.00%.", ""},
      // A threshold is not the figure.
      {"Occupancy is below 97%.", ""},
      {"Flag an NOI gap over $50,000.", ""},
      // Another quantity in the same unit may own the number.
      {"NOI covers expenses of $276,718.", ""},
      {"Occupancy holds while vacancy runs 6.2%.", ""},
      // A number of the other kind is not compared.
      {"NOI grew 4.5% on the year.", ""},
      // "cap" is a word of its own, not the start of capex or capital.
      {"Capex runs 12.0% of revenue.", ""},
      // Each sentence of a line on its own.
      {"NOI is $349,447. NOI will be $500,000 in year 3.", "noi 500000 broker"},
  };
  for (const auto& c : cases) EXPECT_EQ(findings(c.text), c.expected) << c.text;
}

TEST(FigureCheck, TableRowsAndSections) {
  const char* text =
      "Opening line with NOI of $10.\n"
      "## Key Metrics\n"
      "| Metric | Value |\n"
      "|---|---|\n"
      "| Net Operating Income | $349,447 |\n"
      "| Cap Rate | 7.25% |\n"
      "| Occupancy | 93.75% | 96.0% |\n"
      "STRESS TEST\n"
      "===========\n"
      "- Exit NOI of $382,000.\n"
      "- Going-in NOI of $250,000.\n";
  auto found = tolvane::uw::figure_check(text, bases());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].section, "General");
  EXPECT_EQ(found[0].sentence, "Opening line with NOI of $10.");
  EXPECT_EQ(found[1].section, "Key Metrics");
  EXPECT_EQ(found[1].sentence, "| Cap Rate | 7.25% |");
  EXPECT_EQ(found[1].unit, "%");
  EXPECT_EQ(found[1].nearest_basis, "broker");
  EXPECT_DOUBLE_EQ(found[1].nearest_value, 6.25);
  EXPECT_EQ(found[2].section, "Stress Test");
  EXPECT_EQ(found[2].sentence, "- Going-in NOI of $250,000.");
  EXPECT_EQ(found[2].unit, "$");
}

TEST(FigureCheck, StoredAnalysisThroughTheEngine) {
  // A T12 of 1,000 GPR and 300 expenses a month: T12 NOI 8,400 (no unit
  // count, so the T12 is the only basis).
  Deal d;
  d.deal_inputs = obj(R"({"purchase_price":100000})");
  json::object t12;
  t12["months"] = months();
  t12["income"] = json::object{{"gross_potential_rent", series(1000)}};
  t12["expenses"] = json::object{{"insurance", series(100)}, {"property_tax", series(150)},
                                 {"management_fee", series(50)}};
  t12["noi"] = series(700);
  d.parsed.push_back(parse_result("t12", t12, "t12.csv"));
  d.has_analysis = true;
  d.analysis = obj(R"({"full_text":"## Income\nThe T12 shows NOI of $8,400.\nWe forecast NOI of $9,500 next year."})");
  json::object r = d.run();
  EXPECT_EQ(dump_answer(at(r, "/figure_check")),
            R"([{"figure":"noi","section":"Income","sentence":"We forecast NOI of $9,500 next year.",)"
            R"("stated":9500.0,"unit":"$","nearest_basis":"t12","nearest_value":8400.0}])");
  // No stored analysis: nothing to check.
  d.has_analysis = false;
  EXPECT_EQ(dump_answer(at(d.run(), "/figure_check")), "[]");
}
