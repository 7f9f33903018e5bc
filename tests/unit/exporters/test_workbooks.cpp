// The three workbook exports, row by row on small inputs.
#include "exporters/exporter.hpp"
#include "unit/exporters/ooxml_read.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

class Workbooks : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tolvane-wb-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

json::object obj(const char* text) { return parse_json(text).as_object(); }
json::array arr(const char* text) { return parse_json(text).as_array(); }

// A missing cell and a cell without a value both give nullopt, so checks that use val cannot tell
// the two apart.
std::optional<std::string> val(const readback::Sheet& s, const std::string& ref) {
  auto it = s.cells.find(ref);
  return it == s.cells.end() ? std::nullopt : it->second.value;
}

// The names are sorted so the comparison does not depend on directory iteration order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The "/" in the property name exercises filename cleaning. The "\r" tests that lines are split on
// "\n" only. The empty Income Analysis tests empty sections, and full_text should appear nowhere.
const char* ANALYSIS = R"({
  "deal_data": {"property_name": "Oak Park / West", "address": "1 Main St", "mode": "multifamily",
                "asking_price": 1250000.0},
  "sections": {"Executive Summary": "Strong deal.\nSecond line\r",
               "Income Analysis": "",
               "Red Flags": "1. First\n2. Second"},
  "full_text": "ignored"
})";

}  // namespace

TEST_F(Workbooks, ModelSummaryAndAnalysisTabs) {
  // The exports folder does not exist yet, so the generator must create it.
  fs::path p = generate_model(obj(ANALYSIS), dir / "exports");
  // "Oak Park / West" becomes "Oak_Park_-_West": the "/" turns into "-" and every space into "_".
  EXPECT_EQ(p, dir / "exports" / "Oak_Park_-_West_Underwriting_Model.xlsx");
  // Only the finished workbook is in the folder, with no leftover side files.
  EXPECT_EQ(listing(dir / "exports"), (std::vector<std::string>{"Oak_Park_-_West_Underwriting_Model.xlsx"}));
  auto wb = readback::read_xlsx(p.string());
  EXPECT_EQ(wb.titles(), (std::vector<std::string>{"Summary", "Analysis"}));

  const auto& s = wb.sheet("Summary");
  EXPECT_EQ(val(s, "A1"), "Oak Park / West");
  EXPECT_TRUE(wb.font(s.cells.at("A1")).bold);
  // The title is 14-point bold, while the labels keep the 11-point workbook default.
  EXPECT_EQ(wb.font(s.cells.at("A1")).size, "14");
  EXPECT_EQ(val(s, "A3"), "Address");
  EXPECT_EQ(wb.font(s.cells.at("A3")).size, "11");
  EXPECT_EQ(val(s, "B3"), "1 Main St");
  EXPECT_EQ(val(s, "B4"), "multifamily");
  EXPECT_EQ(val(s, "B5"), "1250000");
  // The asking price is stored as a number with a currency format, not as text.
  EXPECT_EQ(s.cells.at("B5").type, "n");
  EXPECT_EQ(wb.numfmt(s.cells.at("B5")), "$#,##0");
  // Blocks: Executive Summary rows 7-9 (+ empty 10), Red Flags 11-13.
  std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"A7", "Executive Summary"}, {"A8", "Strong deal."}, {"A9", "Second line\r"}, {"A10", std::nullopt},
      {"A11", "Red Flags"},        {"A12", "1. First"},    {"A13", "2. Second"},   {"A14", std::nullopt}};
  // Income Analysis is empty, so it gets no block on Summary, and Red Flags starts right after
  // Executive Summary's blank row. The trailing "\r" survives because only "\n" splits lines.
  for (auto& [ref, want] : rows) EXPECT_EQ(val(s, ref), want) << ref;
  EXPECT_TRUE(wb.font(s.cells.at("A11")).bold);

  const auto& a = wb.sheet("Analysis");
  // The Analysis tab keeps empty sections: the Income Analysis heading sits at A5, with valueless
  // A6 and A7 after it. Red Flags then takes rows 8 to 10.
  std::vector<std::pair<std::string, std::optional<std::string>>> arows = {
      {"A1", "Executive Summary"}, {"A2", "Strong deal."}, {"A3", "Second line\r"}, {"A4", std::nullopt},
      {"A5", "Income Analysis"},   {"A6", std::nullopt},   {"A7", std::nullopt},    {"A8", "Red Flags"},
      {"A9", "1. First"},          {"A10", "2. Second"}};
  for (auto& [ref, want] : arows) EXPECT_EQ(val(a, ref), want) << ref;
  // No cell at all follows the last section.
  EXPECT_FALSE(a.cells.count("A11"));
}

