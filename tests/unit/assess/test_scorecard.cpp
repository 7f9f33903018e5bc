/*
 * Unit tests for the deal scorecard, which scores six dimensions and then combines them into an
 * overall colour, a recommendation and a letter grade. Income quality and expense risk read the
 * parsed-document list, and only its first rent_roll or t12 entry. Market conditions, returns
 * profile and broker reliability scan analysis section bodies for keywords. Capex burden reads
 * free text together with an asking price. Each table-driven test builds its JSON with parse_json
 * and compares the key, label, colour, derived status and texts. A value of the wrong JSON kind is
 * expected to throw std::runtime_error rather than be treated as absent.
 */
#include "assess/scorecard.hpp"
#include "assess/values.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace tolvane;

namespace {

// Parses JSON text and takes it as an array, which is the shape of the parsed-document list that
// the income and expense scorers read.
json::array results(const char* text) { return parse_json(text).as_array(); }
// Parses JSON text and takes it as an object, which is used for section maps, weights, deal
// records and analysis records.
json::object obj(const char* text) { return parse_json(text).as_object(); }

// Holds the three texts each case pins down; status is left out because it follows from score.
struct Expect {
  std::string score;
  std::string summary;
  std::string details;
};

// Checks the status mapping as well: green gives Strong, red gives Concern, and any other colour,
// yellow included, gives Caution.
void expect_dim(const ScoreDimension& d, const Expect& e) {
  EXPECT_EQ(d.score, e.score);
  EXPECT_EQ(d.summary, e.summary);
  EXPECT_EQ(d.details, e.details);
  const char* status = e.score == "green" ? "Strong" : e.score == "red" ? "Concern" : "Caution";
  EXPECT_EQ(d.status, status);
}

// The expected outputs fit rounding on the exact binary value, with ties going to even. 94.25 is
// exact and ties down to 94.2, while 94.35 is stored just below and so also gives 94.3.
TEST(NumberForms, OneDecimalAndThousands) {
  using namespace tolvane::assess_detail;
  const std::vector<std::pair<double, std::string>> one_decimal = {
      {94.25, "94.2"}, {94.35, "94.3"}, {0.05, "0.1"}, {5.0, "5.0"}, {-0.04, "-0.0"}};
  for (const auto& [v, text] : one_decimal) EXPECT_EQ(fixed1(v), text) << v;
  const std::vector<std::pair<double, std::string>> thousands = {
      {0.5, "0"},         {2.5, "2"},         {999.4, "999"},        {1000, "1,000"},
      {179699, "179,699"}, {1234567.5, "1,234,568"}, {-1234.4, "-1,234"}, {1e20, "100,000,000,000,000,000,000"}};
  for (const auto& [v, text] : thousands) EXPECT_EQ(thousands0(v), text) << v;
}

// ---- income quality --------------------------------------------------------

struct ParsedCase {
  const char* name;
  const char* parsed;  // parsed.json list
  Expect want;
};

// Loss-to-lease is (market minus in-place) over market, times 100; for example (960-920)/960 =
// 4.17, shown as 4.2. Any loss-to-lease above 10 or occupancy below 88 gives red, whatever the
// other figure is. Occupancy of at least 93 with loss-to-lease of at most 5 gives green, and
// anything in between is yellow. Figures that are absent leave the summary at "Data available" and
// the colour green.
TEST(IncomeQuality, ThresholdsAndTexts) {
  const std::vector<ParsedCase> cases = {
      {"no rent roll", R"([{"doc_type": "t12", "parsed": {}}])",
       {"yellow", "No rent roll data available", "Insufficient data to assess income quality."}},
      {"standard schema",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": 94.5,
           "avg_in_place_rent": 920, "avg_market_rent": 960}}}])",
       {"green", "94.5% occupancy, 4.2% loss-to-lease", "Avg in-place rent $920 vs market $960."}},
      {"occupancy as a fraction",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": 0.945}}}])",
       {"red", "0.9% occupancy", ""}},
      {"loss-to-lease exactly 10 is yellow",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"avg_in_place_rent": 900,
           "avg_market_rent": 1000}}}])",
       {"yellow", "10.0% loss-to-lease", "Avg in-place rent $900 vs market $1,000."}},
      {"loss-to-lease above 10 beats good occupancy",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": 99,
           "avg_in_place_rent": 895, "avg_market_rent": 1000}}}])",
       {"red", "99.0% occupancy, 10.5% loss-to-lease", "Avg in-place rent $895 vs market $1,000."}},
      {"loss-to-lease exactly 5 with occupancy 95 is green",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": 95,
           "avg_in_place_rent": 950, "avg_market_rent": 1000}}}])",
       {"green", "95.0% occupancy, 5.0% loss-to-lease",
        "Avg in-place rent $950 vs market $1,000."}},
      {"rents are rounded half to even",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": 94.25,
           "avg_in_place_rent": 1234.5, "avg_market_rent": 1235.5}}}])",
       {"green", "94.2% occupancy, 0.1% loss-to-lease",
        "Avg in-place rent $1,234 vs market $1,236."}},
      {"occupancy exactly 88 is yellow",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": 88}}}])",
       {"yellow", "88.0% occupancy", ""}},
      {"occupancy just under 88 is red",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": 87.99}}}])",
       {"red", "88.0% occupancy", ""}},
      {"occupancy exactly 93 is green",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": 93}}}])",
       {"green", "93.0% occupancy", ""}},
      {"no summary", R"([{"doc_type": "rent_roll", "parsed": {"units": []}}])",
       {"green", "Data available", ""}},
      {"no parsed object", R"([{"doc_type": "rent_roll"}])", {"green", "Data available", ""}},
      {"zero in-place rent: no loss-to-lease but rents still shown",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"avg_in_place_rent": 0,
           "avg_market_rent": 1000.0, "occupancy_rate": null}}}])",
       {"green", "Data available", "Avg in-place rent $0 vs market $1,000."}},
      {"vacant units need occupancy",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": 90.25,
           "vacant_units": 12, "avg_in_place_rent": 1050, "avg_market_rent": 1100}}}])",
       {"yellow", "90.2% occupancy, 4.5% loss-to-lease",
        "Avg in-place rent $1,050 vs market $1,100. 12 vacant units."}},
      {"vacant units without occupancy are not mentioned",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"vacant_units": 12.0}}}])",
       {"green", "Data available", ""}},
      {"real vacant count keeps its own text",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": 95,
           "vacant_units": 5.0}}}])",
       {"green", "95.0% occupancy", "5.0 vacant units."}},
      {"first rent roll wins",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": 80}}},
           {"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": 99}}}])",
       {"red", "80.0% occupancy", ""}},
  };
  for (const auto& c : cases) {
    // Tags every failure with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    auto d = _score_income_quality(results(c.parsed));
    EXPECT_EQ(d.key, "income_quality");
    EXPECT_EQ(d.label, "Income Quality");
    expect_dim(d, c.want);
  }
}

