/*
 * Runs the importer's readers on hand-built raw inputs: rent rolls and twelve-month statements as
 * CSV rows, plus a PDF with text pages and tables. Each test passes the raw object to
 * import_document or import_record. It then reads back the parsed units or monthly series, and the
 * import block of layout, ties, warnings, excluded rows and unmapped lines. Failed ties appear as
 * warnings, while input that is not the named document type throws ImportRefused. import_summary
 * and compare_readings are checked on a rent roll, and the compact ImportedRecord must write the
 * same text and summary as its filled form.
 */
#include "importer/importer.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvane::importer {
namespace {

using Rows = std::vector<std::vector<json::value>>;

// Cells are json::value, so a row can mix strings with numbers, as the statement rows built from
// doubles do; the output keeps the file_type/rows shape.
json::value csv(const Rows& rows) {
  json::array out;
  for (const auto& r : rows) {
    json::array row;
    for (const auto& c : r) row.push_back(c);
    out.push_back(std::move(row));
  }
  return json::object{{"file_type", "csv"}, {"rows", std::move(out)}};
}

// Unit i of the record's parsed units; the checked at() calls throw instead of reading past a
// short array, so a missing unit fails the test.
const json::object& units_at(const json::object& record, std::size_t i) {
  return record.at("parsed").as_object().at("units").as_array().at(i).as_object();
}

// Reads a monthly series as doubles: an empty group reads a key directly under parsed, as "noi" is
// read; otherwise it reads parsed[group][key], such as income.concessions.
std::vector<double> series(const json::object& record, std::string_view group, std::string_view key) {
  std::vector<double> out;
  const json::value& v = group.empty() ? record.at("parsed").as_object().at(key)
                                       : record.at("parsed").as_object().at(group).as_object().at(key);
  for (const auto& x : v.as_array()) out.push_back(x.to_number<double>());
  return out;
}

// Collects, in order, the reason given for each row the import left out, so a test can look for
// one reason without knowing which rows produced it.
std::vector<std::string> reasons(const json::object& record) {
  std::vector<std::string> out;
  for (const auto& e : record.at("import").as_object().at("excluded").as_array())
    out.emplace_back(e.as_object().at("reason").as_string());
  return out;
}

// A title block, a header split over two rows, a group row, a unit row with
// charge rows under it, a per-unit charge total, a vacant unit, a grand
// total, and a section of future residents that repeats a unit.
TEST(RentRollImport, ChargeRowsUnderSplitHeader) {
  // Unit 101 is on row 7, hence ref A7. Its pet line gives other charges of 35 and its (50.00)
  // line a concession of -50. The unlabelled 1,185.00 row is the per-unit total, 1,200 + 35 - 50,
  // and must not become a unit.
  Rows rows = {
      {"Rent Roll with Lease Charges", "", "", "", "", "", "", "", ""},
      {"Maple Court Apartments", "", "", "", "", "", "", "", ""},
      {"As of 12/31/2024", "", "", "", "", "", "", "", ""},
      {"Unit", "Unit", "Unit", "Resident", "Name", "Market", "Charge", "Amount", "Lease"},
      {"", "Type", "Sq Ft", "", "", "Rent", "Code", "", "Expiration"},
      {"Building 1", "", "", "", "", "", "", "", ""},
      {"101", "1BR/1BA", "725", "t0001", "Ann Lee", "$1,250.00", "rent", "1,200.00", "06/30/2025"},
      {"", "", "", "", "", "", "pet", "35.00", ""},
      {"", "", "", "", "", "", "conc", "(50.00)", ""},
      {"", "", "", "", "", "", "", "1,185.00", ""},
      {"102", "2BR/2BA", "980", "", "VACANT", "1,500.00", "", "", ""},
      {"103", "1BR/1BA", "725", "t0002", "Bo Park", "1,250.00", "rent", "1,210.00", "MTM"},
      {"Total", "3 Units", "", "", "", "4,000.00", "", "", ""},
      {"Future Residents/Applicants", "", "", "", "", "", "", "", ""},
      {"102", "2BR/2BA", "980", "t0009", "Cy Diaz", "1,500.00", "rent", "1,480.00", ""},
  };
  json::object r = import_document(csv(rows), "rent_roll", "rr.csv");
  const auto& units = r.at("parsed").as_object().at("units").as_array();
  // Three units: the copy of 102 under Future Residents is excluded, so 102 is counted once.
  ASSERT_EQ(units.size(), 3u);
  const auto& a = units_at(r, 0);
  EXPECT_EQ(a.at("unit_number"), "101");
  EXPECT_EQ(a.at("unit_type"), "1BR/1BA");
  EXPECT_EQ(a.at("sqft").to_number<double>(), 725);
  EXPECT_EQ(a.at("in_place_rent").to_number<double>(), 1200);
  EXPECT_EQ(a.at("market_rent").to_number<double>(), 1250);
  EXPECT_EQ(a.at("concession").to_number<double>(), -50);
  EXPECT_EQ(a.at("other_charges").to_number<double>(), 35);
  EXPECT_EQ(a.at("status"), "occupied");
  EXPECT_EQ(a.at("lease_end"), "2025-06-30");
  EXPECT_EQ(a.at("ref"), "A7");
  const auto& b = units_at(r, 1);
  EXPECT_EQ(b.at("status"), "vacant");
  EXPECT_EQ(b.at("in_place_rent").to_number<double>(), 0);
  const auto& c = units_at(r, 2);
  EXPECT_EQ(c.at("status"), "month_to_month");
  EXPECT_TRUE(c.at("lease_end").is_null());
  const auto& summary = r.at("parsed").as_object().at("summary").as_object();
  EXPECT_EQ(summary.at("total_units").to_number<double>(), 3);
  EXPECT_EQ(summary.at("occupied_units").to_number<double>(), 2);
  // Two occupied out of three units is 66.666…, rounded to two places.
  EXPECT_EQ(summary.at("occupancy_rate").to_number<double>(), 66.67);
  // The average covers occupied units only: (1,200 + 1,210) / 2 = 1,205, whereas all three units
  // with the vacant 0 would give 803.33.
  EXPECT_EQ(summary.at("avg_in_place_rent").to_number<double>(), 1205);
  // The header spans rows 4 and 5; the split "Unit"/"Sq Ft" is the area.
  const auto& layout = r.at("import").as_object().at("layout").as_object();
  EXPECT_EQ(layout.at("columns").as_object().at("sqft").as_object().at("header"), "Unit Sq Ft");
  // Tenant maps to column E, headed "Name", which holds the names; column D is headed "Resident"
  // but holds codes.
  EXPECT_EQ(layout.at("columns").as_object().at("tenant").as_object().at("column"), "E");
  EXPECT_EQ(layout.at("header_rows").as_array().size(), 2u);
  // The unit count and market total tie.
  const auto& ties = r.at("import").as_object().at("ties").as_array();
  // Two ties: the printed "3 Units" against the three units read, and the 4,000 market total
  // against 1,250 + 1,500 + 1,250.
  ASSERT_EQ(ties.size(), 2u);
  for (const auto& t : ties) EXPECT_TRUE(t.as_object().at("ok").as_bool()) << dump_answer(t);
  auto why = reasons(r);
  EXPECT_NE(std::find(why.begin(), why.end(), "title or group row"), why.end());
  EXPECT_NE(std::find(why.begin(), why.end(), "total row"), why.end());
  EXPECT_NE(std::find(why.begin(), why.end(), "in the section \"Future Residents/Applicants\""), why.end());
  // The record's members, in order.
  std::vector<std::string> keys;
  for (const auto& kv : r) keys.emplace_back(kv.key());
  // Member order is part of the record's output, so the test pins it.
  EXPECT_EQ(keys, (std::vector<std::string>{"doc_type", "parsed", "source_refs", "raw", "tokens", "filename", "import"}));
}

TEST(RentRollImport, CombinedStatusesAndChargeColumns) {
  // Statuses are combined words and charges have their own columns. For 01-101 the Total is 1,250
  // + 25 - 100 = 1,175, with "-" read as zero.
  Rows rows = {
      {"Bldg/Unit", "Floorplan", "SQFT", "Unit/Lease Status", "Market + Addl.", "Scheduled Rent", "Pet Rent",
       "Parking", "Concession", "Total"},
      {"01-101", "A1", "700", "Occupied", "1,300.00", "1,250.00", "25.00", "-", "(100.00)", "1,175.00"},
      {"01-102", "A1", "700", "Occupied-NTV", "1,300.00", "1,240.00", "-", "50.00", "-", "1,290.00"},
      {"01-103", "A1", "700", "Vacant-Leased", "1,300.00", "-", "-", "-", "-", "-"},
      {"01-104", "B2", "1,010", "Model", "1,650.00", "-", "-", "-", "-", "-"},
      {"01-105", "B2", "1,010", "Down", "1,650.00", "-", "-", "-", "-", "-"},
      {"01-106", "B2", "1,010", "Applicant", "1,650.00", "1,600.00", "-", "-", "-", "1,600.00"},
      {"01-107", "B2", "1,010", "Occupied-NTVL", "1,650.00", "1,620.00", "-", "-", "-", "1,620.00"},
      {"01-108", "B2", "1,010", "Mystery", "1,650.00", "-", "-", "-", "-", "-"},
  };
  json::object r = import_document(csv(rows), "rent_roll", "rr.csv");
  const auto& units = r.at("parsed").as_object().at("units").as_array();
  ASSERT_EQ(units.size(), 7u);  // the applicant is left out
  // Expected values in output order. With 01-106 dropped, every unit after 01-105 sits one index
  // lower than its row. Model and Down are vacant and non-revenue, while Vacant-Leased and Mystery
  // are vacant without that flag.
  struct Want {
    const char* number;
    const char* status;
    double in_place, other, concession;
    bool non_revenue;
  } want[] = {
      {"01-101", "occupied", 1250, 25, -100, false}, {"01-102", "occupied", 1240, 50, 0, false},
      {"01-103", "vacant", 0, 0, 0, false},          {"01-104", "vacant", 0, 0, 0, true},
      {"01-105", "vacant", 0, 0, 0, true},           {"01-107", "occupied", 1620, 0, 0, false},
      {"01-108", "vacant", 0, 0, 0, false},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& u = units_at(r, i);
    EXPECT_EQ(u.at("unit_number"), want[i].number);
    EXPECT_EQ(u.at("status"), want[i].status) << want[i].number;
    EXPECT_EQ(u.at("in_place_rent").to_number<double>(), want[i].in_place) << want[i].number;
    EXPECT_EQ(u.at("other_charges").to_number<double>(), want[i].other) << want[i].number;
    EXPECT_EQ(u.at("concession").to_number<double>(), want[i].concession) << want[i].number;
    EXPECT_EQ(u.at("non_revenue").as_bool(), want[i].non_revenue) << want[i].number;
  }
  // Index 3 is 01-104, whose "1,010" is read as 1010 once its thousands separator is dropped.
  EXPECT_EQ(units_at(r, 3).at("sqft").to_number<double>(), 1010);
  const auto& warnings = r.at("import").as_object().at("warnings").as_array();
  // Only the unrecognised status Mystery warns, and the unit is still read as vacant.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(std::string(warnings[0].as_string()).find("Mystery"), std::string::npos);
}

TEST(RentRollImport, MalformedValuesWarnWithTheirCell) {
  // The market total of 2,100 against 1,000 + 1,000 leaves a gap of 100; rent "n/a" sits in cell
  // D2 and the impossible date 13/45/2024 in E2.
  Rows rows = {
      {"Unit", "Tenant", "Market Rent", "Rent", "Lease From", "Lease To"},
      {"1", "A. Smith", "1000", "n/a", "13/45/2024", "2025-01-31"},
      {"2", "", "1000", "0", "", ""},
      {"Totals", "", "2,100.00", "0", "", ""},
  };
  json::object r = import_document(csv(rows), "rent_roll", "rr.csv");
  const auto& u = units_at(r, 0);
  // An unreadable rent becomes 0 and an unreadable date becomes null, and each gives a warning
  // that names its cell.
  EXPECT_EQ(u.at("in_place_rent").to_number<double>(), 0);
  EXPECT_TRUE(u.at("lease_start").is_null());
  EXPECT_EQ(u.at("lease_end"), "2025-01-31");
  EXPECT_EQ(units_at(r, 1).at("status"), "vacant");  // no status column, no tenant
  std::string warnings = dump_answer(r.at("import").as_object().at("warnings"));
  EXPECT_NE(warnings.find("D2"), std::string::npos);
  EXPECT_NE(warnings.find("E2"), std::string::npos);
  // The market total is off by 100: a failed tie is a warning, not a failure.
  EXPECT_NE(warnings.find("market rent total"), std::string::npos);
}

// A renewed lease starts years after its tenant moved in: the move-in date
// stands in for the lease start only in a report without a lease-start
// column, and then the import says so, naming the column as printed.
TEST(RentRollImport, MoveInStandsInOnlyWithoutALeaseStartColumn) {
  // Each case lists the expected lease_start per unit (null for none) and the exact list of
  // warnings.
  struct Case {
    const char* what;
    Rows rows;
    std::vector<json::value> starts;
    std::vector<std::string> warnings;
  } cases[] = {
      {"both columns",
       {{"Unit", "Rent", "Lease From", "Move-in"},
        {"103", "1,480.00", "12/01/2024", "12/01/2023"},
        {"104", "1,210.00", "", "03/15/2022"}},  // a lease start left blank stays blank
       {"2024-12-01", nullptr},
       {}},
      {"no lease-start column",
       {{"Unit", "Rent", "Move In", "Lease To"},
        {"103", "1,480.00", "12/01/2023", "11/30/2025"},
        {"104", "0", "", ""}},
       {"2023-12-01", nullptr},
       {"Lease start taken from Move In"}},
      {"no lease-start column, no move-in date",
       {{"Unit", "Rent", "Move-In Date"}, {"103", "1,480.00", ""}, {"104", "1,210.00", ""}},
       {nullptr, nullptr},
       {}},
  };
  // In the first case, 104's blank Lease From stays null even though it moved in 03/15/2022. In
  // the second, 103 takes its Move In date and the warning quotes the header as printed. In the
  // third, the move-in cells are empty, so no date is taken and no warning is expected.
  for (const auto& c : cases) {
    json::object r = import_document(csv(c.rows), "rent_roll", "rr.csv");
    for (std::size_t i = 0; i < c.starts.size(); ++i)
      EXPECT_EQ(units_at(r, i).at("lease_start"), c.starts[i]) << c.what << ", unit " << i;
    std::vector<std::string> warnings;
    for (const auto& w : r.at("import").as_object().at("warnings").as_array()) warnings.emplace_back(w.as_string());
    EXPECT_EQ(warnings, c.warnings) << c.what;
    // import_summary must carry the record's warnings through unchanged.
    EXPECT_EQ(import_summary(r).at("warnings"), r.at("import").as_object().at("warnings")) << c.what;
  }
}

TEST(RentRollImport, RefusesWhatIsNoRentRoll) {
  // A letter with no header row, a header with no rent column, and a plain-text file each throw
  // ImportRefused.
  EXPECT_THROW(import_document(csv({{"Dear investor,"}, {"Please find attached."}}), "rent_roll", "x.csv"),
               ImportRefused);
  EXPECT_THROW(import_document(csv({{"Unit", "Tenant", "Notes"}, {"1", "A", "b"}}), "rent_roll", "x.csv"),
               ImportRefused);  // no rent column
  EXPECT_THROW(import_document(json::object{{"file_type", "txt"}, {"text", "Unit Rent"}}, "rent_roll", "x.txt"),
               ImportRefused);
}

// A three-month statement with account, description and Total columns. line sets Total to a + b +
// c, so every Total-column tie holds, and each subtotal equals its lines, e.g. Total Rental Income
// 10,000 - 300 - 500 - 100 = 9,100. Header and group rows carry blank amounts.
Rows t12_rows() {
  auto months = [](std::vector<json::value> first) {
    std::vector<json::value> row = std::move(first);
    for (const char* m : {"Jan-24", "Feb-24", "Mar-24"}) row.emplace_back(m);
    row.emplace_back("Total");
    return row;
  };
  auto line = [](const char* code, const char* label, double a, double b, double c) {
    return std::vector<json::value>{json::value(code), json::value(label), json::value(a), json::value(b),
                                    json::value(c), json::value(a + b + c)};
  };
  // By position, index 8 is Total Rental Income and index 25 is TOTAL OPERATING EXPENSES; a later
  // test edits and truncates at these.
  return {
      {"Maple Court", "", "", "", "", ""},
      {"12 Month Statement", "", "", "", "", ""},
      months({"Account", "Description"}),
      {"", "RENTAL INCOME", "", "", "", ""},
      line("4000", "Gross Potential Rent", 10000, 10000, 10200),
      line("4010", "Loss to Lease", -300, -300, -250),
      line("4020", "Vacancy Loss", -500, -400, -600),
      line("4030", "Concessions", -100, 0, 0),
      line("", "Total Rental Income", 9100, 9300, 9350),
      {"", "OTHER INCOME", "", "", "", ""},
      line("4400", "Pet Rent", 100, 100, 100),
      line("4410", "Late Fees", 50, 75, 25),
      line("", "Total Other Income", 150, 175, 125),
      line("", "TOTAL INCOME", 9250, 9475, 9475),
      {"", "OPERATING EXPENSES", "", "", "", ""},
      {"", "Payroll", "", "", "", ""},
      line("5110", "Salaries", 1000, 1000, 1000),
      line("5120", "Payroll Taxes", 100, 100, 100),
      line("", "Total Payroll", 1100, 1100, 1100),
      line("5200", "Repairs", 200, 300, -50),
      line("5300", "Electric", 150, 150, 150),
      line("5400", "Management Fees", 370, 379, 379),
      line("5500", "Insurance", 250, 250, 250),
      line("5600", "Real Estate Taxes", 800, 800, 800),
      line("5700", "Miscellaneous", 10, 10, 10),
      line("", "TOTAL OPERATING EXPENSES", 2880, 2989, 2639),
      line("", "NET OPERATING INCOME", 6370, 6486, 6836),
      line("7000", "Capital Expenditures", 500, 0, 0),
      line("7100", "Mortgage Interest", 2000, 2000, 2000),
      line("", "NET INCOME", 3870, 4486, 4836),
  };
}

TEST(T12Import, SectionsCategoriesAndTies) {
  json::object r = import_document(csv(t12_rows()), "t12", "t12.csv");
  const auto& parsed = r.at("parsed").as_object();
  // Month headers like "Jan-24" come out as "Jan 2024".
  EXPECT_EQ(dump_answer(parsed.at("months")), R"(["Jan 2024","Feb 2024","Mar 2024"])");
  EXPECT_EQ(series(r, "income", "gross_potential_rent"), (std::vector<double>{10000, 10000, 10200}));
  // Loss to lease and vacancy are summed and stored as positive: January 300 + 500 = 800, February
  // 300 + 400 = 700, March 250 + 600 = 850.
  EXPECT_EQ(series(r, "income", "loss_to_vacancy"), (std::vector<double>{800, 700, 850}));
  EXPECT_EQ(series(r, "income", "concessions"), (std::vector<double>{100, 0, 0}));
  EXPECT_EQ(series(r, "income", "other_income"), (std::vector<double>{150, 175, 125}));
  EXPECT_EQ(series(r, "income", "effective_gross_income"), (std::vector<double>{9250, 9475, 9475}));
  // Salaries 1,000, payroll taxes 100 and Miscellaneous 10 make 1,110.
  EXPECT_EQ(series(r, "expenses", "other"), (std::vector<double>{1110, 1110, 1110}));  // payroll taxes are payroll
  EXPECT_EQ(series(r, "expenses", "repairs_maintenance"), (std::vector<double>{200, 300, -50}));  // a credit keeps its sign
  EXPECT_EQ(series(r, "expenses", "utilities"), (std::vector<double>{150, 150, 150}));
  EXPECT_EQ(series(r, "expenses", "management_fee"), (std::vector<double>{370, 379, 379}));
  EXPECT_EQ(series(r, "expenses", "property_tax"), (std::vector<double>{800, 800, 800}));
  // NOI equals TOTAL INCOME less TOTAL OPERATING EXPENSES: 9,250 - 2,880 = 6,370 in January.
  EXPECT_EQ(series(r, "", "noi"), (std::vector<double>{6370, 6486, 6836}));
  // Every line is kept; those below NOI never enter it.
  const auto& lines = parsed.at("lines").as_array();
  // Every row with amounts counts, subtotals included, from Gross Potential Rent to NET INCOME;
  // rows with blank amounts are not lines, which puts Capital Expenditures at index 20.
  EXPECT_EQ(lines.size(), 23u);
  const auto& capex = lines[20].as_object();
  EXPECT_EQ(capex.at("label"), "Capital Expenditures");
  EXPECT_EQ(capex.at("section"), "below_noi");
  EXPECT_TRUE(capex.at("category").is_null());
  EXPECT_EQ(lines[0].as_object().at("account"), "4000");
  // B5 is the label column on the fifth row, the first row with amounts.
  EXPECT_EQ(lines[0].as_object().at("ref"), "B5");
  // Subtotals, NOI per month and for the year, and each Total column tie.
  std::size_t ok = 0, failed = 0;
  for (const auto& t : r.at("import").as_object().at("ties").as_array())
    (t.as_object().at("ok").as_bool() ? ok : failed)++;
  EXPECT_EQ(failed, 0u) << dump_answer(r.at("import").as_object().at("ties"));
  // The five subtotals are Total Rental Income, Total Other Income, TOTAL INCOME, Total Payroll
  // and TOTAL OPERATING EXPENSES. NOI ties once for each of the three months and once for the
  // year, and each line has one Total-column tie.
  EXPECT_EQ(ok, 5u /*subtotals*/ + 4u /*noi*/ + 23u /*total column*/);
  // "Miscellaneous" matches no category: other, and listed as unmapped.
  const auto& unmapped = r.at("import").as_object().at("unmapped").as_array();
  ASSERT_EQ(unmapped.size(), 1u);
  EXPECT_EQ(unmapped[0].as_object().at("label"), "Miscellaneous");
}

TEST(T12Import, FailedTieIsAWarningAndComputedNoiWithoutItsLine) {
  Rows rows = t12_rows();
  // January no longer matches its lines (9,100), and the row's Total of 27,750 no longer matches
  // 9,000 + 9,300 + 9,350 = 27,650.
  rows[8][2] = json::value(9000);  // Total Rental Income, Jan, off by 100
  rows.resize(26);                 // no NOI line and nothing below it
  json::object r = import_document(csv(rows), "t12", "t12.csv");
  // Without the NOI line the figures still equal income less expenses, e.g. February 9,475 - 2,989
  // = 6,486.
  EXPECT_EQ(series(r, "", "noi"), (std::vector<double>{6370, 6486, 6836}));
  std::string warnings = dump_answer(r.at("import").as_object().at("warnings"));
  EXPECT_NE(warnings.find("Total Rental Income"), std::string::npos);
}

TEST(T12Import, NoRentLineNamedGprTakesTheRentLines) {
  // Full month names over three columns, labels in column A, and no account or Total column.
  Rows rows = {
      {"", "January 2024", "February 2024", "March 2024"},
      {"Rental Income", 5000, 5000, 5000},
      {"Pet Rent", 50, 50, 50},
      {"Insurance", 100, 100, 100},
  };
  json::object r = import_document(csv(rows), "t12", "t.csv");
  // With no line named Gross Potential Rent, Rental Income supplies it at 5,000 a month, and other
  // income is Pet Rent 50 + Insurance 100 = 150.
  EXPECT_EQ(series(r, "income", "gross_potential_rent"), (std::vector<double>{5000, 5000, 5000}));
  // No expense header or total income line: "Insurance" is still income.
  EXPECT_EQ(series(r, "income", "other_income"), (std::vector<double>{150, 150, 150}));
  // A sheet with two months and a single "Rent" line is refused.
  EXPECT_THROW(import_document(csv({{"Label", "Jan 2024", "Feb 2024"}, {"Rent", 1, 2}}), "t12", "t.csv"),
               ImportRefused);
}

TEST(T12Import, CategoryOfEachLabel) {
  // Each label is paired with the category it must map to; "Payroll Taxes" is expected as other
  // while "Real Estate Taxes" is property_tax.
  struct Case {
    const char* label;
    const char* category;  // "" for a subtotal
  } income[] = {
      {"Gross Potential Rent", "gross_potential_rent"}, {"Market Rent - Residential", "gross_potential_rent"},
      {"Loss/Gain to Lease", "loss_to_vacancy"},         {"Gain/Loss to Lease", "loss_to_vacancy"},
      {"Less: Vacancy", "loss_to_vacancy"},              {"Bad Debt Write-Off", "loss_to_vacancy"},
      {"Model Unit", "loss_to_vacancy"},                 {"Move-In Specials", "concessions"},
      {"Free Rent", "concessions"},                      {"Pet Rent", "other_income"},
      {"Utility Reimbursement (RUBS)", "other_income"},  {"Total Revenue", ""},
  }, expense[] = {
      {"Management Fees", "management_fee"},     {"Property Insurance", "insurance"},
      {"Real Estate Taxes", "property_tax"},     {"Payroll Taxes", "other"},
      {"Management Salaries", "other"},          {"R&M - Plumbing", "repairs_maintenance"},
      {"Make Ready / Turnover", "repairs_maintenance"}, {"Water/Sewer", "utilities"},
      {"Electricity - Common", "utilities"},     {"Landscaping", "other"},
      {"General & Administrative", "other"},     {"Net Operating Income (NOI)", ""},
  };
  // Each label gets 10 in each of three months and there is no Total column. The "OPERATING
  // EXPENSES" row is the only section break, and Capital Expenditures follows the NOI label.
  Rows rows = {{"", "Jan 2024", "Feb 2024", "Mar 2024"}};
  for (const auto& c : income) rows.push_back({c.label, 10, 10, 10});
  rows.push_back({"OPERATING EXPENSES"});
  for (const auto& c : expense) rows.push_back({c.label, 10, 10, 10});
  rows.push_back({"Capital Expenditures", 5, 5, 5});
  json::object r = import_document(csv(rows), "t12", "t.csv");
  const auto& lines = r.at("parsed").as_object().at("lines").as_array();
  // 12 income labels + 12 expense labels + the capital line = 25, so the section header row is not
  // a line.
  ASSERT_EQ(lines.size(), std::size(income) + std::size(expense) + 1);
  std::size_t i = 0;
  // i walks lines in input order across both tables, so a dropped or reordered line fails the
  // label check.
  for (const auto* group : {&income, &expense})
    for (const auto& c : *group) {
      const auto& l = lines[i++].as_object();
      EXPECT_EQ(l.at("label"), c.label);
      // An empty category string marks a subtotal, whose category must be null.
      if (*c.category) EXPECT_EQ(l.at("category"), c.category) << c.label;
      else EXPECT_TRUE(l.at("category").is_null()) << c.label;
    }
  EXPECT_EQ(lines.back().as_object().at("section"), "below_noi");
}

TEST(RentRollImport, GroupTotalsAreNoUnits) {
  // Each building has a group row above its units and a labelled total below; neither may become a
  // unit.
  Rows rows = {{"Unit", "Type", "Market Rent", "Rent"},  {"Building 100", "", "", ""},
               {"101", "1x1", "900", "850"},              {"102", "1x1", "900", "875"},
               {"Building 100 Total", "", "1,800.00", "1,725.00"}, {"Building 200", "", "", ""},
               {"201", "2x2", "1,200", "1,150"},          {"Building 200 Total", "", "1,200.00", "1,150.00"},
               {"Grand Total", "", "3,000.00", "2,875.00"}};
  json::object r = import_document(csv(rows), "rent_roll", "rr.csv");
  EXPECT_EQ(r.at("parsed").as_object().at("units").as_array().size(), 3u);
  const auto& ties = r.at("import").as_object().at("ties").as_array();
  // Building 100: market 1,800 and rent 850 + 875 = 1,725; Building 200: 1,200 and 1,150; grand
  // total: 3,000 and 2,875.
  EXPECT_EQ(ties.size(), 6u);  // market and rent for each building and the grand total
  for (const auto& t : ties) EXPECT_TRUE(t.as_object().at("ok").as_bool()) << dump_answer(t);
}

TEST(ImportSummary, RentRollAndModelDifferences) {
  Rows rows = {{"Unit", "Status", "Market Rent", "Rent"},
               {"1", "Occupied", "1000", "950"},
               {"2", "Vacant", "1000", "0"}};
  // An empty document type leaves the type to the importer, which must report rent_roll here.
  json::object r = import_document(csv(rows), "", "rr.csv");
  EXPECT_EQ(r.at("doc_type"), "rent_roll");
  json::object s = import_summary(r);
  EXPECT_EQ(dump_answer(s.at("units")), "2");
  EXPECT_EQ(dump_answer(s.at("occupied_units")), "1");
  // In-place rent is the occupied unit's 950, with the vacant unit adding nothing; market rent is
  // 1,000 + 1,000.
  EXPECT_EQ(s.at("monthly_in_place_rent").to_number<double>(), 950);
  EXPECT_EQ(s.at("monthly_market_rent").to_number<double>(), 2000);
  json::object model = json::parse(R"({"doc_type":"rent_roll","parsed":{"units":[
      {"unit_number":"1","status":"occupied","in_place_rent":900,"market_rent":1000}]}})").as_object();
  // The model reading goes first and the import second, matching the model/import order in the
  // output.
  json::object d = compare_readings(model, r);
  EXPECT_EQ(dump_answer(d.at("unit_count")), R"({"model":1,"import":2})");
  // Only unit 1 is in both readings, and only its rent differs: 900 against 950.
  ASSERT_EQ(d.at("units").as_array().size(), 1u);
  EXPECT_EQ(d.at("units").as_array()[0].as_object().at("field"), "in_place_rent");
}

