// Document checks: silent on a clean deal, and each one fires on the fault
// planted for it, naming the units or months at fault. Also the as_of date
// the lease checks run against.
#include "underwrite/dates.hpp"
#include "unit/underwrite/deal_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace uwtest;

namespace {

// Ten units, two types; nine occupied (one month-to-month), one lease
// ending in each of the eight months Jan-Aug 2025, rents not round, no
// shared start dates.
json::object clean_rent_roll() {
  return obj(R"({"units":[
    {"unit_number":"101","unit_type":"A","in_place_rent":1010,"market_rent":1050,"lease_start":"2024-02-01","lease_end":"2025-01-31","status":"occupied"},
    {"unit_number":"102","unit_type":"A","in_place_rent":1025,"market_rent":1050,"lease_start":"2024-03-01","lease_end":"2025-02-28","status":"occupied"},
    {"unit_number":"103","unit_type":"A","in_place_rent":990,"market_rent":1050,"lease_start":"2024-04-01","lease_end":"2025-03-31","status":"occupied"},
    {"unit_number":"104","unit_type":"A","in_place_rent":1040,"market_rent":1050,"lease_start":"2024-05-01","lease_end":"2025-04-30","status":"occupied"},
    {"unit_number":"105","unit_type":"A","in_place_rent":0,"market_rent":1050,"lease_start":"","lease_end":"","status":"vacant"},
    {"unit_number":"201","unit_type":"B","in_place_rent":1210,"market_rent":1275,"lease_start":"2024-06-01","lease_end":"2025-05-31","status":"occupied"},
    {"unit_number":"202","unit_type":"B","in_place_rent":1260,"market_rent":1275,"lease_start":"2024-07-01","lease_end":"2025-06-30","status":"occupied"},
    {"unit_number":"203","unit_type":"B","in_place_rent":1235,"market_rent":1275,"lease_start":"2024-08-01","lease_end":"2025-07-31","status":"occupied"},
    {"unit_number":"204","unit_type":"B","in_place_rent":1250,"market_rent":1275,"lease_start":"2024-09-01","lease_end":"2025-08-31","status":"occupied"},
    {"unit_number":"205","unit_type":"B","in_place_rent":1180,"market_rent":1275,"lease_start":"2023-05-01","lease_end":"2024-04-30","status":"Month-to-Month"}]})");
}

// Twelve consistent months: EGI 11,000 - 1,100 - 100 + 300 = 10,100;
// expenses 3,450; NOI 6,650.
json::object clean_t12() {
  json::object t;
  t["months"] = months();
  t["income"] = json::object{{"gross_potential_rent", series(11000)}, {"loss_to_vacancy", series(-1100)},
                             {"concessions", series(-100)},           {"other_income", series(300)},
                             {"effective_gross_income", series(10100)}};
  t["expenses"] = json::object{{"management_fee", series(450)}, {"insurance", series(600)},
                               {"property_tax", series(1200)},  {"repairs_maintenance", series(700)},
                               {"utilities", series(500)}};
  t["noi"] = series(6650);
  return t;
}

Deal clean_deal() {
  Deal d;
  d.deal["units"] = 10;
  d.deal["asking_price"] = 1200000.0;
  d.parsed.push_back(parse_result("t12", clean_t12(), "t12.xlsx"));
  d.parsed.push_back(parse_result("rent_roll", clean_rent_roll(), "rr.xlsx"));
  d.parsed.push_back(parse_result("om", obj(R"({"asking_price":1200000,"broker_noi":80000,"unit_count":10})"), "om.pdf"));
  return d;
}

json::object& unit(Deal& d, const char* number) {
  for (auto& u : d.doc("rent_roll")["units"].as_array())
    if (u.as_object().at("unit_number") == number) return u.as_object();
  throw std::runtime_error(number);
}

json::array& line(Deal& d, const char* group, const char* key) {
  if (std::string_view(group) == "noi") return d.doc("t12")["noi"].as_array();
  return d.doc("t12")[group].as_object()[key].as_array();
}

void set_month(Deal& d, const char* group, const char* key, int month, json::value v) {
  line(d, group, key)[static_cast<std::size_t>(month - 1)] = std::move(v);
}

// id -> refs joined by ","
std::map<std::string, std::string> checks_of(const json::object& r) {
  std::map<std::string, std::string> out;
  const json::value checks = at(r, "/checks");
  for (const auto& c : checks.as_array()) {
    const json::object& o = c.as_object();
    std::string refs;
    for (const auto& ref : o.at("refs").as_array()) refs += (refs.empty() ? "" : ",") + std::string(ref.as_string());
    std::string severity(o.at("severity").as_string());
    EXPECT_TRUE(severity == "info" || severity == "warning" || severity == "critical") << severity;
    EXPECT_FALSE(o.at("message").as_string().empty());
    out[std::string(o.at("id").as_string())] = refs;
  }
  return out;
}

}  // namespace