// A non-numeric occupancy, a summary that is an array, a null parsed value and a list entry that
// is not an object must all throw. By contrast, a missing parsed key falls back to "Data
// available".
TEST(IncomeQuality, WrongKindOfFigureThrows) {
  for (const char* bad : {
           R"([{"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": "94%"}}}])",
           R"([{"doc_type": "rent_roll", "parsed": {"summary": []}}])",
           R"([{"doc_type": "rent_roll", "parsed": null}])",
           R"(["rent_roll"])",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(_score_income_quality(results(bad)), std::runtime_error);
  }
}

// ---- expense risk ----------------------------------------------------------

TEST(ExpenseRisk, ThresholdsInsuranceFlagAndTexts) {
  // The expense ratio is total_expenses / effective_gross_income × 100. Exactly 45 is green,
  // exactly 50 is yellow and 52 is red. An EGI of zero yields no ratio and leaves "Data available"
  // in green.
  const std::vector<ParsedCase> cases = {
      {"no t12", "[]", {"yellow", "No T12 data available", "Insufficient data to assess expense risk."}},
      {"standard schema has no summary",
       R"([{"doc_type": "t12", "parsed": {"months": ["Jan"], "income": {}, "expenses": {}}}])",
       {"green", "Data available", ""}},
      {"ratio exactly 50 is yellow",
       R"([{"doc_type": "t12", "parsed": {"summary": {"total_expenses": 500000,
           "effective_gross_income": 1000000}}}])",
       {"yellow", "50.0% expense ratio", "Total expenses $500,000 on EGI $1,000,000."}},
      {"ratio exactly 45 is green",
       R"([{"doc_type": "t12", "parsed": {"summary": {"total_expenses": 450,
           "effective_gross_income": 1000}}}])",
       {"green", "45.0% expense ratio", "Total expenses $450 on EGI $1,000."}},
      {"insurance flag turns green yellow",
       R"([{"doc_type": "t12", "parsed": {"summary": {"total_expenses": 400,
           "effective_gross_income": 1000}, "line_items": [
           {"category": "Property INSURANCE", "yoy_change": 25.5}]}}])",
       {"yellow", "40.0% expense ratio",
        "Total expenses $400 on EGI $1,000. Insurance shows >20% YoY increase."}},
      {"insurance flag with ratio 46 stays yellow",
       R"([{"doc_type": "t12", "parsed": {"summary": {"total_expenses": 460,
           "effective_gross_income": 1000}, "line_items": [
           {"category": "insurance", "yoy_change": 21}]}}])",
       {"yellow", "46.0% expense ratio",
        "Total expenses $460 on EGI $1,000. Insurance shows >20% YoY increase."}},
      {"insurance flag with ratio 52 stays red",
       R"([{"doc_type": "t12", "parsed": {"summary": {"total_expenses": 520,
           "effective_gross_income": 1000}, "line_items": [
           {"category": "insurance", "yoy_change": 30}]}}])",
       {"red", "52.0% expense ratio",
        "Total expenses $520 on EGI $1,000. Insurance shows >20% YoY increase."}},
      {"insurance flag without ratio has no leading space",
       R"([{"doc_type": "t12", "parsed": {"line_items": [
           {"category": null, "yoy_change": 90},
           {"category": "Insurance", "yoy_change": 20.5}]}}])",
       {"yellow", "Data available", "Insurance shows >20% YoY increase."}},
      {"a rise of exactly 20 sets no flag",
       R"([{"doc_type": "t12", "parsed": {"line_items": [
           {"category": "Insurance", "yoy_change": 20}, {"category": "Insurance"}]}}])",
       {"green", "Data available", ""}},
      {"zero EGI gives no ratio",
       R"([{"doc_type": "t12", "parsed": {"summary": {"total_expenses": 5,
           "effective_gross_income": 0}}}])",
       {"green", "Data available", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = _score_expense_risk(results(c.parsed));
    EXPECT_EQ(d.key, "expense_risk");
    EXPECT_EQ(d.label, "Expense Risk");
    expect_dim(d, c.want);
  }
}