// The route writes a rent roll's units from their compact list; the text
// must be what the filled record's would be, at any depth, and the summary
// the same.
TEST(ImportedRecord, CompactUnitsWriteWhatTheFilledRecordWrites) {
  // The cases cover a quoted name with non-ASCII text, a dollar sign, a parenthesised negative
  // rent and several date forms; a charge-row layout under a split header; a PDF with one table
  // per page; and a statement, which has no units.
  Rows plain = {{"Rent Roll", "", "", "", "", "", ""},
                {"Unit", "Type", "Status", "Resident", "Market Rent", "Rent", "Lease To"},
                {"A-101", "1x1", "Occupied", "Maria de los Angeles \u00c1lvarez \"Mia\"", "$1,250.50", "1,200", "MTM"},
                {"A-102", "2x2", "Vacant-Unrented", "", "1,500", "-", ""},
                {"A-103", "2x2", "Offsite storage", "Ann Lee", "1,500", "1,450", "2025-06-30"},
                {"A-104", "1x1", "Occupied-NTV", "Bo", "1,250", "(25.00)", "15-Jan-2026"},
                {"Total", "", "", "", "5,500.50", "4,625.00", ""}};
  Rows charges = {{"Unit", "Unit", "Unit", "Resident", "Name", "Market", "Charge", "Amount", "Move In"},
                  {"", "Type", "Sq Ft", "", "", "Rent", "Code", "", ""},
                  {"101", "1BR/1BA", "725", "t0001", "Ann Lee", "$1,250.00", "rent", "1,200.00", "1/15/24"},
                  {"", "", "", "", "", "", "pet", "35.00", ""},
                  {"", "", "", "", "", "", "conc", "(50.00)", ""},
                  {"102", "2BR/2BA", "980", "", "VACANT", "1,500.00", "", "", ""}};
  json::value pdf = json::object{
      {"file_type", "pdf"},
      {"text_pages", json::array{json::object{{"page", 1}, {"text", "Unit Rent 7 900"}},
                                 json::object{{"page", 2}, {"text", "Unit Rent 8 950"}}}},
      {"tables", json::array{json::array{json::array{"Unit", "Status", "Rent"}, json::array{"7", "Occupied", "900"}},
                             json::array{json::array{"Unit", "Status", "Rent"}, json::array{"8", "Occupied", "950"}}}}};
  Rows t12 = {{"Account", "Jan 2024", "Feb 2024", "Mar 2024", "Total"},
              {"Rental Income", "1000", "1000", "1000", "3000"},
              {"Repairs", "100", "100", "100", "300"},
              {"Net Operating Income", "900", "900", "900", "2700"}};
  const std::pair<json::value, const char*> cases[] = {
      {csv(plain), "rent_roll"}, {csv(charges), "rent_roll"}, {pdf, "rent_roll"}, {csv(t12), "t12"}};
  for (const auto& [raw, type] : cases) {
    // import_record keeps a rent roll's units apart from the record, so parsed.units stays empty
    // and filled() must supply them.
    ImportedRecord parts = import_record(raw, type, "file.csv");
    json::value filled = ImportedRecord{.record = parts.record, .units = parts.units}.filled();
    if (std::string_view(type) == "rent_roll") {
      EXPECT_EQ(parts.record.at("parsed").as_object().at("units"), json::array());
      EXPECT_GT(filled.as_object().at("parsed").as_object().at("units").as_array().size(), 1u);
    }
    // The written text must match at several starting depths, not only at the top level; each
    // stream of pieces is joined and compared whole.
    for (int depth : {0, 1, 3}) {
      std::string written, expected;
      parts.write_file(depth, [&](std::string_view t) { written.append(t); });
      dump_file_pieces(filled, depth, [&](std::string_view t) { expected.append(t); });
      EXPECT_EQ(written, expected) << type << " at depth " << depth;
    }
    // The summary from the compact parts must equal the summary from the filled object.
    EXPECT_EQ(import_summary(parts), import_summary(filled.as_object()));
    // The filled form must equal a direct import_document of the same raw input.
    EXPECT_EQ(filled, json::value(import_document(raw, type, "file.csv")));
  }
}

}  // namespace
}  // namespace tolvane::importer
