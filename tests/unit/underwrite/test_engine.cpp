// The engine through every line on a small deal checked by hand, the
// layering of inputs, missing data, debt variants, scenarios and
// sensitivities.
#include "underwrite/finance.hpp"
#include "unit/underwrite/deal_fixture.hpp"

#include <gtest/gtest.h>

using namespace uwtest;

namespace {

// Four units: 1,000 + 1,050 in place, a month-to-month 1,400, a vacant unit
// at its 1,500 market rent: 4,950 a month, GPR 59,400.
json::object small_rent_roll() {
  return obj(R"({"units":[
    {"unit_number":"101","unit_type":"1BR","in_place_rent":1000,"market_rent":1100,"lease_start":"2024-03-01","lease_end":"2025-02-28","status":"occupied"},
    {"unit_number":"102","unit_type":"1BR","in_place_rent":1050,"market_rent":1100,"lease_start":"2024-07-01","lease_end":"2025-06-30","status":"occupied"},
    {"unit_number":"103","unit_type":"2BR","in_place_rent":1400,"market_rent":1500,"lease_start":"2023-01-01","lease_end":"2023-12-31","status":"month_to_month"},
    {"unit_number":"104","unit_type":"2BR","in_place_rent":0,"market_rent":1500,"lease_start":"","lease_end":"","status":"vacant"}]})");
}

// Twelve equal months: GPR 4,900, vacancy 490 (10%), concessions 50, other
// income 100, EGI 4,460; expenses 200 management, 300 insurance, 500 tax,
// 250 repairs; NOI 3,210.
json::object small_t12() {
  json::object t;
  t["months"] = months();
  // The monthly T12 figures sum to a 58,800 GPR and a 5,880 vacancy loss (a 10% ratio), 600 in
  // concessions, 1,200 in other income and a 53,520 EGI. The losses are stored as negatives. The
  // `_source` entry is a string, so the series-trimming loop in the short-T12 test skips it.
  t["income"] = json::object{{"gross_potential_rent", series(4900)}, {"loss_to_vacancy", series(-490)},
                             {"concessions", series(-50)},           {"other_income", series(100)},
                             {"effective_gross_income", series(4460)}, {"_source", "Sheet1!A1"}};
  // The annual expenses are 2,400 management, 3,600 insurance, 6,000 tax and 3,000 repairs. The
  // engine sums only the last three (12,600) into operating expenses and recomputes management as
  // a share of EGI.
  t["expenses"] = json::object{{"management_fee", series(200)}, {"insurance", series(300)},
                               {"property_tax", series(500)},   {"repairs_maintenance", series(250)}};
  // 3,210 x 12 = 38,520 is the T12 NOI. It is the basis of the T12 cap rate: 38,520 / 500,000 =
  // 0.07704.
  t["noi"] = series(3210);
  return t;
}

Deal small_deal() {
  Deal d;
  d.parsed.push_back(parse_result("t12", small_t12(), "t12.csv"));
  d.parsed.push_back(parse_result("rent_roll", small_rent_roll(), "rr.csv"));
  // The OM's broker NOI gives the broker cap rate, 40,000 / 500,000 = 0.08. Its 520,000 asking
  // price is the price fallback when the deal inputs carry no purchase price.
  d.parsed.push_back(parse_result("om", obj(R"({"asking_price":520000,"broker_noi":40000,"unit_count":4})"), "om.txt"));
  // Round assumptions so each line can be followed by hand.
  d.assumptions["hold_period_years"] = 2;
  // With 10% growth, GPR runs 59,400, then 65,340, then 71,874. The pro forma runs one year past
  // the two-year hold, so the exit can be priced on year-3 NOI.
  d.assumptions["annual_rent_growth"] = 0.10;
  // The 5% growth applies to operating expenses (12,600, 13,230, 13,891.5) and reserves (1,200,
  // 1,260, 1,323). Management tracks EGI instead.
  d.assumptions["annual_expense_growth"] = 0.05;
  // The spread is added to the going-in cap: 0.0756546 + 0.0050 = 0.0806546.
  d.assumptions["exit_cap_spread_bps"] = 50;
  // The all-in cost is 500,000 x 1.01 = 505,000. It is the first unlevered flow, and the equity is
  // built from it.
  d.assumptions["acquisition_cost_pct"] = 0.01;
  d.assumptions["disposition_cost_pct"] = 0.02;
  // This gives a 250,000 loan at 0.5% a month over 300 months, 15,000 of interest in the
  // interest-only year and a 2,500 fee.
  d.deal_inputs = obj(R"({"purchase_price":500000,"loan_to_value":0.5,"interest_rate":0.06,
                          "amortization_years":25,"interest_only_years":1,"loan_fee_pct":0.01})");
  return d;
}