// A textual total_expenses and a numeric category are both rejected, so neither field is coerced.
TEST(ExpenseRisk, WrongKindOfFigureThrows) {
  EXPECT_THROW(_score_expense_risk(results(
                   R"([{"doc_type": "t12", "parsed": {"summary": {"total_expenses": "lots",
                       "effective_gross_income": 10}}}])")),
               std::runtime_error);
  EXPECT_THROW(_score_expense_risk(results(
                   R"([{"doc_type": "t12", "parsed": {"line_items": [{"category": 7}]}}])")),
               std::runtime_error);
}

// ---- analysis-section dimensions ---------------------------------------------

struct SectionCase {
  const char* name;
  // Holds the JSON object text that maps section titles to their bodies.
  const char* sections;
  Expect want;
};

// Only sections whose titles contain "red flag" or "summary", in any case, are scanned, as "Key
// Red Flags" and "Deal Summary" show. Keywords are reported in the scorer's list order rather than
// text order, so "Declining ... OVERSUPPLY" reports oversupply first. Any red word makes the
// result red and drops the yellow words from the report.
TEST(MarketConditions, KeywordsInRedFlagAndSummarySections) {
  const std::vector<SectionCase> cases = {
      {"no sections", "{}",
       {"green", "No supply/competition flags", "No concerning market signals detected."}},
      {"red words in order of the list",
       R"({"Red Flags": "Declining rents amid OVERSUPPLY"})",
       {"red", "Flags: oversupply, declining", "Keywords found in analysis: oversupply, declining"}},
      {"red hides yellow words",
       R"({"Executive Summary": "new supply and negative rent growth"})",
       {"red", "Flags: negative rent growth", "Keywords found in analysis: negative rent growth"}},
      {"yellow words from both sections",
       R"({"Key Red Flags": "Competition nearby", "Deal Summary": "some new supply", "x": "y"})",
       {"yellow", "Flags: new supply, competition",
        "Keywords found in analysis: new supply, competition"}},
      {"other sections are not read", R"({"Market Overview": "oversupply everywhere"})",
       {"green", "No supply/competition flags", "No concerning market signals detected."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = _score_market_conditions(obj(c.sections));
    EXPECT_EQ(d.label, "Market Conditions");
    expect_dim(d, c.want);
  }
}

// Only sections whose titles contain "summary" are read, and matching is by substring, so
// "passive" counts as pass. Red words (pass, decline) beat green words (proceed, pursue), which in
// turn beat the conditional words (contingent, conditions). A red result still lists the
// conditional words after the red ones but omits green words, and details stay empty in every
// case.
TEST(ReturnsProfile, SignalsFromSummarySections) {
  const std::vector<SectionCase> cases = {
      {"no sections", "{}", {"yellow", "No clear recommendation signal", ""}},
      {"proceed", R"({"Executive Summary": "We recommend to Proceed."})",
       {"green", "Analysis signals: proceed", ""}},
      {"pass inside passive", R"({"Summary": "A passive investment; pursue it."})",
       {"red", "Analysis signals: pass", ""}},
      {"both red words", R"({"Summary": "Decline. Pass."})",
       {"red", "Analysis signals: pass, decline", ""}},
      {"green hides conditional words",
       R"({"Summary": "Pursue, contingent on conditions"})",
       {"green", "Analysis signals: pursue", ""}},
      {"conditional words alone", R"({"Summary of Returns": "Contingent on loan conditions"})",
       {"yellow", "Analysis signals: contingent, conditions", ""}},
      {"conditional words are listed after red ones",
       R"({"Summary": "pass unless conditions change"})",
       {"red", "Analysis signals: pass, conditions", ""}},
      {"red flag section is not a summary", R"({"Red Flags": "pass"})",
       {"yellow", "No clear recommendation signal", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = _score_returns_profile(obj(c.sections));
    EXPECT_EQ(d.label, "Returns Profile");
    expect_dim(d, c.want);
  }
}

// Every occurrence is counted in red-flag sections only, so "broker" inside "brokers" and
// "brokerage" counts twice and the Summary is ignored. In the last case misrepresented (1),
// fabricated (2, case-insensitive) and broker (1) sum to 4, which is red. The cases show 0 or 1 as
// green and 2 or 3 as yellow.
TEST(BrokerReliability, CountsOccurrencesInRedFlagSections) {
  const std::vector<SectionCase> cases = {
      {"no sections", "{}", {"green", "No broker concerns", ""}},
      {"one mention", R"({"Red Flags": "The broker says so."})",
       {"green", "1 broker-related flag(s)", ""}},
      {"brokers and brokerage count once each",
       R"({"RED FLAGS": "Brokers, brokerage."})", {"yellow", "2 broker-related flag(s)", ""}},
      {"three", R"({"Red Flags": "Overstated NOI, inflated rents, broker"})",
       {"yellow", "3 broker-related flag(s)", ""}},
      {"four across sections",
       R"({"Red Flags": "misrepresented", "Other Red Flag Notes": "fabricated; FABRICATED; broker",
           "Summary": "broker broker broker"})",
       {"red", "4 broker-related flag(s)", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = _score_broker_reliability(obj(c.sections));
    EXPECT_EQ(d.label, "Broker Reliability");
    expect_dim(d, c.want);
  }
}

// Section bodies must be text; a number or a null body throws for each of the three keyword
// scorers.
TEST(SectionDimensions, NonTextBodyThrows) {
  auto sections = obj(R"({"Red Flags": 5})");
  EXPECT_THROW(_score_market_conditions(sections), std::runtime_error);
  EXPECT_THROW(_score_broker_reliability(sections), std::runtime_error);
  EXPECT_THROW(_score_returns_profile(obj(R"({"Summary": null})")), std::runtime_error);
}

// ---- capex burden ------------------------------------------------------------

TEST(CapexBurden, PatternsRatiosAndTexts) {
  struct Case {
    const char* name;
    std::string text;
    const char* price;  // JSON value, or nullptr for an absent key
    Expect want;
  };
  // Shared expectation for cases where no usable amount is found or the price is null, zero,
  // negative or absent.
  const Expect insufficient{"yellow", "Insufficient data",
                            "Could not determine capex burden from available data."};
  // The first pattern is a capex word followed by the nearest amount, and the largest of all its
  // matches is taken. The second pattern, an amount followed by a capex word with no full stop
  // between, is used only when the first finds nothing. 179,699 / 1,966,785 = 9.14%, which is
  // yellow; 6.0 is yellow too, while exactly 5.0 is green and 20.0 is red.
  const std::vector<Case> cases = {
      {"renovation budget", "The renovation budget is $179,699 for interiors.", "1966785",
       {"yellow", "9.1% of asking price", "Estimated capex $179,699 on $1,966,785 asking price."}},
      {"scale word is ignored", "Plan: $1.2M before the renovation starts.", "1000000.0",
       {"green", "0.0% of asking price", "Estimated capex $1 on $1,000,000 asking price."}},
      {"largest amount of the first pattern",
       "CapEx of $50,000 in year one.\nRenovation total $200,000.50 later.", "1000000",
       {"red", "20.0% of asking price", "Estimated capex $200,000 on $1,000,000 asking price."}},
      {"first pattern wins over a larger second-pattern amount",
       "$900,000 renovation. CapEx reserve $10,000.", "1000000",
       {"green", "1.0% of asking price", "Estimated capex $10,000 on $1,000,000 asking price."}},
      {"lazy match across line breaks, exactly 5 is green",
       "Deferred\n  MAINTENANCE:\n $ 5,000 and $90,000 elsewhere", "100000",
       {"green", "5.0% of asking price", "Estimated capex $5,000 on $100,000 asking price."}},
      {"Unicode white space inside the capex words",
       "Capital\u00a0expenditure needs of $60,000.", "1000000",
       {"yellow", "6.0% of asking price", "Estimated capex $60,000 on $1,000,000 asking price."}},
      {"a comma-only amount is skipped, later matches count",
       "renovation $, then renovation $20,000", "100000",
       {"red", "20.0% of asking price", "Estimated capex $20,000 on $100,000 asking price."}},
      {"second pattern stops at a full stop", "$5,000. Then a renovation.", "100000",
       insufficient},
      {"no amount", "Renovations are planned.", "100000", insufficient},
      {"price null", "renovation $5,000", "null", insufficient},
      {"price zero", "renovation $5,000", "0", insufficient},
      {"price negative", "renovation $5,000", "-10", insufficient},
      {"price absent", "renovation $5,000", nullptr, insufficient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null price is a parsed JSON null passed by pointer, while an absent key is modelled by
    // passing nullptr.
    json::value price = c.price ? parse_json(c.price) : json::value();
    auto d = _score_capex_burden(c.text, c.price ? &price : nullptr);
    EXPECT_EQ(d.key, "capex_burden");
    EXPECT_EQ(d.label, "Capex Burden");
    expect_dim(d, c.want);
  }
}

TEST(CapexBurden, LongGapBetweenWordAndAmount) {
  // A long analysis must not exhaust the matcher's stack or limits.
  std::string text = "Capital expenditure plan:\n";
  // Each line is 56 characters, so about 224,000 characters, none containing "$", separate
  // "Capital expenditure" from the only amount.
  for (int i = 0; i < 4000; ++i) text += "Unit turn scope, line item without a price, more words.\n";
  text += "Total: $250,000";
  json::value price = 1000000;
  auto d = _score_capex_burden(text, &price);
  EXPECT_EQ(d.summary, "25.0% of asking price");
}

// A price given as text is rejected rather than parsed for digits.
TEST(CapexBurden, TextPriceThrows) {
  json::value price = "1,000,000";
  EXPECT_THROW(_score_capex_burden("renovation $5,000", &price), std::runtime_error);
}

// ---- overall, recommendation, grade -------------------------------------------

std::vector<ScoreDimension> dims_of(const std::vector<std::string>& colours) {
  // Colour i is assigned to the i-th dimension in the scorecard's fixed order; status, summary and
  // details are left default-constructed.
  static const char* keys[] = {"income_quality", "expense_risk", "market_conditions",
                               "capex_burden", "returns_profile", "broker_reliability"};
  static const char* labels[] = {"Income Quality", "Expense Risk", "Market Conditions",
                                 "Capex Burden", "Returns Profile", "Broker Reliability"};
  std::vector<ScoreDimension> out;
  for (size_t i = 0; i < colours.size(); ++i) {
    ScoreDimension d;
    d.key = keys[i];
    d.label = labels[i];
    d.score = colours[i];
    out.push_back(d);
  }
  return out;
}

// Any red makes the overall colour red; otherwise any yellow makes it yellow; otherwise it is
// green. The recommendation names only the dimensions whose colour matches the overall one, in
// dimension order, so the red case leaves out the yellow Income Quality.
TEST(Overall, ColourAndRecommendation) {
  struct Case {
    std::vector<std::string> colours;
    std::string overall;
    std::string recommendation;
  };
  const std::vector<Case> cases = {
      {{"green", "green", "green", "green", "green", "green"}, "green",
       "Proceed \u2014 all dimensions look strong"},
      {{"yellow", "green", "yellow", "green", "green", "green"}, "yellow",
       "Proceed with caution \u2014 Income Quality, Market Conditions"},
      {{"yellow", "red", "green", "red", "green", "yellow"}, "red",
       "Concerns identified \u2014 Expense Risk, Capex Burden"},
  };
  for (const auto& c : cases) {
    auto dims = dims_of(c.colours);
    EXPECT_EQ(_overall_score(dims), c.overall);
    EXPECT_EQ(_recommendation(dims, c.overall), c.recommendation);
  }
}

TEST(Grade, ThresholdsRoundingAndWeights) {
  struct Case {
    const char* name;
    std::vector<std::string> colours;
    const char* weights;
    std::string numeric;  // JSON text of numeric_score
    std::string grade;
  };
  const std::vector<std::string> g6(6, "green");
  const std::vector<Case> cases = {
      {"all green", g6, "{}", "3.0", "A"},
      {"five green one yellow", {"green", "green", "green", "green", "yellow", "green"}, "{}",
       "2.83", "A"},
      {"exactly 2.6 is an A", {"green", "yellow", "red", "red", "red", "red"},
       R"({"income_quality": 3, "expense_risk": 2, "market_conditions": 0, "capex_burden": 0,
           "returns_profile": 0, "broker_reliability": 0})",
       "2.6", "A"},
      {"1.39 is an F", {"red", "yellow", "green", "green", "green", "green"},
       R"({"income_quality": 61, "expense_risk": 39, "market_conditions": 0, "capex_burden": 0,
           "returns_profile": 0, "broker_reliability": 0})",
       "1.39", "F"},
      {"2.125 rounds to even 2.12", {"red", "yellow", "green", "green", "green", "green"},
       R"({"income_quality": 3, "expense_risk": 1, "market_conditions": 4, "capex_burden": 0,
           "returns_profile": 0, "broker_reliability": 0})",
       "2.12", "C"},
      {"2.375 rounds to 2.38", {"red", "yellow", "green", "green", "green", "green"},
       R"({"income_quality": 2, "expense_risk": 1, "market_conditions": 5, "capex_burden": 0,
           "returns_profile": 0, "broker_reliability": 0})",
       "2.38", "B"},
      {"missing keys weigh 3", {"red", "green", "green", "green", "green", "green"},
       R"({"income_quality": 0})", "3.0", "A"},
      {"all yellow is a C", std::vector<std::string>(6, "yellow"), "{}", "2.0", "C"},
      {"all red is an F", std::vector<std::string>(6, "red"), "{}", "1.0", "F"},
      {"mostly yellow one red is a D", {"red", "yellow", "yellow", "yellow", "yellow", "red"},
       "{}", "1.67", "D"},
      {"all weights zero", g6,
       R"({"income_quality": 0, "expense_risk": 0, "market_conditions": 0, "capex_burden": 0,
           "returns_profile": 0, "broker_reliability": 0})",
       "0", "F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grade g = _compute_grade(dims_of(c.colours), obj(c.weights));
    // The whole-valued average prints as "3.0" and the all-zero case as "0", so the number kind is
    // part of what is checked.
    EXPECT_EQ(dump_answer(g.numeric_score), c.numeric);
    EXPECT_EQ(g.grade, c.grade);
  }
}

