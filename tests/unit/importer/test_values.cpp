/*
 * Table-driven checks of the importer's cell readers. read_money turns currency text,
 * parenthesised or trailing-minus negatives, dashes and blanks into an optional amount. read_date
 * and read_month normalise dates and month headers to fixed text forms. header_key, label_words,
 * has_phrase, is_account_code and column_letter normalise labels and columns. Each case feeds one
 * json::value cell and compares the result with an expected optional, and dump_answer prints the
 * cell so a failing row can be found.
 */
#include "importer/values.hpp"

#include <gtest/gtest.h>

namespace tolvane::importer {
namespace {

// Blanks, a lone dash and null all read as zero, while text that is not a number reads as nullopt.
// holds_amount then tells a real amount apart from those zero-valued placeholders: "(5.00)" holds
// one, but "-" and "" do not.
TEST(ImporterValues, MoneyAsExportsWriteIt) {
  struct Case {
    json::value cell;
    std::optional<double> want;
  } cases[] = {
      {json::value("$1,234.50"), 1234.5},  {json::value("(123.00)"), -123.0}, {json::value("-123"), -123.0},
      {json::value("123.00-"), -123.0},    {json::value("-"), 0.0},           {json::value("\xE2\x80\x94"), 0.0},
      {json::value(""), 0.0},              {json::value("  "), 0.0},          {json::value(nullptr), 0.0},
      {json::value("1250"), 1250.0},       {json::value(1250), 1250.0},       {json::value(99.5), 99.5},
      {json::value("$ (1,000)"), -1000.0}, {json::value("\xC2\xA0" "42\xC2\xA0"), 42.0},
      {json::value("abc"), std::nullopt},  {json::value("12/01/2024"), std::nullopt},
      {json::value("1.2.3"), std::nullopt}, {json::value("N/A"), std::nullopt},
  };
  // EXPECT_EQ compares optionals, so a nullopt result and a 0.0 result count as different: "-"
  // must give 0.0, but "N/A" must give nothing.
  for (const auto& c : cases) EXPECT_EQ(read_money(c.cell), c.want) << dump_answer(c.cell);
  EXPECT_FALSE(holds_amount(json::value("-")));
  EXPECT_FALSE(holds_amount(json::value("")));
  EXPECT_TRUE(holds_amount(json::value("(5.00)")));
}

// Each case checks an ISO date string and an ok flag. An empty or dash cell gives nullopt with ok
// still true, since there is nothing to read. Text shaped like a date but impossible, such as
// February 30 or month 13, gives nullopt with ok false. Serials 45306 and 45306.5 both map to
// 2024-01-15, so a fractional time is dropped.
TEST(ImporterValues, DatesInEveryFormAndNothingElse) {
  struct Case {
    json::value cell;
    std::optional<std::string> want;
    bool ok;
  } cases[] = {
      {json::value("01/15/2024"), "2024-01-15", true},
      {json::value("1/5/24"), "2024-01-05", true},
      {json::value("2024-01-15"), "2024-01-15", true},
      {json::value("2024-01-15 00:00:00"), "2024-01-15", true},  // a date cell
      {json::value("15-Jan-2024"), "2024-01-15", true},
      {json::value(45306), "2024-01-15", true},    // Excel serial
      {json::value(45306.5), "2024-01-15", true},  // with a time
      {json::value("45306"), "2024-01-15", true},  // serial stored as text
      {json::value(""), std::nullopt, true},
      {json::value("-"), std::nullopt, true},
      {json::value("2/30/2024"), std::nullopt, false},
      {json::value("13/01/2024"), std::nullopt, false},
      {json::value("Jan 15 2024"), std::nullopt, false},
      {json::value("soon"), std::nullopt, false},
      {json::value(true), std::nullopt, true},
  };
  for (const auto& c : cases) {
    // ok is reset to true on every pass, so a case expecting true shows that read_date left it
    // alone rather than inheriting a false from an earlier case.
    bool ok = true;
    EXPECT_EQ(read_date(c.cell, ok), c.want) << dump_answer(c.cell);
    EXPECT_EQ(ok, c.ok) << dump_answer(c.cell);
  }
}

// Headers normalise to a three-letter month and a four-digit year, and a two-digit year widens, so
// Jan-24 becomes Jan 2024. A bare month keeps no year, and words after the year are ignored. A
// second year or a month number of 13 rejects the header.
TEST(ImporterValues, MonthHeaders) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"Jan 2024", "Jan 2024"},   {"Jan-24", "Jan 2024"},      {"January 2024", "Jan 2024"},
      {"2024-01", "Jan 2024"},    {"01/2024", "Jan 2024"},     {"2024-03-31 00:00:00", "Mar 2024"},
      {"Sept 2023", "Sep 2023"},  {"Dec", "Dec"},              {"Feb 2024 Actual", "Feb 2024"},
      {"Total", std::nullopt},    {"March Madness", std::nullopt}, {"Jan 2024 2025", std::nullopt},
      {"13/2024", std::nullopt},  {"Account", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_month(json::value(c.text)), c.want) << c.text;
  EXPECT_EQ(read_month(json::value(45306)), std::nullopt);  // an amount is no month
}

// header_key lower-cases and drops spaces and punctuation, so "Sq. Ft." becomes sqft. label_words
// turns each run of punctuation and spaces into one space and trims, so "R&M - Turnover" gives
// three words. Two digits are too short for an account code, while four digits, or digits split by
// a dash or dot, qualify. column_letter is zero-based: 0 is A, 26 is AA, and 27 is AB.
TEST(ImporterValues, KeysWordsCodesAndColumns) {
  EXPECT_EQ(header_key("Unit #"), "unit");
  EXPECT_EQ(header_key("Sq. Ft."), "sqft");
  EXPECT_EQ(header_key("Market + Addl."), "marketaddl");
  EXPECT_EQ(header_key("Unit/Lease Status"), "unitleasestatus");
  EXPECT_EQ(label_words("Repairs & Maintenance"), "repairs maintenance");
  EXPECT_EQ(label_words("  Gain/Loss to Lease "), "gain loss to lease");
  EXPECT_EQ(label_words("R&M - Turnover"), "r m turnover");
  EXPECT_TRUE(has_phrase("gain loss to lease", "loss to lease"));
  EXPECT_FALSE(has_phrase("landscaping", "gas"));
  EXPECT_TRUE(is_account_code("4000-0000"));
  EXPECT_TRUE(is_account_code("5110"));
  EXPECT_TRUE(is_account_code("61.100"));
  EXPECT_FALSE(is_account_code("Payroll"));
  EXPECT_FALSE(is_account_code("12"));
  EXPECT_EQ(column_letter(0), "A");
  EXPECT_EQ(column_letter(27), "AB");
}

}  // namespace
}  // namespace tolvane::importer
