/*
 * Tests how assumptions are layered for a deal: a mode's defaults, then firm overrides, then deal
 * overrides. For each key, get_effective yields a record with the chosen value, its source, the
 * mode default and the firm default. get_flat keeps only the values. deal_effective_assumptions
 * picks the mode from the deal itself. apply_assumption_overrides merges a patch body into the
 * deal's stored deal_assumptions map.
 */
#include "modes/assumptions.hpp"

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

// Parses JSON text and takes it as an object; each test input here is written as an object
// literal.
json::object obj(const char* text) { return parse_json(text).as_object(); }

}  // namespace

TEST(Effective, NoOverridesGivesModeDefaultsInOrder) {
  // With both override maps empty every key comes from the mode, so firm_default equals
  // mode_default.
  json::object eff = get_effective(get_multifamily_mode(), {}, {});
  const char* keys[] = {"vacancy_rate", "vacancy_stress", "management_fee_pct", "reserves_per_unit",
                        "expense_ratio_low", "expense_ratio_high", "hold_period_years",
                        "exit_cap_spread_bps", "annual_rent_growth", "annual_rent_growth_bear",
                        "annual_rent_growth_bull", "annual_expense_growth", "acquisition_cost_pct",
                        "disposition_cost_pct"};
  // A hard assert, so the indexed loop below cannot read past the end of keys.
  ASSERT_EQ(eff.size(), std::size(keys));
  std::size_t i = 0;
  // Iteration follows insertion order, so this pins the result to the mode's own key order.
  for (const auto& [k, v] : eff) EXPECT_EQ(k, keys[i++]);
  EXPECT_EQ(dump_answer(eff.at("reserves_per_unit")),
            R"({"value":300,"source":"mode","mode_default":300,"firm_default":300})");
  // The default 0.0 is dumped as 0.0, not 0, so a double stays a double through the layering.
  EXPECT_EQ(dump_answer(eff.at("annual_rent_growth_bear")),
            R"({"value":0.0,"source":"mode","mode_default":0.0,"firm_default":0.0})");
}

TEST(Effective, LayeringTable) {
  struct Case {
    const char* firm;
    const char* deal;
    const char* key;
    const char* expected;
  } cases[] = {
      {R"({"vacancy_rate":0.07})", "{}", "vacancy_rate",
       R"({"value":0.07,"source":"firm","mode_default":0.05,"firm_default":0.07})"},
      {R"({"annual_rent_growth":0.03})", R"({"annual_rent_growth":0})", "annual_rent_growth",
       R"({"value":0,"source":"deal","mode_default":0.025,"firm_default":0.03})"},
      // A null deal override falls back to the firm, a null firm one to the mode.
      {R"({"vacancy_rate":0.07})", R"({"vacancy_rate":null})", "vacancy_rate",
       R"({"value":0.07,"source":"firm","mode_default":0.05,"firm_default":0.07})"},
      {R"({"vacancy_rate":null})", R"({"vacancy_rate":null})", "vacancy_rate",
       R"({"value":0.05,"source":"mode","mode_default":0.05,"firm_default":0.05})"},
      // Any non-null value overrides, whatever its kind.
      {R"({"hold_period_years":false})", "{}", "hold_period_years",
       R"({"value":false,"source":"firm","mode_default":5,"firm_default":false})"},
      {"{}", R"({"hold_period_years":"seven"})", "hold_period_years",
       R"({"value":"seven","source":"deal","mode_default":5,"firm_default":5})"},
  };
  for (const auto& c : cases) {
    // Deal beats firm, and firm beats mode. A null at either level counts as absent: for
    // vacancy_rate, firm 0.07 and deal null give value 0.07 from the firm, and firm_default falls
    // back to the mode's value when the firm has none.
    json::object eff = get_effective(get_multifamily_mode(), obj(c.firm), obj(c.deal));
    // Streaming both inputs into the failure message identifies which case failed.
    EXPECT_EQ(dump_answer(eff.at(c.key)), c.expected) << c.firm << " " << c.deal;
  }
}

TEST(Effective, UnknownKeysIgnoredAndFlatValues) {
  json::object firm = obj(R"({"zzz":1,"vacancy_rate":0.06})");
  json::object deal = obj(R"({"disposition_cost_pct":0.02,"made_up":2})");
  // Keys not among the mode's defaults ("zzz", "made_up") are dropped, so the flat map has exactly
  // the 14 multifamily keys.
  json::object flat = get_flat(get_multifamily_mode(), firm, deal);
  EXPECT_EQ(flat.size(), 14u);
  EXPECT_EQ(flat.if_contains("zzz"), nullptr);
  EXPECT_EQ(flat.if_contains("made_up"), nullptr);
  // The flat map holds bare values, not records, so each one dumps as a plain number.
  EXPECT_EQ(dump_answer(flat.at("vacancy_rate")), "0.06");
  EXPECT_EQ(dump_answer(flat.at("disposition_cost_pct")), "0.02");
  EXPECT_EQ(dump_answer(flat.at("reserves_per_unit")), "300");
  // Office is catalogued with no defaults, so nothing comes out even though firm and deal both set
  // keys; an uncatalogued mode behaves differently, as tested below.
  EXPECT_TRUE(get_effective(get_office_mode(), firm, deal).empty());
}

