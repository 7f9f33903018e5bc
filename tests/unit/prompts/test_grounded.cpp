/*
 * Covers the steps that turn parsed rent rolls and underwriting results into prompt text.
 * `uw::unit_mix` groups units by type with counts and rounded averages. `compact_parsed_documents`
 * drops raw data and replaces large unit lists with that mix. `uw::rate_text`, `uw::multiple_text`
 * and `uw::computed_figures_text` write figures as percentages, multiples, dollar amounts and
 * markdown tables.
 */
#include "prompts/analysis_prompt.hpp"
#include "underwrite/figures_text.hpp"

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

json::object obj(std::string_view text) { return parse_json(text).as_object(); }

// Returns the text from the first occurrence of heading to the end, or empty when the heading is
// absent, so a test can compare a whole closing section exactly.
std::string after(const std::string& text, const std::string& heading) {
  auto at = text.find(heading);
  return at == std::string::npos ? "" : text.substr(at);
}

}  // namespace

// For "1x1" the count is 3, because the vacant unit is counted too. The average sqft is
// (700+701)/2 = 700.5, since the null sqft is skipped. The in-place rent uses only the two
// occupied units, (1000+1001)/2 = 1000.5, so the vacant 900 is left out. The market rent is
// 1100.0, since "n/a" is skipped. "Occupied", "occupied" and "month-to-month" count as occupied,
// "vacant" and "Vacant - Ready" count as vacant, and "Model" counts as neither. The string element
// is ignored.
TEST(UnitMix, CountsAndAveragesByTypeAsTheEngineReadsStatuses) {
  json::array units = parse_json(R"([
    {"unit_type": "1x1", "status": "Occupied", "sqft": 700, "in_place_rent": 1000, "market_rent": 1100},
    {"unit_type": "2x2", "status": "vacant", "sqft": 1000, "in_place_rent": 0, "market_rent": 1500},
    {"unit_type": "1x1", "status": "month-to-month", "sqft": 701, "in_place_rent": 1001, "market_rent": 1100},
    {"unit_type": "1x1", "status": "Vacant - Ready", "sqft": null, "in_place_rent": 900, "market_rent": "n/a"},
    {"unit_type": null, "status": "Model", "sqft": 650},
    {"status": "occupied", "in_place_rent": 800},
    "not a unit"
  ])").as_array();
  json::array mix = uw::unit_mix(units);
  ASSERT_EQ(mix.size(), 3u);
  // Types in the order they first appear; a missing type groups with null.
  EXPECT_EQ(mix[0], parse_json(R"({"unit_type": "1x1", "count": 3, "occupied": 2, "vacant": 1,
      "average_sqft": 700.5, "average_in_place_rent": 1000.5, "average_market_rent": 1100.0})"));
  // A vacant unit's rent is no in-place rent: no occupied unit, no average.
  EXPECT_EQ(mix[1], parse_json(R"({"unit_type": "2x2", "count": 1, "occupied": 0, "vacant": 1,
      "average_sqft": 1000.0, "average_in_place_rent": null, "average_market_rent": 1500.0})"));
  // The unit with null type and the unit with no type form one group of 2. Only the occupied one
  // has a rent, giving 800.0, and with no market rent given the average is null.
  EXPECT_EQ(mix[2], parse_json(R"({"unit_type": null, "count": 2, "occupied": 1, "vacant": 0,
      "average_sqft": 650.0, "average_in_place_rent": 800.0, "average_market_rent": null})"));
}

// For in-place rent, (1000+1000+1001)/3 = 1000.333… rounds to 1000.33. For market rent,
// (1000+1000+1000.005)/3 = 1000.00166… rounds to 1000.0.
TEST(UnitMix, AveragesRoundToCents) {
  json::array units = parse_json(R"([
    {"unit_type": "A", "status": "occupied", "in_place_rent": 1000, "market_rent": 1000},
    {"unit_type": "A", "status": "occupied", "in_place_rent": 1000, "market_rent": 1000},
    {"unit_type": "A", "status": "occupied", "in_place_rent": 1001, "market_rent": 1000.005}
  ])").as_array();
  json::array mix = uw::unit_mix(units);
  EXPECT_EQ(mix[0].as_object().at("average_in_place_rent").as_double(), 1000.33);
  EXPECT_EQ(mix[0].as_object().at("average_market_rent").as_double(), 1000.0);
}

