/*
 * Tests the mode catalogue. It pins multifamily's full configuration and checks that the four
 * modes are listed in a fixed order with only multifamily available. Lookups by name are exact and
 * report unknown names verbatim. modes_listing exposes only a summary of each mode.
 */
#include "modes/modes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tolvane;

namespace {

// Runs f and returns the what() text of any std::exception it throws, or "(no error)", so a
// missing throw shows as a readable mismatch; exceptions not derived from std::exception pass
// through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(Multifamily, DefaultAssumptionsKeepOrderAndNumberKinds) {
  ModeConfig m = get_multifamily_mode();
  // The exact dump fixes key order and number kinds: 300, 5 and 25 stay integers, and 0.0 stays a
  // double.
  EXPECT_EQ(dump_answer(m.default_assumptions),
            "{\"vacancy_rate\":0.05,\"vacancy_stress\":0.1,\"management_fee_pct\":0.045,"
            "\"reserves_per_unit\":300,\"expense_ratio_low\":0.35,\"expense_ratio_high\":0.55,"
            "\"hold_period_years\":5,\"exit_cap_spread_bps\":25,\"annual_rent_growth\":0.025,"
            "\"annual_rent_growth_bear\":0.0,\"annual_rent_growth_bull\":0.04,"
            "\"annual_expense_growth\":0.03,\"acquisition_cost_pct\":0.0125,"
            "\"disposition_cost_pct\":0.0175}");
  // Stress parameters are compared the same way, order included.
  EXPECT_EQ(dump_answer(m.stress_test_params),
            "{\"vacancy_increase\":0.05,\"rent_growth_decrease\":0.025,\"exit_cap_increase_bps\":50}");
}

TEST(Multifamily, ListsAndTemplate) {
  ModeConfig m = get_multifamily_mode();
  EXPECT_EQ(m.name, "multifamily");
  EXPECT_EQ(m.display_name, "Multifamily");
  EXPECT_TRUE(m.available);
  // Vector equality makes the order of document types part of the contract.
  EXPECT_EQ(m.supported_doc_types,
            (std::vector<std::string>{"t12", "rent_roll", "om", "pro_forma", "lease_abstracts", "pcr"}));
  // The required types are the first three of the supported list.
  EXPECT_EQ(m.required_doc_types, (std::vector<std::string>{"t12", "rent_roll", "om"}));
  EXPECT_EQ(m.output_sections,
            (std::vector<std::string>{"Executive Summary", "Income Analysis", "Expense Analysis",
                                      "Rent Roll Analysis", "Key Metrics Table", "Red Flags",
                                      "Assumptions Used", "Stress Test Results",
                                      "Questions for Broker / Seller"}));
  // Each entry is compared verbatim, punctuation and thresholds included.
  const std::vector<std::string> checklist = {
      "Rent Roll Integrity: Identical lease dates across units; round-number rents on every unit; occupancy above 97%",
      "T12 vs OM NOI Gap: OM pro forma NOI vs T12 trailing NOI — flag if delta >10%",
      "Expense Omissions: Management fee, reserves, insurance, property tax all present? Missing items inflate NOI.",
      "Vacancy Assumption: Is OM vacancy below submarket average? Flag aggressive assumptions.",
      "Deferred Maintenance Signal: CapEx below $150/unit/year = likely deferred. Flag for PCR cross-check.",
      "Property Tax Reassessment Risk: Last assessment >2 years old — sale may trigger significant reassessment.",
      "Utility Cost Anomaly: Utility cost per unit vs market comparables — outliers suggest master-metered issues.",
      "Insurance Cost Stale: Insurance flat for 2+ years — likely to spike at renewal in current market.",
      "Rent Growth Assumption: Broker pro forma assumes >4% annual rent growth — requires submarket validation.",
      "Expense Growth Assumption: Pro forma expense growth lower than rent growth — flag as optimistic.",
      "Concentration Risk: Any unit type >50% of income; any significant month-to-month exposure.",
      "NOI Spike in Trailing 3 Months: Pre-sale manipulation signal — sudden NOI improvement without explanation.",
  };
  EXPECT_EQ(m.red_flag_checklist, checklist);
  // The template holds brace-named placeholders. Its whole text is pinned, line breaks and spacing
  // included, so any edit to the prompt must be repeated here.
  EXPECT_EQ(m.system_prompt_template,
            R"(ROLE: You are a senior multifamily underwriting analyst at {firm_name}.
You produce analysis that matches the firm's exact standards and format.

FIRM STANDARDS & ASSUMPTIONS:
{assumption_overrides}

OUTPUT FORMAT — match this structure and tone exactly:
{example_output_excerpt}

STYLE NOTES:
{style_instructions}

FIRM CORRECTIONS & PREFERENCES (learned from prior reviews):
{lessons}

DEAL DATA (structured JSON extracted from input documents):
{deal_data_json}

RED FLAG CHECKLIST — run every item below. Report each finding or state
"No issue identified." Never skip an item.
{red_flag_checklist}

TASK: Produce a complete multifamily underwriting summary using these sections
in order: {output_sections}

Show all assumptions used. Flag everything on the checklist. Be skeptical of
broker pro forma figures — cross-reference against T12 actuals wherever possible.
Show your work — every metric should reference the assumption used.)");
}