TEST_F(Workbooks, ModelSummaryDefaultsAndLineCap) {
  std::string red;
  for (int i = 1; i <= 35; ++i) red += "line " + std::to_string(i) + (i < 35 ? "\n" : "");
  json::object analysis = obj(R"({"deal_data": {"asking_price": 0, "address": ""}, "sections": {}})");
  analysis["sections"].as_object()["Red Flags"] = red;
  fs::path p = generate_model(analysis, dir);
  // Without a property name, the file name falls back to "deal".
  EXPECT_EQ(p.filename(), "deal_Underwriting_Model.xlsx");
  auto wb = readback::read_xlsx(p.string());
  const auto& s = wb.sheet("Summary");
  EXPECT_EQ(val(s, "A1"), "Deal Summary");
  EXPECT_EQ(val(s, "B3"), std::nullopt);  // empty text
  // An asking price of 0 is written as no value and gets no currency format. An empty address
  // likewise leaves B3 without a value.
  EXPECT_EQ(val(s, "B5"), std::nullopt);
  EXPECT_EQ(wb.numfmt(s.cells.at("B5")), "General");
  EXPECT_EQ(val(s, "A7"), "Red Flags");
  EXPECT_EQ(val(s, "A27"), "line 20");
  EXPECT_EQ(val(s, "A28"), std::nullopt);
  EXPECT_EQ(val(wb.sheet("Analysis"), "A36"), "line 35");
}