TEST(CompactDocuments, DropsRawAndSummarisesOnlyRollsAboveTheLimit) {
  // Builds a rent-roll record with n identical occupied 1x1 units, so its unit mix has a single
  // row whose count is n.
  auto roll = [](std::size_t n) {
    json::array units;
    for (std::size_t i = 0; i < n; ++i)
      units.push_back(json::object{{"unit_number", std::to_string(i)}, {"unit_type", "1x1"}, {"status", "occupied"},
                                   {"in_place_rent", 1000}});
    return json::object{{"doc_type", "rent_roll"},
                        {"parsed", json::object{{"units", units}, {"summary", json::object{{"total_units", n}}}}},
                        {"source_refs", json::object{}},
                        {"raw", json::object{{"file_type", "csv"}, {"rows", json::array{}}}},
                        {"tokens", json::object{{"input", 0}, {"output", 0}}},
                        {"filename", "rr.csv"}};
  };
  // This covers one roll exactly at the limit, one just above it, and a non-object record, which
  // must pass through unchanged.
  json::array parsed{roll(UNIT_MIX_ABOVE), roll(UNIT_MIX_ABOVE + 1), json::string("odd")};
  json::array out = compact_parsed_documents(parsed);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    const json::object& rec = out[i].as_object();
    EXPECT_EQ(rec.if_contains("raw"), nullptr);
    std::vector<std::string> keys;
    for (const auto& kv : rec) keys.emplace_back(kv.key());
    // Removing "raw" leaves the other keys in their original order.
    EXPECT_EQ(keys, (std::vector<std::string>{"doc_type", "parsed", "source_refs", "tokens", "filename"}));
  }
  // At the limit the units stay whole.
  EXPECT_EQ(out[0].as_object().at("parsed").as_object().at("units").as_array().size(), UNIT_MIX_ABOVE);
  // Above it, unit_mix and units_omitted take the units' place; the summary stays.
  const json::object& big = out[1].as_object().at("parsed").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : big) keys.emplace_back(kv.key());
  // unit_mix and units_omitted take the position that units held, ahead of summary.
  EXPECT_EQ(keys, (std::vector<std::string>{"unit_mix", "units_omitted", "summary"}));
  // units_omitted is the full number of units removed, and the mix still counts all of them.
  EXPECT_EQ(big.at("units_omitted").to_number<std::size_t>(), UNIT_MIX_ABOVE + 1);
  EXPECT_EQ(big.at("unit_mix").as_array()[0].as_object().at("count").to_number<std::size_t>(), UNIT_MIX_ABOVE + 1);
  EXPECT_EQ(out[2], json::value("odd"));
  // The input is left as it was.
  EXPECT_NE(parsed[1].as_object().if_contains("raw"), nullptr);
}

// rate_text multiplies by 100 and keeps two decimals: 0.0551478 gives 5.51%. multiple_text keeps
// two decimals of the raw value: 0.0551478 gives 0.06x and 1.1261 gives 1.13x.
TEST(FiguresText, NumberForms) {
  struct Case {
    double x;
    const char* rate;
    const char* multiple;
  } cases[] = {{0.0551478, "5.51%", "0.06x"}, {-0.0891704, "-8.92%", "-0.09x"}, {1.1261, "112.61%", "1.13x"}};
  for (const auto& c : cases) {
    EXPECT_EQ(uw::rate_text(c.x), c.rate);
    EXPECT_EQ(uw::multiple_text(c.x), c.multiple);
  }
}