TEST(Catalogue, ListsFourModesInOrder) {
  auto modes = list_modes();
  // Hard assert, so the fixed four-element loops below stay in bounds.
  ASSERT_EQ(modes.size(), 4u);
  const char* names[] = {"multifamily", "industrial", "office", "retail"};
  const char* displays[] = {"Multifamily", "Industrial", "Office", "Retail"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(modes[i].name, names[i]);
    EXPECT_EQ(modes[i].display_name, displays[i]);
    // get_mode must agree with list_modes for each catalogued name.
    EXPECT_EQ(get_mode(names[i]).display_name, displays[i]);
    // Multifamily's contents are checked above; the other three must be empty placeholders that
    // are marked unavailable.
    if (i == 0) continue;
    EXPECT_FALSE(modes[i].available);
    EXPECT_TRUE(modes[i].supported_doc_types.empty());
    EXPECT_TRUE(modes[i].required_doc_types.empty());
    EXPECT_TRUE(modes[i].default_assumptions.empty());
    EXPECT_TRUE(modes[i].red_flag_checklist.empty());
    EXPECT_TRUE(modes[i].output_sections.empty());
    EXPECT_TRUE(modes[i].stress_test_params.empty());
    EXPECT_EQ(modes[i].system_prompt_template, "");
  }
}

TEST(Catalogue, UnknownNamesAndUnavailableModesFail) {
  struct Case { const char* name; const char* message; } cases[] = {
      {"Multifamily", "Unknown mode: Multifamily"},
      {"", "Unknown mode: "},
      {"multifamily ", "Unknown mode: multifamily "},
  };
  // Lookup is exact: a different case, an empty name or a trailing space each fail, and the
  // message ends with the name unchanged.
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { get_mode(c.name); }), c.message);

  // The refusal message is built from the display name.
  EXPECT_EQ(error_of([] { get_industrial_mode().validate_available(); }),
            "Industrial mode is coming in a future release.");
  EXPECT_EQ(error_of([] { get_office_mode().validate_available(); }),
            "Office mode is coming in a future release.");
  // The available mode passes validation.
  EXPECT_NO_THROW(get_multifamily_mode().validate_available());
}

TEST(Catalogue, ModesListing) {
  json::array listing = modes_listing();
  ASSERT_EQ(listing.size(), 4u);
  // A listing entry carries only these five fields; assumptions, checklist, sections and template
  // are left out.
  EXPECT_EQ(dump_answer(listing[0]),
            "{\"name\":\"multifamily\",\"display_name\":\"Multifamily\",\"available\":true,"
            "\"supported_doc_types\":[\"t12\",\"rent_roll\",\"om\",\"pro_forma\",\"lease_abstracts\","
            "\"pcr\"],\"required_doc_types\":[\"t12\",\"rent_roll\",\"om\"]}");
  // An unavailable mode still lists its document types, as empty arrays rather than absent
  // members.
  EXPECT_EQ(dump_answer(listing[3]),
            "{\"name\":\"retail\",\"display_name\":\"Retail\",\"available\":false,"
            "\"supported_doc_types\":[],\"required_doc_types\":[]}");
}
