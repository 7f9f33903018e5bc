#pragma once
// The spreadsheet's time-value-of-money functions, with its sign
// convention: money paid out is negative, money received positive.
#include <optional>
#include <span>

namespace tolvane::uw {

// Net present value of cash flows at periods 0, 1, 2, ... (the first flow is
// not discounted, unlike the spreadsheet's NPV, which starts at period 1).
double npv0(double rate, std::span<const double> flows);

// Internal rate of return of cash flows at periods 0, 1, 2, ...: the rate at
// which npv0 is zero. Newton's method from `guess` as the spreadsheet does,
// then a bracketing search when Newton does not settle. nullopt when the
// flows do not change sign or no root exists above -100%.
std::optional<double> irr(std::span<const double> flows, double guess = 0.1);

// PMT(rate, nper, pv, fv, type): the level payment per period.
double pmt(double rate, double nper, double pv, double fv = 0, int type = 0);

// FV(rate, nper, pmt, pv, type): the value after nper periods.
double fv(double rate, double nper, double payment, double pv = 0, int type = 0);

// What is still owed on a level-payment loan of `principal` over
// `term_months` at `monthly_rate` after `paid_months` payments (never below
// zero; zero once the term is paid; not finite when the terms overflow).
double loan_balance(double principal, double monthly_rate, int term_months, int paid_months);

}  // namespace tolvane::uw