// The helper checks the first values.size() years of a pro-forma row to 1e-6. Trailing entries,
// such as the null year-3 debt service, are left unchecked. ASSERT_GE ends only this helper when a
// row is short.
void expect_row(const json::object& r, std::size_t index, std::initializer_list<double> values) {
  json::value row = at(r, ("/pro_forma/rows/" + std::to_string(index) + "/values").c_str());
  ASSERT_GE(row.as_array().size(), values.size()) << index;
  std::size_t i = 0;
  for (double v : values) {
    EXPECT_NEAR(*get_number(row.as_array()[i]), v, 1e-6) << "row " << index << " year " << i + 1;
    ++i;
  }
}

}  // namespace

TEST(Engine, SmallDealThroughEveryLine) {
  json::object r = small_deal().run();
  expect_all_finite(r);
  EXPECT_EQ(dump_answer(at(r, "/as_of")), R"("2024-12-31")");  // the end of the T12's last month
  EXPECT_EQ(dump_answer(at(r, "/as_of_source")), R"("t12")");

  // Year 1.
  EXPECT_EQ(number(r, "/year_1/units/value"), 4);
  // GPR comes from the rent roll (4,950 a month) rather than the T12's 58,800.
  EXPECT_NEAR(number(r, "/year_1/gross_potential_rent/value"), 12 * 4950.0, 1e-9);
  EXPECT_NEAR(number(r, "/year_1/vacancy_rate/value"), 0.10, 1e-12);  // T12 5,880 / 58,800 beats the 5% assumption
  // The vacancy loss is the 10% rate applied to the rent-roll GPR: 0.10 x 59,400.
  EXPECT_NEAR(number(r, "/year_1/vacancy_loss/value"), 5940, 1e-9);
  EXPECT_NEAR(number(r, "/year_1/concessions/value"), 600, 1e-9);
  EXPECT_NEAR(number(r, "/year_1/other_income/value"), 1200, 1e-9);
  // EGI is 59,400 - 5,940 - 600 + 1,200 = 54,060.
  EXPECT_NEAR(number(r, "/year_1/effective_gross_income/value"), 59400 - 5940 - 600 + 1200, 1e-9);
  EXPECT_NEAR(number(r, "/year_1/operating_expenses/value"), 3600 + 6000 + 3000, 1e-9);  // management left out
  // No assumption in this deal sets the 4.5% management rate.
  EXPECT_NEAR(number(r, "/year_1/management_fee/value"), 0.045 * 54060, 1e-9);
  // Reserves are a per-unit allowance times the rent roll's four units.
  EXPECT_NEAR(number(r, "/year_1/reserves/value"), 300 * 4, 1e-9);
  // NOI is 54,060 - 12,600 - 2,432.7 - 1,200 = 37,827.3. It sits below the T12's 38,520 because
  // management and reserves are re-based.
  EXPECT_NEAR(number(r, "/year_1/noi/value"), 54060 - 12600 - 2432.7 - 1200, 1e-6);
  EXPECT_NE(dump_answer(at(r, "/year_1/noi/source")).find("lenders' convention"), std::string::npos);

  // Pro forma: income grows 10% a year, expenses and reserves 5%.
  EXPECT_EQ(dump_answer(at(r, "/pro_forma/years")), "[1,2,3]");
  expect_row(r, 0, {59400, 65340, 71874});                    // GPR
  expect_row(r, 1, {5940, 6534, 7187.4});                     // vacancy loss, 10% throughout
  expect_row(r, 2, {600, 660, 726});                          // concessions
  expect_row(r, 3, {1200, 1320, 1452});                       // other income
  // Year 2 EGI is 65,340 - 6,534 - 660 + 1,320 = 59,466.
  expect_row(r, 4, {54060, 59466, 65412.6});                  // EGI
  expect_row(r, 5, {12600, 13230, 13891.5});                  // operating expenses
  expect_row(r, 6, {2432.7, 2675.97, 2943.567});              // management fee, 4.5% of each year's EGI
  expect_row(r, 7, {1200, 1260, 1323});                       // reserves
  // Year 2 NOI is 59,466 - 13,230 - 2,675.97 - 1,260 = 42,300.03. Year 3 works the same way:
  // 65,412.6 - 13,891.5 - 2,943.567 - 1,323 = 47,254.533.
  expect_row(r, 8, {37827.3, 42300.03, 47254.533});           // NOI
  // The payment is 250,000 x 0.005 / (1 - 1.005^-300).
  const double payment = 1610.7535037137861;                  // 250,000 over 300 months at 0.5%
  // Year 1 is interest only: 250,000 x 6% = 15,000. Year 2 pays twelve amortising payments,
  // 19,329.04.
  expect_row(r, 9, {15000, 12 * payment});                    // interest only, then amortising
  // Year 3 exists only to supply the exit NOI, so it carries no debt service.
  EXPECT_TRUE(is_null(r, "/pro_forma/rows/9/values/2"));      // no debt after the sale
  expect_row(r, 10, {37827.3 - 15000, 42300.03 - 12 * payment});
  // The DSCR is NOI over debt service. Year 1 gives 2.52 and year 2 about 2.19, so year 2 is the
  // minimum checked below.
  expect_row(r, 11, {37827.3 / 15000, 42300.03 / (12 * payment)});

  // Price and caps.
  EXPECT_EQ(number(r, "/returns/purchase_price"), 500000);
  EXPECT_EQ(number(r, "/returns/price_per_unit"), 125000);
  // The going-in cap is year-1 NOI over price: 37,827.3 / 500,000.
  EXPECT_NEAR(number(r, "/returns/going_in_cap_rate"), 0.0756546, 1e-12);
  EXPECT_NEAR(number(r, "/returns/t12_cap_rate"), 38520.0 / 500000, 1e-12);
  EXPECT_NEAR(number(r, "/returns/broker_cap_rate"), 40000.0 / 500000, 1e-12);
  EXPECT_NEAR(number(r, "/returns/exit_cap_rate"), 0.0806546, 1e-12);
  // The exit value prices year-3 NOI (the year after the hold) at the exit cap, which gives about
  // 585,887.6. Less 2% disposition, that is 574,169.88.
  EXPECT_NEAR(number(r, "/returns/exit_value"), 47254.533 / 0.0806546, 1e-6);
  EXPECT_NEAR(number(r, "/returns/net_sale_proceeds"), 0.98 * 47254.533 / 0.0806546, 1e-6);

  // Unlevered: -505,000, then NOI, the last year with the net sale.
  EXPECT_NEAR(number(r, "/returns/unlevered_cash_flows/0"), -505000, 1e-9);
  // The final year adds the net sale to that year's NOI. The year-1 flow is plain NOI, 37,827.3.
  EXPECT_NEAR(number(r, "/returns/unlevered_cash_flows/2"), 42300.03 + 574169.8841727565, 1e-6);
  // This rate solves -505,000 + 37,827.3/(1+r) + 616,469.91/(1+r)^2 = 0. The multiple is the
  // 654,297.21 total inflow over 505,000.
  EXPECT_NEAR(number(r, "/returns/unlevered_irr"), 0.14295501717030745, 1e-9);
  EXPECT_NEAR(number(r, "/returns/unlevered_equity_multiple"), 1.2956380478668446, 1e-9);

  // Debt: 250,000 loan, 2,500 fee, one interest-only year, so 12 months
  // amortised by the exit.
  EXPECT_EQ(number(r, "/debt/loan_amount"), 250000);
  EXPECT_EQ(number(r, "/debt/loan_fee"), 2500);
  EXPECT_NEAR(number(r, "/debt/monthly_payment"), payment, 1e-9);
  EXPECT_EQ(number(r, "/debt/amortizing_months_in_hold"), 12);
  // This is the balance after the 12 amortising payments, counted from the end of the
  // interest-only year.
  EXPECT_NEAR(number(r, "/debt/balance_at_exit"), 245549.9026536965, 1e-6);
  // The equity is the all-in cost plus the loan fee, net of the loan: 257,500.
  EXPECT_EQ(number(r, "/debt/equity"), 505000 + 2500 - 250000);
  EXPECT_NEAR(number(r, "/debt/min_dscr"), 42300.03 / (12 * payment), 1e-9);
  // The debt yield is year-1 NOI over the loan.
  EXPECT_NEAR(number(r, "/debt/debt_yield"), 37827.3 / 250000, 1e-12);
  EXPECT_NEAR(number(r, "/debt/cash_on_cash_year_1"), (37827.3 - 15000) / 257500, 1e-12);
  // The numerator is expenses, management, reserves and year-1 debt service, 31,232.7. The
  // denominator is GPR plus other income, 60,600.
  EXPECT_NEAR(number(r, "/debt/break_even_occupancy"), (12600 + 2432.7 + 1200 + 15000) / (59400 + 1200.0), 1e-12);
  EXPECT_NEAR(number(r, "/returns/levered_cash_flows/0"), -257500, 1e-9);
  // The levered flows are -257,500, then 22,827.3, then 42,300.03 - 19,329.04 + 574,169.88 -
  // 245,549.90 = 351,590.97. That gives a multiple of 374,418.27 / 257,500.
  EXPECT_NEAR(number(r, "/returns/levered_irr"), 0.21366933565609647, 1e-9);
  EXPECT_NEAR(number(r, "/returns/levered_equity_multiple"), 1.4540515319397846, 1e-9);

  // Where the inputs and year-1 figures came from.
  EXPECT_EQ(dump_answer(at(r, "/inputs/loan_to_value")), R"({"value":0.5,"source":"deal"})");
  // The T12 management line keeps its own annual total (200 x 12) for reference but is flagged out
  // of operating expenses.
  EXPECT_EQ(dump_answer(at(r, "/expense_lines/0")),
            R"({"key":"management_fee","label":"Management Fee","annual":2400.0,"months":12,)"
            R"("in_operating_expenses":false,"source":"T12 management_fee, |total| over 12 months; replaced by )"
            R"(management_fee_pct x effective gross income"})");
  // The T12 NOI is reported as stated, unaffected by the re-based year-1 figures.
  EXPECT_EQ(number(r, "/documents/t12/noi"), 38520);
  EXPECT_EQ(at(r, "/missing").as_array().size(), 0u);
  EXPECT_EQ(at(r, "/warnings").as_array().size(), 0u);
}