TEST(Checks, CleanDealRaisesNothing) {
  json::object r = clean_deal().run();
  EXPECT_EQ(dump_answer(at(r, "/checks")), "[]");
  EXPECT_EQ(dump_answer(at(r, "/as_of")), R"("2024-12-31")");
}

TEST(Checks, EachFiresOnItsPlantedFault) {
  struct Case {
    const char* name;
    std::function<void(Deal&)> plant;
    std::map<std::string, std::string> expected;  // every check raised, with its refs
  } cases[] = {
      {"duplicate unit number", [](Deal& d) { unit(d, "202")["unit_number"] = "201"; },
       {{"rent_roll_duplicate_units", "201"}}},
      {"occupied without rent", [](Deal& d) { unit(d, "102")["in_place_rent"] = 0; },
       {{"rent_roll_occupied_without_rent", "102"}}},
      {"vacant with rent", [](Deal& d) { unit(d, "105")["in_place_rent"] = 1000; },
       {{"rent_roll_vacant_with_rent", "105"}}},
      {"rent above market", [](Deal& d) { unit(d, "104")["in_place_rent"] = 1200; },  // 1,050 x 1.1 = 1,155
       {{"rent_roll_above_market", "104"}}},
      {"rent far from its type", [](Deal& d) {
         unit(d, "203")["in_place_rent"] = 1700;  // type B median 1,250
         unit(d, "203")["market_rent"] = 1800;
       },
       {{"rent_roll_type_outlier", "203"}}},
      {"missing and invalid lease dates", [](Deal& d) {
         unit(d, "201")["lease_start"] = "";
         unit(d, "202")["lease_end"] = "06/30/2025";
         unit(d, "205")["lease_end"] = "2024-02-30";  // month-to-month, yet a date that does not exist
       },
       {{"rent_roll_lease_dates_missing", "201,202,205"}}},
      {"lease ends before it starts", [](Deal& d) { unit(d, "203")["lease_start"] = "2025-09-01"; },
       {{"rent_roll_lease_end_before_start", "203"}}},
      {"expired lease still occupied", [](Deal& d) {
         unit(d, "204")["lease_start"] = "2023-12-01";
         unit(d, "204")["lease_end"] = "2024-11-30";
       },
       {{"rent_roll_expired_lease_occupied", "204"}}},
      {"month-to-month share", [](Deal& d) { unit(d, "202")["status"] = "month_to_month"; },
       {{"rent_roll_month_to_month_share", "202,205"}}},
      {"expirations bunched in one month", [](Deal& d) { unit(d, "103")["lease_end"] = "2025-01-15"; },
       {{"rent_roll_expiration_cluster", "101,103"}}},
      {"shared lease start date", [](Deal& d) {
         unit(d, "102")["lease_start"] = "2024-02-01";
         unit(d, "103")["lease_start"] = "2024-02-01";
       },
       {{"rent_roll_shared_start_date", "101,102,103"}}},
      {"every rent a round hundred", [](Deal& d) {
         for (const char* n : {"101", "102", "103", "104"}) unit(d, n)["in_place_rent"] = 1000;
         for (const char* n : {"201", "202", "203", "204", "205"}) unit(d, n)["in_place_rent"] = 1200;
       },
       {{"rent_roll_round_rents", ""}}},
      {"occupancy above 97%", [](Deal& d) {
         json::object& u = unit(d, "105");
         u["status"] = "occupied";
         u["in_place_rent"] = 1030;
         u["lease_start"] = "2024-10-01";
         u["lease_end"] = "2025-09-30";
       },
       {{"rent_roll_high_occupancy", ""}}},
      {"unit count differs from the deal and the OM", [](Deal& d) {
         d.deal["units"] = 12;
         d.doc("om")["unit_count"] = 11;
       },
       {{"rent_roll_unit_count_mismatch", ""}}},
      {"vacant unit without a market rent", [](Deal& d) { unit(d, "105")["market_rent"] = nullptr; },
       {{"rent_roll_no_market_rent", "105"}}},
      {"nine-month T12", [](Deal& d) {
         json::object& t = d.doc("t12");
         t["months"] = months(9);
         for (auto* g : {&t["income"].as_object(), &t["expenses"].as_object()})
           for (auto& [k, v] : *g) v.as_array().resize(9);
         t["noi"].as_array().resize(9);
       },
       {{"t12_short", "gross_potential_rent: 9 months,loss_to_vacancy: 9 months,concessions: 9 months,"
                      "other_income: 9 months,effective_gross_income: 9 months,management_fee: 9 months,"
                      "insurance: 9 months,property_tax: 9 months,repairs_maintenance: 9 months,"
                      "utilities: 9 months,noi: 9 months"}}},
      // A month without a number counts as 0: its NOI no longer adds up and
      // it sits far from the line's median.
      {"non-number in a series", [](Deal& d) { set_month(d, "expenses", "insurance", 3, "n/a"); },
       {{"t12_non_numeric", "insurance: Mar 2024"},
        {"t12_noi_mismatch", "noi: Mar 2024"},
        {"t12_month_outlier", "insurance: Mar 2024"}}},
      {"EGI that does not add up", [](Deal& d) {
         set_month(d, "income", "effective_gross_income", 6, 10300);  // 2% over
         set_month(d, "noi", nullptr, 6, 6850);                       // NOI follows the stated EGI
       },
       {{"t12_egi_mismatch", "effective_gross_income: Jun 2024"}}},
      {"NOI that does not add up", [](Deal& d) { set_month(d, "noi", nullptr, 7, 6800); },
       {{"t12_noi_mismatch", "noi: Jul 2024"}}},
      {"a month far from its line's median", [](Deal& d) {
         set_month(d, "expenses", "repairs_maintenance", 8, 1200);
         set_month(d, "noi", nullptr, 8, 6150);
       },
       {{"t12_month_outlier", "repairs_maintenance: Aug 2024"}}},
      {"missing insurance, zero tax", [](Deal& d) {
         d.doc("t12")["expenses"].as_object().erase("insurance");
         for (auto& v : line(d, "expenses", "property_tax")) v = 0;
         for (auto& v : line(d, "noi", nullptr)) v = 6650 + 600 + 1200;
       },
       {{"t12_missing_expense", "insurance,property_tax"}}},
      {"T12 GPR far from the rent roll's", [](Deal& d) {
         for (auto& v : line(d, "income", "gross_potential_rent")) v = 12600;  // 151,200 against 135,000
         for (auto& v : line(d, "income", "loss_to_vacancy")) v = -2700;
       },
       {{"t12_gpr_vs_rent_roll", ""}}},
      {"broker NOI over the T12's", [](Deal& d) { d.doc("om")["broker_noi"] = 90000; },  // 12.8% over 79,800
       {{"om_broker_noi_above_t12", ""}}},
  };
  for (const auto& c : cases) {
    Deal d = clean_deal();
    c.plant(d);
    EXPECT_EQ(checks_of(d.run()), c.expected) << c.name;
  }
}