// Year-one figures appear as "- Label: value (source)", with the label taken from the key and null
// shown as n/a. Money is rounded to whole dollars with commas, so 100000.4 gives $100,000 and
// 102500.6 gives $102,501, and a negative amount puts its sign before the dollar sign. A DSCR of
// 1.255 gives 1.25x. Three cash flows give "(years 0-2)". In the grid, the zero-offset row is
// marked "(base)" and a null cell shows as n/a. The "Not computed" list ends the text.
TEST(FiguresText, WritesEachFigureInItsFormAndNullsAsNotAvailable) {
  json::object result = obj(R"({
    "year_1": {"units": {"value": 12, "source": "rent roll: 12 units"},
               "vacancy_rate": {"value": 0.05, "source": "mode"},
               "noi": {"value": null, "source": "no T12"}},
    "pro_forma": {"years": [1, 2], "rows": [
      {"key": "noi", "label": "Net operating income", "values": [100000.4, 102500.6]},
      {"key": "dscr", "label": "DSCR", "values": [1.255, null]}]},
    "returns": {"purchase_price": null, "going_in_cap_rate": 0.0555, "levered_irr": -0.0123,
                "levered_cash_flows": [-250000, 1000.5, 300000]},
    "debt": {"loan_to_value": 0.65, "amortization_years": 30, "min_dscr": 1.126, "cash_on_cash_year_1": 0.0169},
    "scenarios": [{"name": "base", "label": "Base", "rent_growth": 0.025, "levered_irr": 0.055, "min_dscr": 1.1}],
    "sensitivities": {"grid": {"metric": "levered_irr",
       "rows": {"name": "exit_cap_offset_bps", "values": [-25, 0], "exit_cap_rates": [0.055, 0.058]},
       "columns": {"name": "rent_growth", "labels": ["bear", "base"], "values": [0.0, 0.025]},
       "cells": [[0.01, 0.02], [null, 0.03]]}},
    "checks": [],
    "missing": [{"item": "purchase_price", "message": "No purchase price: the deal has no asking price."}],
    "warnings": []
  })");
  std::string text = uw::computed_figures_text(result);
  EXPECT_EQ(text.rfind("COMPUTED FIGURES\n", 0), 0u);
  EXPECT_NE(text.find("- Units: 12 (rent roll: 12 units)"), std::string::npos);
  EXPECT_NE(text.find("- Vacancy rate: 5.00% (mode)"), std::string::npos);
  EXPECT_NE(text.find("- NOI: n/a (no T12)"), std::string::npos);
  EXPECT_NE(text.find("| Line | Year 1 | Year 2 |\n|---|---|---|\n| Net operating income | $100,000 | $102,501 |\n"
                      "| DSCR | 1.25x | n/a |\n"),
            std::string::npos);
  EXPECT_NE(text.find("- Purchase price: n/a\n- Going-in cap rate: 5.55%\n- Levered IRR: -1.23%\n"
                      "- Levered cash flows: -$250,000, $1,000, $300,000 (years 0-2)\n"),
            std::string::npos);
  EXPECT_NE(text.find("- Loan to value: 65.00%\n- Amortization years: 30\n- Min DSCR: 1.13x\n"
                      "- Cash on cash year 1: 1.69%\n"),
            std::string::npos);
  EXPECT_NE(text.find("| Scenario | Rent growth | Levered IRR | Min DSCR |\n|---|---|---|---|\n"
                      "| Base | 2.50% | 5.50% | 1.10x |\n"),
            std::string::npos);
  EXPECT_NE(text.find("| Exit cap offset (bps) \\ Rent growth | Bear 0.00% | Base 2.50% |\n|---|---|---|\n"
                      "| 5.50% (-25 bps) | 1.00% | 2.00% |\n| 5.80% (0 bps) (base) | n/a | 3.00% |\n"),
            std::string::npos);
  EXPECT_NE(text.find("Document checks (most severe first):\n- None raised.\n"), std::string::npos);
  EXPECT_EQ(after(text, "\nNot computed"), "\nNot computed (missing inputs):\n- No purchase price: the deal has no asking price.");
}

// Checks are sorted critical, then warning, then info, and an unrecognised severity goes last.
// Refs are listed up to twelve, so fourteen refs show twelve and "and 2 more". An empty or missing
// refs list adds no suffix.
TEST(FiguresText, ChecksGoMostSevereFirstAndLongRefListsAreCounted) {
  json::object result = obj(R"({"checks": [
    {"id": "a", "severity": "info", "message": "Info one.", "refs": []},
    {"id": "b", "severity": "warning", "message": "Warn one.", "refs": ["r1", "r2"]},
    {"id": "c", "severity": "critical", "message": "Critical one.",
     "refs": ["u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9", "u10", "u11", "u12", "u13", "u14"]},
    {"id": "d", "severity": "odd", "message": "Odd one."}]})");
  std::string text = after(uw::computed_figures_text(result), "Document checks");
  EXPECT_EQ(text,
            "Document checks (most severe first):\n"
            "- [critical] Critical one. (refs: u1, u2, u3, u4, u5, u6, u7, u8, u9, u10, u11, u12 and 2 more)\n"
            "- [warning] Warn one. (refs: r1, r2)\n"
            "- [info] Info one.\n"
            "- [odd] Odd one.");
}

// An empty result still carries the instruction not to recompute and "None raised." under the
// checks heading. The pro forma section is left out entirely.
TEST(FiguresText, AnEmptyResultStillSaysWhatItIs) {
  std::string text = uw::computed_figures_text(json::object{});
  EXPECT_NE(text.find("do not recompute them"), std::string::npos);
  EXPECT_NE(text.find("- None raised."), std::string::npos);
  EXPECT_EQ(text.find("Pro forma"), std::string::npos);
}