// Each case checks where loan_to_value came from. The order is deal over firm over built-in; a
// null deal value counts as absent.
TEST(Engine, InputsLayerDealOverFirmOverBuiltIn) {
  struct Case {
    const char* deal;
    const char* firm;
    // The expected entry is the whole JSON object, source tag included, compared as dumped text.
    const char* expected;  // the loan_to_value entry
  } cases[] = {
      {"{}", "{}", R"({"value":0.65,"source":"built-in"})"},
      {"{}", R"({"loan_to_value":0.6})", R"({"value":0.6,"source":"firm"})"},
      {R"({"loan_to_value":0.55})", R"({"loan_to_value":0.6})", R"({"value":0.55,"source":"deal"})"},
      {R"({"loan_to_value":null})", R"({"loan_to_value":0.6})", R"({"value":0.6,"source":"firm"})"},
      // A value no endpoint would store (a hand edit) falls through, with a warning.
      {R"({"loan_to_value":2})", R"({"loan_to_value":0.6})", R"({"value":0.6,"source":"firm"})"},
      {R"({"loan_to_value":"high"})", "{}", R"({"value":0.65,"source":"built-in"})"},
  };
  for (const auto& c : cases) {
    Deal d = small_deal();
    // Replacing deal_inputs drops the 500,000 price, so the price falls back to an asking price.
    // The loan check therefore reads the price from the answer.
    d.deal_inputs = obj(c.deal);
    d.firm_inputs = obj(c.firm);
    json::object r = d.run();
    EXPECT_EQ(dump_answer(at(r, "/inputs/loan_to_value")), c.expected) << c.deal << " " << c.firm;
    double ltv = *get_number(at(r, "/inputs/loan_to_value/value"));
    EXPECT_NEAR(number(r, "/debt/loan_amount"), ltv * number(r, "/returns/purchase_price"), 1e-6);
    // Only the out-of-range case contains the digit 2, and only the string case contains "high".
    // These two refused values each add one warning.
    bool refused = std::string(c.deal).find("2") != std::string::npos || std::string(c.deal).find("high") != std::string::npos;
    EXPECT_EQ(at(r, "/warnings").as_array().size(), refused ? 1u : 0u) << c.deal;
  }
}

