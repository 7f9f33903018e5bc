// IRR, PMT, FV and the loan balance against the spreadsheet functions'
// published examples.
#include "underwrite/finance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace tolvane::uw;

TEST(Irr, PublishedExamples) {
  struct Case {
    std::vector<double> flows;
    double guess;
    double expected;  // as published, rounded
    double tolerance;
  } cases[] = {
      // A business costing 70,000 with five years of net income.
      {{-70000, 12000, 15000, 18000, 21000, 26000}, 0.1, 0.0866, 0.00005},
      // The same after four years.
      {{-70000, 12000, 15000, 18000, 21000}, 0.1, -0.021, 0.0005},
      // After two years, with a guess of -10%.
      {{-70000, 12000, 15000}, -0.1, -0.444, 0.0005},
      // 10,000 invested, 4,000 back for four years.
      {{-10000, 4000, 4000, 4000, 4000}, 0.1, 0.2186, 0.00005},
  };
  for (const auto& c : cases) {
    auto r = irr(c.flows, c.guess);
    ASSERT_TRUE(r.has_value()) << c.expected;
    EXPECT_NEAR(*r, c.expected, c.tolerance);
    // The rate found really zeroes the flows' value.
    EXPECT_NEAR(npv0(*r, c.flows), 0.0, 1e-6);
  }
}

TEST(Irr, NoSignChangeOrNoRootIsNull) {
  const std::vector<std::vector<double>> cases = {
      {-100, -50, -20},            // only money out
      {100, 50, 20},               // only money in
      {0, 0, 0},                   // nothing at all
      {},                          // no flows
      {-100, 0, 0, 0},             // money out, nothing back
      {100, -300, 250},            // changes sign, yet no rate above -100% zeroes it
  };
  for (const auto& flows : cases) EXPECT_FALSE(irr(flows).has_value()) << flows.size();
}

TEST(Irr, FarFromTheGuessStillFound) {
  // Newton from 10% overshoots on a 500% return; the bracketing search finds it.
  std::vector<double> flows = {-100, 600};
  auto r = irr(flows);
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(*r, 5.0, 1e-9);
  // A near-total loss.
  flows = {-100, 1};
  r = irr(flows);
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(*r, -0.99, 1e-9);
}

TEST(Pmt, PublishedExamples) {
  struct Case {
    double rate, nper, pv, fv;
    int type;
    double expected;
  } cases[] = {
      {0.08 / 12, 10, 10000, 0, 0, -1037.03},    // monthly payment on 10,000 over 10 months at 8%
      {0.08 / 12, 10, 10000, 0, 1, -1030.16},    // the same, paid at the start of each month
      {0.06 / 12, 18 * 12, 0, 50000, 0, -129.08},  // saving 50,000 over 18 years at 6%
      {0.06 / 12, 15, 5000, 0, 0, -346.82},
      {0.005, 15, 5000, 0, 1, -345.10},
      {0.069 / 12, 48, 21000, 0, 0, -501.90},
      {0.085, 12, 25000, 0, 0, -3403.82},
      {0, 10, 1000, 0, 0, -100.0},               // no interest: the principal in equal parts
  };
  for (const auto& c : cases) EXPECT_NEAR(pmt(c.rate, c.nper, c.pv, c.fv, c.type), c.expected, 0.005) << c.expected;
  EXPECT_NEAR(pmt(0.0475 / 12, 25 * 12, 150000), -855.17604207164, 1e-8);
}

TEST(Fv, PublishedExamples) {
  struct Case {
    double rate, nper, payment, pv;
    int type;
    double expected;
  } cases[] = {
      {0.06 / 12, 10, -200, -500, 1, 2581.40},
      {0.12 / 12, 12, -1000, 0, 0, 12682.50},
      {0.11 / 12, 35, -2000, 0, 1, 82846.25},
      {0.005, 60, -100, 100, 1, 6877.00},
      {0, 12, -100, -1000, 0, 2200.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(fv(c.rate, c.nper, c.payment, c.pv, c.type), c.expected, 0.005) << c.expected;
}

TEST(LoanBalance, AmortisationTable) {
  const double payment = -pmt(0.06 / 12, 360, 100000);  // 599.55 a month
  EXPECT_NEAR(payment, 599.55, 0.005);
  // Month by month: interest on what is owed, less the payment.
  double owed = 100000;
  for (int month = 1; month <= 60; ++month) {
    owed = owed * (1 + 0.005) - payment;
    if (month == 1 || month == 12 || month == 60) {
      EXPECT_NEAR(loan_balance(100000, 0.005, 360, month), owed, 1e-6) << month;
    }
  }
  struct Case {
    double principal, rate;
    int term, paid;
    double expected;
  } cases[] = {
      {100000, 0.005, 360, 0, 100000},  // nothing paid yet
      {100000, 0.005, 360, 360, 0},     // paid off
      {100000, 0.005, 360, 400, 0},     // never below zero
      {120000, 0, 120, 30, 90000},      // no interest: straight line
  };
  for (const auto& c : cases) EXPECT_NEAR(loan_balance(c.principal, c.rate, c.term, c.paid), c.expected, 1e-6);
  // Terms that overflow give no balance at all rather than a paid-off loan.
  EXPECT_FALSE(std::isfinite(loan_balance(100000, 1e300, 360, 12)));
}
