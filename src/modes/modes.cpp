/*
 * Builds mode configurations from factory functions and presents them as JSON. The MODES table
 * ties each catalogue name to its factory; get_mode, mode_for_record and list_modes all walk it,
 * so an entry added there becomes findable by name and appears in listings. Only the multifamily
 * factory fills in document types, defaults, checklist, prompt template and stress parameters; the
 * other three are built unavailable, with only their names set. Each lookup calls the factory
 * again and returns a new ModeConfig by value, so callers may change their copy.
 */
#include "modes/modes.hpp"

#include <functional>
#include <stdexcept>
#include <utility>

namespace tolvane {

namespace {

// Braced names such as {firm_name} and {deal_data_json} are placeholders left as written here. The
// output_sections list below supplies what {output_sections} refers to.
const char* const MULTIFAMILY_TEMPLATE =
    "ROLE: You are a senior multifamily underwriting analyst at {firm_name}.\n"
    "You produce analysis that matches the firm's exact standards and format.\n"
    "\n"
    "FIRM STANDARDS & ASSUMPTIONS:\n"
    "{assumption_overrides}\n"
    "\n"
    "OUTPUT FORMAT \u2014 match this structure and tone exactly:\n"
    "{example_output_excerpt}\n"
    "\n"
    "STYLE NOTES:\n"
    "{style_instructions}\n"
    "\n"
    "FIRM CORRECTIONS & PREFERENCES (learned from prior reviews):\n"
    "{lessons}\n"
    "\n"
    "DEAL DATA (structured JSON extracted from input documents):\n"
    "{deal_data_json}\n"
    "\n"
    "RED FLAG CHECKLIST \u2014 run every item below. Report each finding or state\n"
    "\"No issue identified.\" Never skip an item.\n"
    "{red_flag_checklist}\n"
    "\n"
    "TASK: Produce a complete multifamily underwriting summary using these sections\n"
    "in order: {output_sections}\n"
    "\n"
    "Show all assumptions used. Flag everything on the checklist. Be skeptical of\n"
    "broker pro forma figures \u2014 cross-reference against T12 actuals wherever possible.\n"
    "Show your work \u2014 every metric should reference the assumption used.";

// Only the names and the available flag are set, so validate_available rejects this mode and
// mode_summary lists empty document types for it.
ModeConfig unavailable_mode(std::string name, std::string display_name) {
  ModeConfig m;
  m.name = std::move(name);
  m.display_name = std::move(display_name);
  m.available = false;
  return m;
}

using Factory = ModeConfig (*)();

// This order sets the order of list_modes and modes_listing. Lookups scan the table in order, and
// the first matching name wins.
const std::pair<const char*, Factory> MODES[] = {
    {"multifamily", &get_multifamily_mode},
    {"industrial", &get_industrial_mode},
    {"office", &get_office_mode},
    {"retail", &get_retail_mode},
};

json::array string_array(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

void ModeConfig::validate_available() const {
  // The message uses the display name, e.g. "Office mode is coming in a future release."
  if (!available) throw std::runtime_error(display_name + " mode is coming in a future release.");
}

ModeConfig get_multifamily_mode() {
  ModeConfig m;
  m.name = "multifamily";
  m.display_name = "Multifamily";
  m.available = true;
  m.supported_doc_types = {"t12", "rent_roll", "om", "pro_forma", "lease_abstracts", "pcr"};
  m.required_doc_types = {"t12", "rent_roll", "om"};
  // Keys are inserted in the order get_effective will list them. Whole-number settings are stored
  // as int64 so they stay integers in JSON rather than becoming 300.0.
  auto& d = m.default_assumptions;
  d["vacancy_rate"] = 0.05;
  d["vacancy_stress"] = 0.1;
  d["management_fee_pct"] = 0.045;
  d["reserves_per_unit"] = std::int64_t{300};
  d["expense_ratio_low"] = 0.35;
  d["expense_ratio_high"] = 0.55;
  d["hold_period_years"] = std::int64_t{5};
  d["exit_cap_spread_bps"] = std::int64_t{25};
  d["annual_rent_growth"] = 0.025;
  d["annual_rent_growth_bear"] = 0.0;
  d["annual_rent_growth_bull"] = 0.04;
  d["annual_expense_growth"] = 0.03;
  d["acquisition_cost_pct"] = 0.0125;
  d["disposition_cost_pct"] = 0.0175;
  m.red_flag_checklist = {
      "Rent Roll Integrity: Identical lease dates across units; round-number rents on every unit; "
      "occupancy above 97%",
      "T12 vs OM NOI Gap: OM pro forma NOI vs T12 trailing NOI \u2014 flag if delta >10%",
      "Expense Omissions: Management fee, reserves, insurance, property tax all present? Missing "
      "items inflate NOI.",
      "Vacancy Assumption: Is OM vacancy below submarket average? Flag aggressive assumptions.",
      "Deferred Maintenance Signal: CapEx below $150/unit/year = likely deferred. Flag for PCR "
      "cross-check.",
      "Property Tax Reassessment Risk: Last assessment >2 years old \u2014 sale may trigger "
      "significant reassessment.",
      "Utility Cost Anomaly: Utility cost per unit vs market comparables \u2014 outliers suggest "
      "master-metered issues.",
      "Insurance Cost Stale: Insurance flat for 2+ years \u2014 likely to spike at renewal in "
      "current market.",
      "Rent Growth Assumption: Broker pro forma assumes >4% annual rent growth \u2014 requires "
      "submarket validation.",
      "Expense Growth Assumption: Pro forma expense growth lower than rent growth \u2014 flag as "
      "optimistic.",
      "Concentration Risk: Any unit type >50% of income; any significant month-to-month exposure.",
      "NOI Spike in Trailing 3 Months: Pre-sale manipulation signal \u2014 sudden NOI improvement "
      "without explanation.",
  };
  m.system_prompt_template = MULTIFAMILY_TEMPLATE;
  // The prompt's TASK line asks for these sections in this order.
  m.output_sections = {"Executive Summary",  "Income Analysis",     "Expense Analysis",
                       "Rent Roll Analysis", "Key Metrics Table",   "Red Flags",
                       "Assumptions Used",   "Stress Test Results", "Questions for Broker / Seller"};
  // Kept apart from default_assumptions, so get_effective never lists these and deal overrides
  // don't reach them.
  m.stress_test_params["vacancy_increase"] = 0.05;
  m.stress_test_params["rent_growth_decrease"] = 0.025;
  m.stress_test_params["exit_cap_increase_bps"] = std::int64_t{50};
  return m;
}

ModeConfig get_industrial_mode() { return unavailable_mode("industrial", "Industrial"); }
ModeConfig get_office_mode() { return unavailable_mode("office", "Office"); }
ModeConfig get_retail_mode() { return unavailable_mode("retail", "Retail"); }

// An unknown name throws here. mode_for_record below instead builds a mode outside the catalogue.
ModeConfig get_mode(std::string_view name) {
  for (const auto& [key, factory] : MODES)
    if (name == key) return factory();
  throw std::runtime_error("Unknown mode: " + std::string(name));
}

ModeConfig mode_for_record(std::string_view name) {
  for (const auto& [key, factory] : MODES)
    if (name == key) return factory();
  // The stored name also serves as the display name. With in_catalogue false, get_effective lists
  // the override keys instead of defaults.
  ModeConfig m;
  m.name = std::string(name);
  m.display_name = std::string(name);
  m.in_catalogue = false;
  return m;
}

// Every factory runs on each call, so the configurations are rebuilt every time.
std::vector<ModeConfig> list_modes() {
  std::vector<ModeConfig> out;
  for (const auto& entry : MODES) out.push_back(entry.second());
  return out;
}

// Only the name, availability and document types are exposed; assumptions, checklist, template and
// stress parameters stay out of the listing.
json::object mode_summary(const ModeConfig& mode) {
  json::object o;
  o["name"] = mode.name;
  o["display_name"] = mode.display_name;
  o["available"] = mode.available;
  o["supported_doc_types"] = string_array(mode.supported_doc_types);
  o["required_doc_types"] = string_array(mode.required_doc_types);
  return o;
}

// Covers every MODES entry, unavailable ones included, in table order.
json::array modes_listing() {
  json::array a;
  for (const auto& m : list_modes()) a.emplace_back(mode_summary(m));
  return a;
}

}  // namespace tolvane