// The purchase price falls back from the deal input, to the deal record's asking price, to the
// OM's. Each fallback is tagged built-in with a note naming the source.
TEST(Engine, PurchasePriceFallsBackToAskingPrices) {
  struct Case {
    const char* deal_asking;  // the deal record's asking_price
    const char* om_asking;
    const char* input;        // the deal's purchase_price input
    const char* expected;
  } cases[] = {
      {"600000.0", "520000", "null", R"({"value":600000.0,"source":"built-in","note":"the deal's asking price"})"},
      {"null", "520000", "null", R"({"value":520000.0,"source":"built-in","note":"the OM's asking price"})"},
      {"null", "null", "null", R"({"value":null,"source":"built-in","note":"no asking price on the deal or the OM"})"},
      {"600000.0", "520000", "480000", R"({"value":480000,"source":"deal"})"},
  };
  for (const auto& c : cases) {
    Deal d = small_deal();
    d.deal["asking_price"] = parse_json(c.deal_asking);
    // doc("om") edits the parsed OM inside the deal, so the asking price reaches the run.
    d.doc("om")["asking_price"] = parse_json(c.om_asking);
    // The case's input text is spliced in as JSON, so "null" yields an explicit null price.
    d.deal_inputs = obj((std::string(R"({"purchase_price":)") + c.input + "}").c_str());
    json::object r = d.run();
    EXPECT_EQ(dump_answer(at(r, "/inputs/purchase_price")), c.expected);
    // The returns section reports the resolved input price. In the all-null case both sides are
    // empty.
    EXPECT_EQ(get_number(at(r, "/returns/purchase_price")), get_number(at(r, "/inputs/purchase_price/value")));
  }
}

// A deal with no parsed documents must still produce a complete answer, with nulls in place of
// figures.
TEST(Engine, NoDocumentsAnswersNullsAndWhatIsMissing) {
  Deal d;
  json::object r = d.run();
  expect_all_finite(r);
  // With no T12 months to date from, the as-of date comes from the run's today rather than a
  // document.
  EXPECT_EQ(dump_answer(at(r, "/as_of_source")), R"("today")");
  EXPECT_EQ(dump_answer(at(r, "/as_of")), R"("2025-06-01")");
  for (const char* p : {"/year_1/gross_potential_rent/value", "/year_1/noi/value", "/year_1/units/value",
                        "/returns/purchase_price", "/returns/going_in_cap_rate", "/returns/exit_value",
                        "/returns/unlevered_irr", "/returns/levered_irr", "/debt/loan_amount", "/debt/min_dscr",
                        "/documents/t12", "/documents/rent_roll", "/documents/om"})
    EXPECT_TRUE(is_null(r, p)) << p;
  std::string items;
  const json::value missing = at(r, "/missing");
  for (const auto& m : missing.as_array()) items += std::string(m.as_object().at("item").as_string()) + " ";
  // The missing list is ordered as the engine reports it: price, units and GPR first, then the
  // absent documents.
  EXPECT_EQ(items, "purchase_price units gross_potential_rent rent_roll t12 om ");
  EXPECT_EQ(at(r, "/checks").as_array().size(), 0u);
  // All four scenarios are still listed, with null figures.
  EXPECT_EQ(at(r, "/scenarios").as_array().size(), 4u);
  const json::value cells = at(r, "/sensitivities/exit_cap_by_rent_growth/cells");
  // Every sensitivity cell is null, since no IRR can be formed.
  for (const auto& row : cells.as_array())
    for (const auto& cell : row.as_array()) EXPECT_TRUE(cell.is_null());
}

TEST(Engine, WithoutT12NoiAndEverythingOnItIsNull) {
  Deal d = small_deal();
  // The T12 was pushed first, so erasing the first entry removes it.
  d.parsed.erase(d.parsed.begin());  // drop the T12
  json::object r = d.run();
  expect_all_finite(r);
  // The rent roll still gives the gross potential rent; expenses are unknown.
  EXPECT_NEAR(number(r, "/year_1/gross_potential_rent/value"), 59400, 1e-9);
  // There is no T12 vacancy ratio to compare, so the 5% assumption stands alone. It is not
  // combined with the 10% seen in the full deal.
  EXPECT_NEAR(number(r, "/year_1/vacancy_rate/value"), 0.05, 1e-12);  // the assumption alone
  for (const char* p : {"/year_1/concessions/value", "/year_1/effective_gross_income/value",
                        "/year_1/operating_expenses/value", "/year_1/noi/value", "/returns/going_in_cap_rate",
                        "/returns/t12_cap_rate", "/returns/exit_value", "/returns/unlevered_irr",
                        "/returns/levered_irr", "/debt/min_dscr", "/debt/debt_yield", "/debt/break_even_occupancy"})
    EXPECT_TRUE(is_null(r, p)) << p;
  // The loan needs only the price and LTV: 0.5 x 500,000.
  EXPECT_EQ(number(r, "/debt/loan_amount"), 250000);  // the price is known, so is the loan
  EXPECT_EQ(dump_answer(at(r, "/missing/0/item")), R"("t12")");
}

TEST(Engine, ZeroPriceGivesNullCapsExitAndReturns) {
  Deal d = small_deal();
  // A zero price must null every ratio over the price and every return, rather than divide by
  // zero.
  d.deal_inputs["purchase_price"] = 0;
  json::object r = d.run();
  expect_all_finite(r);
  for (const char* p : {"/returns/purchase_price", "/returns/going_in_cap_rate", "/returns/t12_cap_rate",
                        "/returns/broker_cap_rate", "/returns/exit_cap_rate", "/returns/exit_value",
                        "/returns/unlevered_irr", "/returns/levered_irr", "/debt/equity", "/debt/min_dscr"})
    EXPECT_TRUE(is_null(r, p)) << p;
  // The operating figures do not depend on the price, so year-1 NOI is unchanged.
  EXPECT_NEAR(number(r, "/year_1/noi/value"), 37827.3, 1e-6);  // the operating figures stand
  EXPECT_EQ(dump_answer(at(r, "/missing/0")),
            R"({"item":"purchase_price","message":"The purchase price is 0; caps, exit and returns are null."})");
}

TEST(Engine, NoDebtLeveredEqualsUnlevered) {
  Deal d = small_deal();
  // At zero LTV there is no loan or fee, so the equity is the 505,000 all-in cost.
  d.deal_inputs["loan_to_value"] = 0;
  json::object r = d.run();
  expect_all_finite(r);
  // The flows are compared as dumped text, so the match is exact.
  EXPECT_EQ(dump_answer(at(r, "/returns/levered_cash_flows")), dump_answer(at(r, "/returns/unlevered_cash_flows")));
  EXPECT_EQ(number(r, "/returns/levered_irr"), number(r, "/returns/unlevered_irr"));
  // With no debt service, every coverage ratio and the debt yield are null, not infinite or zero.
  for (const char* p : {"/debt/min_dscr", "/debt/debt_yield", "/debt/dscr/0", "/debt/dscr/1"})
    EXPECT_TRUE(is_null(r, p)) << p;
  // Cash on cash is year-1 NOI over the full 505,000.
  EXPECT_NEAR(number(r, "/debt/cash_on_cash_year_1"), 37827.3 / 505000, 1e-12);
}

TEST(Engine, InterestOnlyAndAPaidOffLoan) {
  struct Case {
    int hold, amort, io;
    // An entry of 1 is one full year of amortising payments, and 0 is a year with none.
    std::vector<double> ds;  // in units of the monthly payment x 12; -1: interest only
    int amortised_months;
  } cases[] = {
      {5, 30, 2, {-1, -1, 1, 1, 1}, 36},
      {3, 1, 0, {1, 0, 0}, 36},   // paid off after the first year
      {2, 30, 2, {-1, -1}, 0},    // interest only for the whole hold: the balance is the loan
  };
  for (const auto& c : cases) {
    Deal d = small_deal();
    d.assumptions["hold_period_years"] = c.hold;
    d.deal_inputs["amortization_years"] = c.amort;
    d.deal_inputs["interest_only_years"] = c.io;
    json::object r = d.run();
    expect_all_finite(r);
    // pmt returns the payment with the opposite sign to the loan, so it is negated.
    const double loan = 250000, payment = -tolvane::uw::pmt(0.005, 12.0 * c.amort, loan);
    for (std::size_t t = 0; t < c.ds.size(); ++t) {
      // For interest-only years, the expected value is 6% of the loan, 15,000.
      double expected = c.ds[t] < 0 ? loan * 0.06 : c.ds[t] * 12 * payment;
      EXPECT_NEAR(*get_number(at(r, "/debt/annual_debt_service").as_array()[t]), expected, 1e-6) << c.hold << "/" << t;
      // A year without debt service has no coverage ratio.
      EXPECT_EQ(at(r, "/debt/dscr").as_array()[t].is_null(), expected == 0);
    }
    EXPECT_EQ(number(r, "/debt/amortizing_months_in_hold"), c.amortised_months);
    EXPECT_NEAR(number(r, "/debt/balance_at_exit"),
                tolvane::uw::loan_balance(loan, 0.005, 12 * c.amort, c.amortised_months), 1e-6);
    // A minimum DSCR still exists when some years have null coverage.
    EXPECT_FALSE(is_null(r, "/debt/min_dscr"));
  }
}

TEST(Engine, ScenariosAndSensitivities) {
  Deal d = small_deal();
  // The bear and bull scenarios change only the rent growth rate.
  d.assumptions["annual_rent_growth_bear"] = -0.02;
  d.assumptions["annual_rent_growth_bull"] = 0.15;
  json::object r = d.run();
  expect_all_finite(r);
  const json::array scenarios = at(r, "/scenarios").as_array();
  ASSERT_EQ(scenarios.size(), 4u);
  const char* names[] = {"base", "bear", "bull", "vacancy_stress"};
  // The scenario order is fixed; the grids' bear and base columns match scenarios 1 and 0 by that
  // order.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(scenarios[i].as_object().at("name"), names[i]);
  auto scenario = [&](std::size_t i, const char* key) { return *get_number(scenarios[i].as_object().at(key)); };
  // The base scenario is the answer's own case.
  EXPECT_EQ(scenario(0, "levered_irr"), number(r, "/returns/levered_irr"));
  EXPECT_EQ(scenario(0, "exit_value"), number(r, "/returns/exit_value"));
  // Growth changes the later years, not year 1; the exit cap stays the base case's.
  const double exit_cap = number(r, "/returns/exit_cap_rate");
  // Growth first applies to year 2, so year-1 NOI is identical.
  EXPECT_EQ(scenario(1, "noi_year_1"), scenario(0, "noi_year_1"));
  EXPECT_EQ(scenario(1, "rent_growth"), -0.02);
  EXPECT_LT(scenario(1, "levered_irr"), scenario(0, "levered_irr"));
  EXPECT_GT(scenario(2, "levered_irr"), scenario(0, "levered_irr"));
  // Vacancy stress: max(10% stress, 10% actual) here equals the base, so
  // raise the stress to 20% and follow year 1 by hand.
  d.assumptions["vacancy_stress"] = 0.20;
  r = d.run();
  const json::array stressed = at(r, "/scenarios").as_array();
  // Stressed year-1 EGI is 59,400 x 0.8 - 600 + 1,200 = 48,120. NOI is then 48,120 - 12,600 -
  // 2,165.4 - 1,200 = 32,154.6.
  double egi = 59400 - 0.20 * 59400 - 600 + 1200;
  EXPECT_NEAR(*get_number(stressed[3].as_object().at("noi_year_1")), egi - 12600 - 0.045 * egi - 1200, 1e-6);
  EXPECT_NEAR(*get_number(stressed[3].as_object().at("vacancy_rate")), 0.20, 1e-12);
  // Its exit value is its own year-3 NOI over the base exit cap.
  double gpr3 = 71874, egi3 = gpr3 * 0.8 - 726 + 1452;
  EXPECT_NEAR(*get_number(stressed[3].as_object().at("exit_value")),
              (egi3 - 13891.5 - 0.045 * egi3 - 1323) / exit_cap, 1e-6);

  // Grid one: exit cap offsets against rent growth.
  r = small_deal().run();
  const json::value grid = at(r, "/sensitivities/exit_cap_by_rent_growth");
  // The rows are offsets, in basis points, added to the base exit cap.
  EXPECT_EQ(dump_answer(grid.at_pointer("/rows/values")), "[-50,-25,0,25,50]");
  EXPECT_EQ(dump_answer(grid.at_pointer("/columns/labels")), R"(["bear","base","bull"])");
  auto cell = [&](const json::value& g, std::size_t row, std::size_t col) {
    return *get_number(g.at_pointer("/cells").as_array()[row].as_array()[col]);
  };
  // Row 2 (zero offset) in the base column reproduces the answer's own levered IRR.
  EXPECT_EQ(cell(grid, 2, 1), number(r, "/returns/levered_irr"));
  EXPECT_EQ(cell(grid, 2, 0), *get_number(at(r, "/scenarios/1/levered_irr")));
  // +25 bps on the exit cap is the deal with a spread 25 bps wider.
  Deal wider = small_deal();
  wider.assumptions["exit_cap_spread_bps"] = 75;
  // Row 3 is +25 bps. It matches a fresh run whose spread rises from 50 to 75 bps.
  EXPECT_NEAR(cell(grid, 3, 1), number(wider.run(), "/returns/levered_irr"), 1e-12);
  // A higher exit cap lowers the exit value, so the IRR falls down each column.
  for (std::size_t row = 1; row < 5; ++row) EXPECT_LT(cell(grid, row, 1), cell(grid, row - 1, 1));

  // Grid two: price factors against the same offsets; the loan follows the price.
  const json::value prices = at(r, "/sensitivities/price_by_exit_cap");
  EXPECT_EQ(dump_answer(prices.at_pointer("/rows/values")), "[0.9,0.95,1.0,1.05]");
  // Each price is 500,000 times the row factor.
  EXPECT_EQ(dump_answer(prices.at_pointer("/rows/prices")), "[450000.0,475000.0,500000.0,525000.0]");
  EXPECT_EQ(cell(prices, 2, 2), number(r, "/returns/levered_irr"));
  // A higher price with unchanged NOI lowers the IRR down the base column.
  for (std::size_t row = 1; row < 4; ++row) EXPECT_LT(cell(prices, row, 2), cell(prices, row - 1, 2));
  // A 10% lower price at the same exit cap: hand-built flows.
  const double p = 450000, loan = 225000, equity = p * 1.01 + 0.01 * loan - loan;
  const double payment = -tolvane::uw::pmt(0.005, 300, loan);
  // The exit cap is the base case's, and NOI does not depend on price, so the sale matches the
  // base.
  const double net_sale = 0.98 * 47254.533 / exit_cap;
  std::vector<double> flows = {-equity, 37827.3 - loan * 0.06,
                               42300.03 - 12 * payment + net_sale - tolvane::uw::loan_balance(loan, 0.005, 300, 12)};
  // irr returns an optional, dereferenced here because these flows change sign.
  EXPECT_NEAR(cell(prices, 0, 2), *tolvane::uw::irr(flows), 1e-9);
}

TEST(Engine, ShortT12IsAnnualisedAndUnusableValuesAreNotes) {
  Deal d = small_deal();
  json::object& t12 = d.doc("t12");
  // With six months, the as-of date moves to the end of June.
  t12["months"] = months(6);
  // Each array series is cut to six entries; the string `_source` is left as is.
  for (auto* group : {&t12["income"].as_object(), &t12["expenses"].as_object()})
    for (auto& [k, v] : *group)
      if (v.is_array()) v.as_array().resize(6);
  t12["noi"].as_array().resize(6);
  // A non-numeric hold is unusable, so it is reported as missing instead of defaulting.
  d.assumptions["hold_period_years"] = "five";
  json::object r = d.run();
  expect_all_finite(r);
  EXPECT_EQ(dump_answer(at(r, "/as_of")), R"("2024-06-30")");
  // The annualised NOI is 6 x 3,210 x 12/6 = 38,520, the same as a full year here.
  EXPECT_EQ(number(r, "/documents/t12/noi"), 3210 * 12);  // six months x12/6
  // The expenses are likewise annualised: (300 + 500 + 250) x 6 x 2 = 12,600.
  EXPECT_EQ(number(r, "/year_1/operating_expenses/value"), 12600);
  EXPECT_NE(dump_answer(at(r, "/checks")).find(R"("id":"t12_short")"), std::string::npos);
  // Without a usable hold the pro forma is year 1 alone and the exit is null.
  EXPECT_EQ(dump_answer(at(r, "/pro_forma/years")), "[1]");
  EXPECT_TRUE(is_null(r, "/returns/exit_value"));
  EXPECT_TRUE(is_null(r, "/returns/levered_irr"));
  // Year 1 keeps its interest-only 15,000, so cash on cash matches the full deal.
  EXPECT_NEAR(number(r, "/debt/cash_on_cash_year_1"), (37827.3 - 15000) / 257500, 1e-12);
  EXPECT_EQ(dump_answer(at(r, "/missing/0/item")), R"("hold_period_years")");
}

TEST(Engine, NothingNonFiniteEvenFromExtremeInputs) {
  const char* tweaks[] = {
      R"({"purchase_price":1e308})",
      R"({"purchase_price":1e-300})",
      R"({"interest_rate":0})",
      R"({"interest_rate":1e300})",
  };
  for (const char* t : tweaks) {
    Deal d = small_deal();
    // Each tweak overwrites only its own key in the deal inputs.
    for (const auto& [k, v] : obj(t)) d.deal_inputs[k] = v;
    json::object r = d.run();
    expect_all_finite(r);
    // The dumped text is checked too, so no non-finite number reaches the JSON.
    EXPECT_EQ(dump_answer(r).find("NaN"), std::string::npos) << t;
    EXPECT_EQ(dump_answer(r).find("Infinity"), std::string::npos) << t;
    if (std::string_view(t) == R"({"interest_rate":1e300})") {
      // The payment overflows: debt service and the balance are unknown, not 0.
      EXPECT_TRUE(is_null(r, "/debt/balance_at_exit"));
      EXPECT_TRUE(is_null(r, "/debt/annual_debt_service/1"));
      EXPECT_TRUE(is_null(r, "/returns/levered_irr"));
    }
  }
  // Zero and negative incomes: a T12 of nothing but expenses.
  Deal d = small_deal();
  // The deal's parsed list is t12, rent_roll, om, so this drops the rent roll.
  d.parsed.erase(d.parsed.begin() + 1);  // no rent roll: GPR from the T12
  d.doc("t12")["income"] = json::object{{"gross_potential_rent", series(0)}};
  // A -100% growth takes expenses to zero after year 1.
  d.assumptions["annual_expense_growth"] = -1;
  json::object r = d.run();
  expect_all_finite(r);
  // GPR plus other income is 0, so the break-even ratio has no denominator and is null.
  EXPECT_TRUE(is_null(r, "/debt/break_even_occupancy"));
  // Expenses with no income must leave a negative NOI, not a clamped or null one.
  EXPECT_LT(number(r, "/year_1/noi/value"), 0);
}
