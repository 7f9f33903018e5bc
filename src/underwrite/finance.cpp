/*
 * Spreadsheet-style time-value functions: net present value at time 0, internal rate of return,
 * payment, future value and remaining loan balance. pmt and fv share an expm1/log1p form of
 * compound growth, and loan_balance combines the two. irr first tries Newton's method from the
 * guess, then falls back to scanning a fixed grid of rates for sign changes and bisecting them.
 */
#include "underwrite/finance.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace tolvane::uw {

namespace {

// (1+r)^n - 1 without losing digits for small r.
double growth_minus_one(double r, double n) { return std::expm1(n * std::log1p(r)); }

// npv0 and its derivative in one pass.
void npv_and_slope(double rate, std::span<const double> flows, double& f, double& df) {
  // The factor starts at 1, so flow 0 is undiscounted. The slope term is the derivative of
  // flow·(1+r)^-t, which is -t·flow·(1+r)^-(t+1).
  const double d = 1.0 / (1.0 + rate);
  double factor = 1.0;  // (1+r)^-t
  f = 0;
  df = 0;
  for (std::size_t t = 0; t < flows.size(); ++t) {
    f += flows[t] * factor;
    df -= static_cast<double>(t) * flows[t] * factor * d;
    factor *= d;
  }
}

// The largest absolute flow, used to scale the root tolerance in irr.
double scale_of(std::span<const double> flows) {
  double s = 0;
  for (double x : flows) s = std::max(s, std::fabs(x));
  return s;
}

}  // namespace

double npv0(double rate, std::span<const double> flows) {
  double f, df;
  npv_and_slope(rate, flows, f, df);
  return f;
}

std::optional<double> irr(std::span<const double> flows, double guess) {
  // A rate exists only if the flows include both a positive and a negative value. Any non-finite
  // flow rules the result out.
  bool pos = false, neg = false;
  for (double x : flows) {
    if (!std::isfinite(x)) return std::nullopt;
    pos = pos || x > 0;
    neg = neg || x < 0;
  }
  if (!pos || !neg) return std::nullopt;
  const double scale = scale_of(flows);
  // A root is accepted when the npv left over is negligible next to the flows.
  auto settled = [&](double r) {
    double f = npv0(r, flows);
    // With flows up to 1,000,000, a leftover npv of up to 0.1 counts as a root.
    return std::isfinite(f) && std::fabs(f) <= 1e-7 * scale;
  };

  double r = guess;
  for (int i = 0; i < 100; ++i) {
    double f, df;
    npv_and_slope(r, flows, f, df);
    if (!std::isfinite(f) || !std::isfinite(df) || df == 0) break;
    double next = r - f / df;
    if (!std::isfinite(next)) break;
    // Keep Newton above -100%, where the discount factor is defined.
    if (next <= -1.0) next = (r - 1.0) / 2.0;
    // A step that has stopped moving still has to pass `settled`; if it does not, the grid search
    // takes over.
    if (std::fabs(next - r) <= 1e-12 * std::max(1.0, std::fabs(r))) {
      if (settled(next)) return next;
      break;
    }
    r = next;
  }

  // Newton wandered off: look for a sign change on a grid and take the
  // bracket nearest the guess, then bisect it.
  std::vector<double> grid;
  // The grid is dense just above -100%, steps by 0.5 points from -90% to 100%, then grows by 25%
  // each step up to 1e6.
  for (double x = -0.999; x < -0.9; x += 0.01) grid.push_back(x);
  for (double x = -0.9; x < 1.0; x += 0.005) grid.push_back(x);
  for (double x = 1.0; x <= 1e6; x *= 1.25) grid.push_back(x);
  std::optional<double> best;
  double best_distance = std::numeric_limits<double>::infinity();
  double prev_r = grid[0], prev_f = npv0(grid[0], flows);
  for (std::size_t k = 1; k < grid.size(); ++k) {
    double cur_r = grid[k], cur_f = npv0(cur_r, flows);
    if (std::isfinite(prev_f) && std::isfinite(cur_f) && (prev_f == 0 || (prev_f < 0) != (cur_f < 0))) {
      double lo = prev_r, hi = cur_r, flo = prev_f;
      if (prev_f != 0) {
        for (int i = 0; i < 200 && hi - lo > 1e-15 * std::max(1.0, std::fabs(lo)); ++i) {
          double mid = lo + (hi - lo) / 2;
          double fm = npv0(mid, flows);
          if (fm == 0) {
            lo = hi = mid;
            break;
          }
          if ((fm < 0) == (flo < 0)) {
            lo = mid;
            flo = fm;
          } else {
            hi = mid;
          }
        }
      }
      double root = lo + (hi - lo) / 2;
      // Flows that change sign more than once can have several roots; the settled root nearest the
      // guess is returned.
      if (settled(root) && std::fabs(root - guess) < best_distance) {
        best = root;
        best_distance = std::fabs(root - guess);
      }
    }
    prev_r = cur_r;
    prev_f = cur_f;
  }
  return best;
}

double pmt(double rate, double nper, double pv, double fv_, int type) {
  // At a zero rate the payment is the straight-line share of pv plus fv over nper periods.
  if (rate == 0) return -(pv + fv_) / nper;
  double g = growth_minus_one(rate, nper);  // (1+r)^n - 1
  return -(rate * (pv * (g + 1) + fv_)) / ((1 + rate * type) * g);
}

double fv(double rate, double nper, double payment, double pv, int type) {
  if (rate == 0) return -(pv + payment * nper);
  double g = growth_minus_one(rate, nper);
  return -(pv * (g + 1) + payment * (1 + rate * type) * g / rate);
}

double loan_balance(double principal, double monthly_rate, int term_months, int paid_months) {
  if (paid_months <= 0) return principal;
  // No months paid leaves the principal owed, and a full term leaves nothing. In between, the
  // balance is the negated future value of the principal after the level payments made so far.
  if (paid_months >= term_months) return 0;
  double payment = pmt(monthly_rate, term_months, principal);
  double owed = -fv(monthly_rate, paid_months, payment, principal);
  if (!std::isfinite(owed)) return owed;  // the caller reports it as unknown, not as paid off
  return owed < 0 ? 0.0 : owed;
}

}  // namespace tolvane::uw