TEST(DealAssumptions, ModeLookupAndDefaults) {
  json::object firm = obj(R"({"vacancy_rate":0.07})");
  // No mode means multifamily; no deal_assumptions means none.
  json::object eff = deal_effective_assumptions(obj(R"({"id":"a"})"), firm);
  // No mode and no deal_assumptions still give all 14 multifamily keys, with the firm's
  // vacancy_rate marked as its source.
  EXPECT_EQ(eff.size(), 14u);
  EXPECT_EQ(get_string(eff.at("vacancy_rate").as_object(), "source"), "firm");
  // Retail is catalogued but has no defaults, so the result is empty despite the firm override.
  EXPECT_TRUE(deal_effective_assumptions(obj(R"({"mode":"retail"})"), firm).empty());
  // A mode outside the catalogue (lookups are exact) has no defaults: the
  // firm's keys, then the deal's own, each with a null mode default.
  for (const char* mode : {R"("Retail")", "7", "null"}) {
    // The deal's 0.09 beats the firm's 0.07, and the null "y" produces no entry at all.
    std::string text = std::string(R"({"mode":)") + mode + R"(, "deal_assumptions": {"vacancy_rate": 0.09, "x": 1, "y": null}})";
    json::object deal = obj(text.c_str());
    EXPECT_EQ(dump_answer(deal_effective_assumptions(deal, firm)),
              R"({"vacancy_rate":{"value":0.09,"source":"deal","mode_default":null,"firm_default":0.07},)"
              R"("x":{"value":1,"source":"deal","mode_default":null,"firm_default":null}})")
        << mode;
  }
  // With no deal map, only the firm's keys appear, each sourced from the firm.
  EXPECT_EQ(dump_answer(deal_effective_assumptions(obj(R"({"mode":"hotel"})"), firm)),
            R"({"vacancy_rate":{"value":0.07,"source":"firm","mode_default":null,"firm_default":0.07}})");
  // A deal_assumptions member that is not an object is rejected with a runtime_error.
  EXPECT_THROW(deal_effective_assumptions(obj(R"({"deal_assumptions": [1]})"), firm), std::runtime_error);
}

TEST(DealAssumptions, PatchMergesInPlace) {
  struct Case {
    const char* deal;
    const char* body;
    const char* expected;
  } cases[] = {
      // The `overrides` wrapper and the bare map store the same thing.
      {R"({"id":"a","deal_assumptions":{"vacancy_rate":0.06}})", R"({"overrides":{"hold_period_years":7}})",
       R"({"id":"a","deal_assumptions":{"vacancy_rate":0.06,"hold_period_years":7}})"},
      {R"({"id":"a","deal_assumptions":{"vacancy_rate":0.06}})", R"({"hold_period_years":7})",
       R"({"id":"a","deal_assumptions":{"vacancy_rate":0.06,"hold_period_years":7}})"},
      // Other members beside `overrides` are not applied.
      {R"({"id":"a","deal_assumptions":{}})", R"({"overrides":{"x":1},"y":2})",
       R"({"id":"a","deal_assumptions":{"x":1}})"},
      // Existing keys keep their place; null is stored, never removed.
      {R"({"deal_assumptions":{"a":1,"b":2},"stage":"screening"})", R"({"a":null,"c":3})",
       R"({"deal_assumptions":{"a":null,"b":2,"c":3},"stage":"screening"})"},
      // Absent map is appended at the end.
      {R"({"id":"a","stage":"reviewed"})", R"({"vacancy_rate":0})",
       R"({"id":"a","stage":"reviewed","deal_assumptions":{"vacancy_rate":0}})"},
      {R"({"id":"a","deal_assumptions":{"k":1}})", "{}", R"({"id":"a","deal_assumptions":{"k":1}})"},
  };
  for (const auto& c : cases) {
    json::object deal = obj(c.deal);
    // If the body has an "overrides" member, only that member is merged; otherwise the whole body
    // is the map. An empty body changes nothing.
    apply_assumption_overrides(deal, obj(c.body));
    // The dump is compared whole, so the order of the deal's members is checked too.
    EXPECT_EQ(dump_answer(deal), c.expected) << c.body;
  }
}

TEST(DealAssumptions, PatchRefusesNonObjectOverridesWithoutChange) {
  for (const char* body : {R"({"overrides":null})", R"({"overrides":5})", R"({"overrides":[1]})"}) {
    json::object deal = obj(R"({"id":"a","deal_assumptions":{"k":1}})");
    // Each non-object overrides value throws invalid_argument.
    EXPECT_THROW(apply_assumption_overrides(deal, obj(body)), std::invalid_argument) << body;
    // The deal is compared after the throw, which proves nothing was written before the refusal.
    EXPECT_EQ(dump_answer(deal), R"({"id":"a","deal_assumptions":{"k":1}})");
  }
}