TEST(Checks, AsOfComesFromTheQueryTheT12OrToday) {
  struct Case {
    const char* last_month;  // the T12's last month label; null: no T12
    std::optional<tolvane::uw::Date> query;
    const char* as_of;
    const char* source;
  } cases[] = {
      {"Dec 2024", std::nullopt, "2024-12-31", "t12"},
      {"2024-02", std::nullopt, "2024-02-29", "t12"},
      {"Feb-23", std::nullopt, "2023-02-28", "t12"},
      {"September 2024", std::nullopt, "2024-09-30", "t12"},
      {"Sept 2024", std::nullopt, "2024-09-30", "t12"},
      {"T12 total", std::nullopt, "2025-06-01", "today"},
      {"2024-13", std::nullopt, "2025-06-01", "today"},
      {"Dec 2024", tolvane::uw::Date{2025, 3, 15}, "2025-03-15", "query"},
  };
  for (const auto& c : cases) {
    Deal d = clean_deal();
    d.doc("t12")["months"].as_array().back() = c.last_month;
    d.as_of = c.query;
    json::object r = d.run();
    EXPECT_EQ(dump_answer(at(r, "/as_of")), std::string("\"") + c.as_of + "\"") << c.last_month;
    EXPECT_EQ(dump_answer(at(r, "/as_of_source")), std::string("\"") + c.source + "\"") << c.last_month;
  }
  // The lease checks run against it: by mid-2025 three occupied leases have ended.
  Deal d = clean_deal();
  d.as_of = tolvane::uw::Date{2025, 3, 31};
  auto checks = checks_of(d.run());
  EXPECT_EQ(checks["rent_roll_expired_lease_occupied"], "101,102");
}

TEST(Dates, StrictIsoDates) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"2024-02-29", true}, {"2023-02-29", false}, {"2024-04-31", false}, {"2024-4-01", false},
               {"2024-04-01 ", false}, {"", false}, {"2024/04/01", false}, {"1900-02-29", false},
               {"2000-02-29", true}};
  for (const auto& c : cases) EXPECT_EQ(tolvane::uw::parse_iso_date(c.text).has_value(), c.ok) << c.text;
  // Round trip through day counts across a leap day and a century.
  for (long day : {-1L, 0L, 11016L, 19782L, 47541L}) {
    auto date = tolvane::uw::date_of_days(day);
    EXPECT_EQ(tolvane::uw::days_since_epoch(date), day);
    EXPECT_EQ(tolvane::uw::parse_iso_date(tolvane::uw::iso_text(date)), date);
  }
}
