// Imported documents through the underwriting engine: checks name a unit by
// its cell, the report's own totals that fail to tie become warning checks,
// and year-1 figures say which file and lines they came from.
#include "importer/importer.hpp"
#include "unit/underwrite/deal_fixture.hpp"

#include <gtest/gtest.h>

using namespace uwtest;

namespace {

// Wraps string rows in the raw shape the importer reads, an object with file_type "csv" and a rows
// array; every cell stays a string, so the importer must itself read amounts such as "1,000.00" or
// "(150.00)".
json::value csv(std::vector<std::vector<std::string>> rows) {
  json::array out;
  for (const auto& r : rows) {
    json::array row;
    for (const auto& c : r) row.emplace_back(c);
    out.push_back(std::move(row));
  }
  return json::object{{"file_type", "csv"}, {"rows", std::move(out)}};
}

// Builds a header row from the given leading cells followed by twelve month labels, so
// month_row({""}) gives a 13-column row whose first column holds the line labels.
std::vector<std::string> month_row(std::vector<std::string> lead) {
  for (const char* m : {"Jan 2024", "Feb 2024", "Mar 2024", "Apr 2024", "May 2024", "Jun 2024", "Jul 2024",
                        "Aug 2024", "Sep 2024", "Oct 2024", "Nov 2024", "Dec 2024"})
    lead.emplace_back(m);
  return lead;
}

// A statement line carrying the same amount in every one of the twelve months.
std::vector<std::string> line(const char* label, const char* amount) {
  std::vector<std::string> r{label};
  for (int i = 0; i < 12; ++i) r.emplace_back(amount);
  return r;
}

// Returns a pointer into result's checks array for the first check with that id, or nullptr when
// none matches; the pointer stays valid only while result lives.
const json::object* check(const json::object& result, std::string_view id) {
  for (const auto& c : result.at("checks").as_array())
    if (c.as_object().at("id").as_string() == id) return &c.as_object();
  return nullptr;
}

TEST(ImportedDocumentsInTheEngine, CellRefsTiesAndSources) {
  // Unit 102 is listed twice; the report's market total is 100 off.
  json::object rr = importer::import_document(csv({{"Unit", "Status", "Market Rent", "Rent"},
                                                   {"101", "Occupied", "1,000.00", "950.00"},
                                                   {"102", "Occupied", "1,000.00", "975.00"},
                                                   {"102", "Vacant", "1,000.00", "-"},
                                                   {"Total", "", "3,100.00", "1,925.00"}}),
                                              "rent_roll", "Roll.csv");
  // This statement ties: 3,000 rent less 150 vacancy is 2,850, and less 100 insurance and 200
  // taxes that leaves 2,550, the printed NOI.
  json::object t12 = importer::import_document(
      csv({month_row({""}), {"INCOME"}, line("Gross Potential Rent", "3,000.00"), line("Vacancy Loss", "(150.00)"),
           {"EXPENSES"}, line("Insurance", "100.00"), line("Real Estate Taxes", "200.00"),
           line("NET OPERATING INCOME", "2,550.00")}),
      "t12", "T12.csv");
  Deal d;
  d.parsed.push_back(std::move(t12));
  d.parsed.push_back(std::move(rr));
  json::object r = d.run();

  const json::object* dup = check(r, "rent_roll_duplicate_units");
  ASSERT_NE(dup, nullptr) << dump_answer(r.at("checks"));
  // Both listings of 102 give a single ref, which names the unit by the cell of its first row (A3,
  // counting the header as row 1).
  EXPECT_EQ(dump_answer(dup->at("refs")), R"x(["unit 102 (A3)"])x");

  const json::object* ties = check(r, "import_ties_rent_roll");
  ASSERT_NE(ties, nullptr);
  EXPECT_EQ(ties->at("severity"), "warning");
  // Rent ties (950 + 975 = 1,925), so only the market total fails: 3 × 1,000 = 3,000 against the
  // printed 3,100.
  EXPECT_EQ(ties->at("refs").as_array().size(), 1u);
  EXPECT_NE(std::string(ties->at("refs").as_array()[0].as_string()).find("market rent total"), std::string::npos);
  EXPECT_EQ(check(r, "import_ties_t12"), nullptr);  // the statement ties

  std::string units = std::string(at(r, "/year_1/units/source").as_string());
  // A2:A4 spans the three unit rows and stops before the Total row.
  EXPECT_NE(units.find("from Roll.csv: A2:A4"), std::string::npos) << units;
  std::string other = dump_answer(r.at("expense_lines"));
  // Insurance is on sheet row 6: the month header, INCOME, the two income lines and EXPENSES come
  // before it.
  EXPECT_NE(other.find("from T12.csv: Insurance (A6)"), std::string::npos) << other;
}

TEST(ImportedDocumentsInTheEngine, AModelReadingKeepsPlainUnitNumbers) {
  // A model may add a "ref" of its own: it is not taken for a cell.
  Deal d;
  d.parsed.push_back(parse_result("rent_roll", obj(R"({"units":[
      {"unit_number":"7","status":"occupied","in_place_rent":900,"market_rent":1000,"ref":"Sheet1!A9"},
      {"unit_number":"7","status":"occupied","in_place_rent":900,"market_rent":1000,"ref":"Sheet1!A10"}]})"),
                                  "rr.csv"));
  json::object r = d.run();
  const json::object* dup = check(r, "rent_roll_duplicate_units");
  ASSERT_NE(dup, nullptr);
  // The expected ref is "7" alone, with neither "Sheet1!A9" nor a parenthesised cell attached.
  EXPECT_EQ(dump_answer(dup->at("refs")), R"(["7"])");
}

}  // namespace
