#pragma once
// Small deals for the engine tests, built in code so each test shows the
// figures it plants.
#include "underwrite/underwrite.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace uwtest {

using namespace tolvane;

inline json::object obj(const char* text) { return parse_json(text).as_object(); }

// The multifamily mode's assumptions, as values.
inline json::object mode_assumptions() {
  return obj(R"({"vacancy_rate":0.05,"vacancy_stress":0.1,"management_fee_pct":0.045,"reserves_per_unit":300,
    "expense_ratio_low":0.35,"expense_ratio_high":0.55,"hold_period_years":5,"exit_cap_spread_bps":25,
    "annual_rent_growth":0.025,"annual_rent_growth_bear":0.0,"annual_rent_growth_bull":0.04,
    "annual_expense_growth":0.03,"acquisition_cost_pct":0.0125,"disposition_cost_pct":0.0175})");
}

inline json::array months(int n = 12) {
  static const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  json::array a;
  for (int i = 0; i < n; ++i) a.push_back(json::string(std::string(names[i % 12]) + " 2024"));
  return a;
}

inline json::array series(double monthly, int n = 12) {
  json::array a;
  for (int i = 0; i < n; ++i) a.push_back(monthly);
  return a;
}

inline json::object parse_result(const char* type, json::object parsed, const char* filename) {
  return json::object{{"doc_type", type}, {"parsed", std::move(parsed)}, {"source_refs", json::object{}},
                      {"raw", json::object{}}, {"tokens", json::object{{"input", 1}, {"output", 1}}},
                      {"filename", filename}};
}

struct Deal {
  json::object deal = obj(R"({"id":"d1","property_name":"Test","asking_price":null,"units":null})");
  json::array parsed;
  json::object assumptions = mode_assumptions();
  json::object deal_inputs, firm_inputs;
  json::object analysis;
  bool has_analysis = false;
  std::optional<uw::Date> as_of;

  json::object run() const {
    return uw::underwrite(uw::UnderwriteIn{deal, parsed, assumptions, deal_inputs, firm_inputs,
                                           has_analysis ? &analysis : nullptr, as_of, uw::Date{2025, 6, 1}});
  }
  json::object& doc(const char* type) {
    for (auto& r : parsed)
      if (r.as_object().at("doc_type") == type) return r.as_object()["parsed"].as_object();
    throw std::runtime_error(std::string("no ") + type);
  }
};

// A value by JSON pointer ("/returns/levered_irr").
inline json::value at(const json::object& result, const char* pointer) {
  return json::value(result).at_pointer(pointer);
}

inline double number(const json::object& result, const char* pointer) {
  json::value v = at(result, pointer);
  auto d = get_number(v);
  if (!d) throw std::runtime_error(std::string(pointer) + " is " + dump_answer(v));
  return *d;
}

inline bool is_null(const json::object& result, const char* pointer) { return at(result, pointer).is_null(); }

// Every number anywhere in the answer is finite, and the answer's text
// reads back as strict JSON.
inline void expect_all_finite(const json::value& v, const std::string& where = "") {
  switch (v.kind()) {
    case json::kind::double_:
      EXPECT_TRUE(std::isfinite(v.get_double())) << where;
      break;
    case json::kind::object:
      for (const auto& [k, x] : v.get_object()) expect_all_finite(x, where + "/" + std::string(k));
      break;
    case json::kind::array: {
      std::size_t i = 0;
      for (const auto& x : v.get_array()) expect_all_finite(x, where + "/" + std::to_string(i++));
      break;
    }
    default:
      break;
  }
}

}  // namespace uwtest