// A weight given as the string "3" throws instead of being read as a number.
TEST(Grade, NonNumericWeightThrows) {
  EXPECT_THROW(_compute_grade(dims_of(std::vector<std::string>(6, "green")),
                              obj(R"({"capex_burden": "3"})")),
               std::runtime_error);
}

// One line with grade first, ": " and ", " separators, and the number printed in the same form
// dump_answer uses. The second overload, used further down, takes a whole answer object.
TEST(ScorecardCache, OneLineForm) {
  EXPECT_EQ(scorecard_cache_text("B", json::value(3.25)), R"({"grade": "B", "numeric_score": 3.25})");
  EXPECT_EQ(scorecard_cache_text("A", json::value(3.0)), R"({"grade": "A", "numeric_score": 3.0})");
  EXPECT_EQ(scorecard_cache_text("F", json::value(std::int64_t{0})),
            R"({"grade": "F", "numeric_score": 0})");
}

// ---- the whole answer ------------------------------------------------------------

TEST(ComputeScorecard, AnswerShapeAndSources) {
  // Saved edits change full_text but not sections: capex reads the text, the
  // other analysis dimensions read the sections.
  auto deal = obj(R"({"id": "d1", "asking_price": 1000000.0})");
  auto analysis = obj(R"({
      "deal_data": {},
      "sections": {"Executive Summary": "Proceed.", "Red Flags": "oversupply"},
      "full_text": "Edited: renovation budget $120,000"})");
  // An empty document list and an empty fourth object leave income and expense at their "no data"
  // yellow, and the equal default weights give a plain average.
  auto answer = compute_scorecard(deal, analysis, json::array(), json::object());

  std::vector<std::string> keys;
  // Answer keys are compared in sequence, so the insertion order of the answer object is part of
  // its shape.
  for (const auto& kv : answer) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dimensions", "overall", "recommendation", "grade",
                                            "numeric_score"}));
  const auto& dims = answer.at("dimensions").as_array();
  ASSERT_EQ(dims.size(), 6u);
  std::vector<std::string> dim_keys, colours;
  for (const auto& d : dims) {
    std::vector<std::string> fields;
    for (const auto& kv : d.as_object()) fields.emplace_back(kv.key());
    EXPECT_EQ(fields, (std::vector<std::string>{"key", "label", "score", "status", "summary",
                                                "details"}));
    dim_keys.emplace_back(d.at("key").as_string());
    colours.emplace_back(d.at("score").as_string());
  }
  EXPECT_EQ(dim_keys, (std::vector<std::string>{"income_quality", "expense_risk",
                                                "market_conditions", "capex_burden",
                                                "returns_profile", "broker_reliability"}));
  // No rent roll gives yellow and no T12 gives yellow. "oversupply" in Red Flags gives red,
  // $120,000 on $1,000,000 is 12% and red, "Proceed." in the summary gives green, and no broker
  // words gives green.
  EXPECT_EQ(colours,
            (std::vector<std::string>{"yellow", "yellow", "red", "red", "green", "green"}));
  EXPECT_EQ(answer.at("overall"), "red");
  // Only the two red dimensions are named, although yellow ones exist too.
  EXPECT_EQ(answer.at("recommendation"),
            "Concerns identified \u2014 Market Conditions, Capex Burden");
  // (2+2+1+1+3+3)/6 = 2.0
  EXPECT_EQ(dump_answer(answer.at("numeric_score")), "2.0");
  EXPECT_EQ(answer.at("grade"), "C");
  EXPECT_EQ(scorecard_cache_text(answer), R"({"grade": "C", "numeric_score": 2.0})");
}