TEST_F(Workbooks, ModelRentRollT12AndAssumptionTabs) {
  json::array parsed = arr(R"([
    {"doc_type": "om", "parsed": {"units": [{"unit_number": "X"}]}},
    {"doc_type": "rent_roll", "parsed": {"units": [
      {"unit_number": "101", "unit_type": "1BR", "sqft": 700, "status": "occupied", "in_place_rent": 950,
       "market_rent": 0, "lease_start": "2024-01-01", "lease_end": "2025-03-31"},
      {"unit_number": 102, "in_place_rent": null, "market_rent": 1000.5}]}},
    {"doc_type": "rent_roll", "parsed": {"units": [{"unit_number": "later"}]}},
    {"doc_type": "t12", "parsed": {"months": ["Jan", "Feb"],
      "income": {"gross_potential_rent": [1000, null], "other_income": 5},
      "expenses": {"property_tax": [200, 210], "o'neil_fee": [1]},
      "noi": [800, 790]}}
  ])");
  json::object assumptions = obj(R"({
    "vacancy_rate": {"value": 0.07, "source": "firm", "mode_default": 0.05, "firm_default": 0.07},
    "exit_cap_spread_bps": {"value": 25, "source": "mode", "mode_default": 25, "firm_default": 25}})");
  // Only the first rent_roll document feeds the Rent Roll tab, and the om units are ignored. The
  // Assumptions tab appears only because an assumptions object is passed.
  fs::path p = generate_model(obj(ANALYSIS), dir, std::nullopt, &parsed, &assumptions);
  auto wb = readback::read_xlsx(p.string());
  EXPECT_EQ(wb.titles(), (std::vector<std::string>{"Summary", "Rent Roll", "T12", "Assumptions", "Analysis"}));

  const auto& rr = wb.sheet("Rent Roll");
  const char* heads[] = {"Unit", "Type", "SqFt", "Status", "In-Place Rent", "Market Rent", "Lease Start", "Lease End"};
  for (int c = 0; c < 8; ++c) {
    std::string ref = std::string(1, static_cast<char>('A' + c)) + "1";
    EXPECT_EQ(val(rr, ref), heads[c]);
    EXPECT_TRUE(wb.font(rr.cells.at(ref)).bold);
  }
  EXPECT_EQ(val(rr, "A2"), "101");
  // The unit number keeps its JSON type: the string "101" stays text, while 102 below is a number.
  EXPECT_EQ(rr.cells.at("A2").type, "inlineStr");
  EXPECT_EQ(val(rr, "C2"), "700");
  EXPECT_EQ(val(rr, "E2"), "950");
  EXPECT_EQ(wb.numfmt(rr.cells.at("E2")), "$#,##0");
  EXPECT_EQ(val(rr, "F2"), "0");
  // Rent cells get the currency format only when non-zero.
  EXPECT_EQ(wb.numfmt(rr.cells.at("F2")), "General");  // zero rent: no currency format
  EXPECT_EQ(val(rr, "H2"), "2025-03-31");
  EXPECT_EQ(val(rr, "A3"), "102");
  EXPECT_EQ(rr.cells.at("A3").type, "n");
  // A null rent writes no cell at all, not an empty one.
  EXPECT_FALSE(rr.cells.count("E3"));
  EXPECT_EQ(val(rr, "F3"), "1000.5");
  EXPECT_FALSE(rr.cells.count("A4"));  // the later rent roll is not used

  const auto& t = wb.sheet("T12");
  // Month headers fill row 1, and each key becomes a title-cased label with underscores turned
  // into spaces. A blank row separates INCOME, EXPENSES and NOI, so rows 5 and 9 do not exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"A1", "Line Item"}, {"B1", "Jan"}, {"C1", "Feb"}, {"A2", "INCOME"},
      {"A3", "Gross Potential Rent"}, {"B3", "1000"}, {"C3", std::nullopt},
      {"A4", "Other Income"}, {"A6", "EXPENSES"}, {"A7", "Property Tax"}, {"C7", "210"},
      {"A8", "O'Neil Fee"}, {"A10", "NET OPERATING INCOME"}, {"B10", "800"}, {"C10", "790"}};
  for (auto& [ref, want] : rows) EXPECT_EQ(val(t, ref), want) << ref;
  // Only arrays spread across month columns. The scalar other_income gets a label but no values.
  EXPECT_FALSE(t.cells.count("B4"));  // a single number is not spread
  EXPECT_EQ(wb.numfmt(t.cells.at("C3")), "$#,##0");  // null element keeps the format
  EXPECT_EQ(wb.numfmt(t.cells.at("B10")), "$#,##0");
  EXPECT_TRUE(wb.font(t.cells.at("A10")).bold);
  EXPECT_TRUE(wb.font(t.cells.at("B1")).bold);
  EXPECT_FALSE(t.rows.count(5));
  EXPECT_FALSE(t.rows.count(9));

  const auto& as = wb.sheet("Assumptions");
  // Keys become title-cased labels, "exit_cap_spread_bps" giving "Exit Cap Spread Bps". The source
  // is capitalised, and columns B to E hold value, source, mode default and firm default.
  std::vector<std::pair<std::string, std::optional<std::string>>> arows = {
      {"A1", "Assumption"}, {"E1", "Firm Default"}, {"A2", "Vacancy Rate"}, {"B2", "0.07"}, {"C2", "Firm"},
      {"D2", "0.05"}, {"A3", "Exit Cap Spread Bps"}, {"C3", "Mode"}, {"E3", "25"}};
  for (auto& [ref, want] : arows) EXPECT_EQ(val(as, ref), want) << ref;
  // A rate such as 0.07 is written raw, without a percent format.
  EXPECT_EQ(wb.numfmt(as.cells.at("B2")), "General");
}

TEST_F(Workbooks, ModelFromTemplateAndRegeneration) {
  std::optional<fs::path> tpl = fs::path(TOLVANE_FIXTURES) / "exporters" / "poi-InlineStrings.xlsx";
  json::array parsed = arr(R"([{"doc_type": "rent_roll", "parsed": {"summary": {"total_units": 4}}}])");
  generate_model(obj(ANALYSIS), dir, tpl, &parsed);
  // The second call writes to the same path and replaces the first file, so only one workbook
  // remains.
  fs::path p = generate_model(obj(ANALYSIS), dir, tpl, &parsed);  // replaces the first
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"Oak_Park_-_West_Underwriting_Model.xlsx"}));
  auto wb = readback::read_xlsx(p.string());
  // The template's first sheet is renamed Summary and its other sheets are kept. Rent Roll and
  // Analysis are appended. No T12 or Assumptions tab appears because neither input is given.
  EXPECT_EQ(wb.titles(), (std::vector<std::string>{"Summary", "Sheet2", "Sheet3", "Rent Roll", "Analysis"}));
  const auto& s = wb.sheet("Summary");
  EXPECT_EQ(val(s, "A1"), "Oak Park / West");
  EXPECT_EQ(val(s, "D1"), "Formulas");  // untouched template cell
  // A rent roll that has only a summary and no units gives just the header row.
  EXPECT_EQ(wb.sheet("Rent Roll").rows.size(), 1u);  // header only
  // A template path naming no file means no template.
  fs::path q = generate_model(obj(R"({"deal_data": {"property_name": "X"}})"), dir, dir / "missing.xlsx");
  EXPECT_EQ(readback::read_xlsx(q.string()).titles(), (std::vector<std::string>{"Summary", "Analysis"}));
}

TEST_F(Workbooks, RentRollSummarySheets) {
  json::array parsed = arr(R"([{"doc_type": "rent_roll", "parsed": {"units": [
    {"unit_number": "1", "unit_type": "1BR", "sqft": 700, "status": "occupied", "in_place_rent": 500,
     "market_rent": 600, "lease_end": "2025-03-31"},
    {"unit_number": "2", "unit_type": "1BR", "sqft": 701, "status": "occupied", "in_place_rent": 501,
     "market_rent": 601, "lease_end": "2025-03-01"},
    {"unit_number": "3", "unit_type": "Studio", "sqft": 400, "status": "occupied", "in_place_rent": 450,
     "market_rent": 450, "lease_end": "2025-11-30"},
    {"unit_number": "4", "unit_type": "10BR", "status": "occupied", "in_place_rent": 900, "market_rent": null},
    {"unit_number": "5", "unit_type": "studio", "status": "Occupied", "in_place_rent": 1, "market_rent": 1000},
    {"unit_number": "6", "status": "vacant", "market_rent": 700}
  ]}}])");
  fs::path p = generate_rent_roll_summary(obj(R"({"deal_data": {"property_name": "Oak Park / West"}})"), dir,
                                          &parsed);
  // This name keeps its spaces while "/" still becomes "-", unlike the model's name.
  EXPECT_EQ(p.filename(), "Oak Park - West_Rent_Roll_Summary.xlsx");
  auto wb = readback::read_xlsx(p.string());
  EXPECT_EQ(wb.titles(), (std::vector<std::string>{"Unit Mix", "Loss to Lease", "Lease Expirations"}));

  const auto& m = wb.sheet("Unit Mix");
  EXPECT_EQ(val(m, "A1"), "Oak Park / West \xE2\x80\x94 Unit Mix");
  EXPECT_EQ(wb.font(m.cells.at("A1")).size, "14");
  // 66.7% is 4/6, because the status "Occupied" of unit 5 does not count as occupied. 470.4 is
  // (500+501+450+900+1)/5, where unit 6 has no in-place rent. Type groups are split by case, and
  // unit 6, which has no type, falls under "Unknown". Averages appear as whole numbers: 1BR sqft
  // 700.5 shows as 700. Loss to lease is market minus in-place, so 10BR gives 0−900 = −900.
  std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"A3", "Total Units"}, {"B3", "6"}, {"B4", "66.7%"}, {"B5", "470.4"}, {"A6", "Avg Market Rent"},
      {"B6", "670.2"},  // (600+601+450+1000+700)/5
      {"A8", "Unit Type"}, {"G8", "Loss to Lease"},
      // Code point order: 10BR, 1BR, Studio, Unknown, studio.
      {"A9", "10BR"}, {"B9", "1"}, {"C9", "16.7%"}, {"D9", "0"}, {"E9", "900"}, {"F9", "0"}, {"G9", "-900"},
      {"A10", "1BR"}, {"B10", "2"}, {"C10", "33.3%"}, {"D10", "700"}, {"E10", "500"}, {"F10", "600"},
      {"G10", "100"},
      {"A11", "Studio"}, {"A12", "Unknown"}, {"A13", "studio"}, {"G13", "999"}};
  for (auto& [ref, want] : rows) EXPECT_EQ(val(m, ref), want) << ref;
  // Percentages are stored as text and averages as numbers without a currency format.
  EXPECT_EQ(m.cells.at("B4").type, "inlineStr");
  EXPECT_EQ(m.cells.at("E10").type, "n");
  EXPECT_EQ(wb.fill(m.cells.at("A8")), "FF4472C4");
  EXPECT_EQ(wb.font(m.cells.at("G8")).color, "FFFFFFFF");
  EXPECT_TRUE(wb.font(m.cells.at("G8")).bold);
  // The header spans seven columns, A to G.
  EXPECT_FALSE(m.cells.count("H8"));
  EXPECT_EQ(wb.numfmt(m.cells.at("E10")), "General");

  const auto& l = wb.sheet("Loss to Lease");
  // Only the four lower-case occupied units are listed, so units 5 and 6 are left out. Unit 2
  // gives 100/601 = 16.6%. A null market rent becomes 0, and its percentage is 0.0% rather than a
  // division by zero.
  std::vector<std::pair<std::string, std::optional<std::string>>> lrows = {
      {"A1", "Unit"}, {"F1", "Below Market (%)"},
      {"A2", "1"}, {"E2", "100"}, {"F2", "16.7%"},  // gaps 100, 100 keep rent roll order
      {"A3", "2"}, {"E3", "100"}, {"F3", "16.6%"},
      {"A4", "3"}, {"E4", "0"}, {"F4", "0.0%"},
      {"A5", "4"}, {"D5", "0"}, {"E5", "-900"}, {"F5", "0.0%"}};
  for (auto& [ref, want] : lrows) EXPECT_EQ(val(l, ref), want) << ref;
  EXPECT_FALSE(l.rows.count(6));
  EXPECT_EQ(wb.fill(l.cells.at("F1")), "FF4472C4");

  const auto& e = wb.sheet("Lease Expirations");
  // Lease ends are grouped by year-month: units 1 and 2 fall in 2025-03 and unit 3 in 2025-11.
  // Both shares are taken over four units, the number of lower-case occupied ones: 2/4 = 50.0%,
  // 1/4 = 25.0%.
  std::vector<std::pair<std::string, std::optional<std::string>>> erows = {
      {"A1", "Month"}, {"A2", "2025-03"}, {"B2", "2"}, {"C2", "50.0%"}, {"A3", "2025-11"}, {"B3", "1"},
      {"C3", "25.0%"}};
  for (auto& [ref, want] : erows) EXPECT_EQ(val(e, ref), want) << ref;
  EXPECT_FALSE(e.rows.count(4));
}