// Empty deal and analysis records fall back to each dimension's default; with three yellows and no
// red, the overall colour is yellow.
TEST(ComputeScorecard, EmptyAnalysisDefaults) {
  auto answer = compute_scorecard(obj("{}"), obj("{}"), json::array(), json::object());
  std::vector<std::string> summaries;
  for (const auto& d : answer.at("dimensions").as_array())
    summaries.emplace_back(d.at("summary").as_string());
  EXPECT_EQ(summaries, (std::vector<std::string>{
                           "No rent roll data available", "No T12 data available",
                           "No supply/competition flags", "Insufficient data",
                           "No clear recommendation signal", "No broker concerns"}));
  EXPECT_EQ(answer.at("overall"), "yellow");
}

// The document list must be an array, sections must be an object and full_text must be text; each
// wrong kind throws.
TEST(ComputeScorecard, MalformedRecordsThrow) {
  EXPECT_THROW(compute_scorecard(obj("{}"), obj("{}"), json::object(), json::object()),
               std::runtime_error);
  EXPECT_THROW(compute_scorecard(obj("{}"), obj(R"({"sections": []})"), json::array(),
                                 json::object()),
               std::runtime_error);
  EXPECT_THROW(compute_scorecard(obj("{}"), obj(R"({"full_text": 3})"), json::array(),
                                 json::object()),
               std::runtime_error);
}

}  // namespace