TEST_F(Workbooks, RentRollSummaryWithoutUnits) {
  struct Case {
    const char* name;
    const char* parsed;  // nullptr: no parsed data at all
    std::vector<std::pair<std::string, std::optional<std::string>>> top;
  };
  // Without units, the top figures come from the summary object when there is one, otherwise they
  // are zero. The occupancy_rate of 94.5 is already a percentage and is not multiplied again.
  std::vector<Case> cases = {
      {"no parsed data", nullptr, {{"B3", "0"}, {"B4", "0.0%"}, {"B5", "0"}, {"B6", "0"}}},
      {"summary schema",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"total_units": 100, "occupied_units": 95,
           "occupancy_rate": 94.5, "avg_in_place_rent": 1200.5, "avg_market_rent": 1300}}}])",
       {{"B3", "100"}, {"B4", "94.5%"}, {"B5", "1200.5"}, {"B6", "1300"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json::array> parsed;
    if (c.parsed) parsed = arr(c.parsed);
    // A null pointer stands for no parsed documents at all. A missing property name falls back to
    // "Property".
    fs::path p = generate_rent_roll_summary(obj(R"({"deal_data": {}})"), dir, parsed ? &*parsed : nullptr);
    EXPECT_EQ(p.filename(), "Property_Rent_Roll_Summary.xlsx");
    auto wb = readback::read_xlsx(p.string());
    const auto& m = wb.sheet("Unit Mix");
    EXPECT_EQ(val(m, "A1"), "Property \xE2\x80\x94 Unit Mix");
    for (auto& [ref, want] : c.top) EXPECT_EQ(val(m, ref), want) << ref;
    EXPECT_EQ(val(m, "A8"), "Unit Type");
    // With no units there are no unit-type rows, and the other two sheets hold only their headers.
    EXPECT_FALSE(m.rows.count(9));
    EXPECT_EQ(wb.sheet("Loss to Lease").rows.size(), 1u);
    EXPECT_EQ(wb.sheet("Lease Expirations").rows.size(), 1u);
  }
}

TEST(ChecklistItems, Parsing) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  // Lines starting with "N. " (any digit, optionally indented) or "- " start an item, and other
  // lines join the current item with a space. A blank line also adds a space, which shows in "A
  // B" but is trimmed at the end of an item. Text before any marker becomes its own item. "1.5%",
  // "*", "1)", "-nospace" and a bare "1." or "-" are not markers, and U+2028 does not break lines.
  std::vector<Case> cases = {
      {"Intro line\n1. First\ncontinued\n\n2. Second\n- bullet", {"Intro line", "First continued", "Second", "bullet"}},
      {"1. A\n\nB", {"A  B"}},
      {"", {}},
      {" \n\t ", {}},
      {"1.5% vacancy\n* star\n1) paren", {"1.5% vacancy * star 1) paren"}},
      {"1. Top\n   - indented\r\n2.\tTabbed   ", {"Top", "indented", "Tabbed"}},
      {"12.  Spaced\u2028-nospace\n1.\n-", {"Spaced -nospace 1. -"}},
      {"\u0661. Arabic-Indic digit", {"Arabic-Indic digit"}},
  };
  for (auto& c : cases) EXPECT_EQ(_parse_items(c.text), c.items) << c.text;
}

TEST_F(Workbooks, DdChecklist) {
  json::object analysis = obj(R"({"deal_data": {"property_name": "Oak Park"},
    "sections": {"Red Flags": "1. Rents round\n2. Taxes stale",
                 "Questions for Broker / Seller": "1. Why sell?"}})");
  fs::path p = generate_dd_checklist(analysis, dir);
  EXPECT_EQ(p.filename(), "Oak_Park_DD_Checklist.xlsx");
  auto wb = readback::read_xlsx(p.string());
  EXPECT_EQ(wb.titles(), (std::vector<std::string>{"Red Flags", "Broker Questions"}));
  // Every item gets a number in column A, its text in B, "Open" in C, and nothing in D to F.
  const auto& r = wb.sheet("Red Flags");
  const char* heads[] = {"#", "Item", "Status", "Assigned To", "Notes", "Resolved Date"};
  for (int c = 0; c < 6; ++c) {
    std::string ref = std::string(1, static_cast<char>('A' + c)) + "1";
    EXPECT_EQ(val(r, ref), heads[c]);
    EXPECT_TRUE(wb.font(r.cells.at(ref)).bold);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"A2", "1"}, {"B2", "Rents round"}, {"C2", "Open"}, {"A3", "2"}, {"B3", "Taxes stale"}, {"C3", "Open"}};
  for (auto& [ref, want] : rows) EXPECT_EQ(val(r, ref), want) << ref;
  EXPECT_EQ(r.cells.at("A2").type, "n");
  EXPECT_FALSE(r.cells.count("D2"));
  // The lower-case "for" title is not the broker section.
  EXPECT_EQ(wb.sheet("Broker Questions").rows.size(), 1u);

  // The title-cased key is the one read, and the "- " bullet marker is stripped. Generating again
  // rewrites the same file name.
  analysis["sections"].as_object()["Questions For Broker / Seller"] = "- Why now?";
  auto wb2 = readback::read_xlsx(generate_dd_checklist(analysis, dir).string());
  EXPECT_EQ(val(wb2.sheet("Broker Questions"), "B2"), "Why now?");
}
