/*
 * Reads and writes calendar dates for the lease and T12 checks. parse_iso_date accepts only exact
 * YYYY-MM-DD text that names a real day, and month_end_of_label turns a T12 column label into the
 * last day of the month it names. days_since_epoch and date_of_days convert between a date and a
 * day count, so a gap in days is a subtraction. The helpers in the unnamed namespace serve only
 * these readers, and days_in_month is the one month-length rule they all share.
 */
#include "underwrite/dates.hpp"

#include <array>
#include <cctype>
#include <cstdio>

namespace tolvane::uw {

namespace {

// Gregorian rule: 2024 and 2000 are leap years, 1900 and 2023 are not.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Accumulates decimal digits with no sign or overflow handling. Callers pass only strings that
// all_digits accepted, and those strings are at most four characters long.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The unsigned char cast keeps std::isspace defined for bytes above 127.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// 1..12 for an English month name or its usual short forms, else 0.
int month_of_name(std::string_view word) {
  static const std::array<const char*, 12> names = {"january", "february", "march",     "april",
                                                    "may",     "june",     "july",      "august",
                                                    "september", "october", "november", "december"};
  std::string w;
  for (char c : word) w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Fewer than three letters never matches, so "Ma" is not taken for March or May.
  if (w.size() < 3) return 0;
  // This is the only four-letter short form accepted. "Janu" or "Octo" give 0, since any other
  // word must be exactly three letters or the full name.
  if (w == "sept") return 9;
  for (int i = 0; i < 12; ++i) {
    std::string_view full = names[static_cast<std::size_t>(i)];
    // A three-letter abbreviation or the whole name.
    if ((w.size() == 3 && full.substr(0, 3) == w) || full == w) return i + 1;
  }
  return 0;
}

// month_end(2024, 2) is 2024-02-29; month_end(2023, 2) is 2023-02-28.
Date month_end(int year, int month) { return Date{year, month, days_in_month(year, month)}; }

}  // namespace

int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap(year)) return 29;
  // Expects a month of 1..12, and each caller here checks that before calling.
  return days[month - 1];
}

std::optional<Date> parse_iso_date(std::string_view s) {
  // Length and dash positions are checked first, so "2024-1-5" or "2024-01-05T00:00" fail before
  // any digits are read.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!all_digits(y) || !all_digits(m) || !all_digits(d)) return std::nullopt;
  Date out{to_int(y), to_int(m), to_int(d)};
  // The month test runs before days_in_month, which keeps its table index in range. The day test
  // rejects 2023-02-29 and 2024-04-31, and year 0000 fails the year test.
  if (out.year < 1 || out.month < 1 || out.month > 12 || out.day < 1 ||
      out.day > days_in_month(out.year, out.month))
    return std::nullopt;
  return out;
}

std::optional<Date> month_end_of_label(std::string_view label) {
  std::string_view s = trimmed(label);
  // 2024-01 (and a full date, read as its month).
  if (s.size() >= 7 && all_digits(s.substr(0, 4)) && s[4] == '-') {
    // Reached for a label that starts with four digits and a dash. "2024-01" is read here, while
    // "Jan 2024" goes on to the month-name path.
    std::string_view rest = s.substr(5);
    if (rest.size() == 2 && all_digits(rest)) {
      int m = to_int(rest);
      // "2024-13" or "2024-00" give nullopt rather than falling through to the name path.
      if (m >= 1 && m <= 12) return month_end(to_int(s.substr(0, 4)), m);
      return std::nullopt;
    }
    // Any other rest must form a whole valid date: "2024-01-15" gives 2024-01-31, and "2024-01-1"
    // gives nullopt.
    if (auto d = parse_iso_date(s)) return month_end(d->year, d->month);
    return std::nullopt;
  }
  // A month name, a separator, and a year of two or four digits.
  std::size_t i = 0;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
  // The letters up to the first non-letter name the month. "Jan-24" reads "Jan", and "1/2024"
  // reads no letters and fails.
  int month = month_of_name(s.substr(0, i));
  if (month == 0) return std::nullopt;
  std::size_t j = i;
  while (j < s.size() && (s[j] == ' ' || s[j] == '-' || s[j] == '/' || s[j] == '.' || s[j] == ',' || s[j] == '\''))
    ++j;
  // At least one separator is required, so "Jan2024" gives nullopt.
  if (j == i) return std::nullopt;
  std::string_view year = s.substr(j);
  // Trailing text or a three-digit year fails, so "Jan 2024 est" and "Jan 202" both give nullopt.
  if (!all_digits(year) || (year.size() != 2 && year.size() != 4)) return std::nullopt;
  int y = to_int(year);
  // Two-digit years are read as 20xx: "Jan-24" gives 2024-01-31 and "Dec 99" gives 2099-12-31.
  if (year.size() == 2) y += 2000;
  if (y < 1) return std::nullopt;
  return month_end(y, month);
}

// Howard Hinnant's civil-date algorithms.
long days_since_epoch(const Date& d) {
  // Trace for 1970-01-01: y = 1969, era = 4, yoe = 369, mp = 10, doy = 306, doe = 135080, and 4 x
  // 146097 + 135080 - 719468 = 0. January and February count as months 10 and 11 of the year
  // before, so February, with its leap day, ends the shifted year.
  long y = d.year - (d.month <= 2 ? 1 : 0);
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  long mp = (d.month + 9) % 12;
  long doy = (153 * mp + 2) / 5 + d.day - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of days_since_epoch: 0 gives 1970-01-01 and -1 gives 1969-12-31. The z - 146096 branch
// makes the era division round down when the shifted count is negative.
Date date_of_days(long z) {
  z += 719468;
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = yoe + era * 400;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Date{static_cast<int>(y + (m <= 2 ? 1 : 0)), m, d};
}

std::string iso_text(const Date& d) {
  // Most dates are plain ones; a rent roll has thousands.
  if (d.year >= 0 && d.year <= 9999 && d.month >= 0 && d.month <= 99 && d.day >= 0 && d.day <= 99) {
    // Builds the ten characters directly for years 0..9999 with months and days of at most two
    // digits, skipping a formatted print for each of a rent roll's many dates.
    char b[10] = {static_cast<char>('0' + d.year / 1000),      static_cast<char>('0' + d.year / 100 % 10),
                  static_cast<char>('0' + d.year / 10 % 10),   static_cast<char>('0' + d.year % 10),
                  '-',
                  static_cast<char>('0' + d.month / 10),       static_cast<char>('0' + d.month % 10),
                  '-',
                  static_cast<char>('0' + d.day / 10),         static_cast<char>('0' + d.day % 10)};
    return std::string(b, sizeof b);
  }
  char buf[32];
  // Negative years and years past 9999 take this path, where %04d pads year 12 to "0012".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

Date add_months_first(const Date& d, int months) {
  // Counts months from year 0. For 2024-11-20 plus 3, the index is 24301, giving 2025-02-01; the
  // day of d is dropped.
  int index = d.year * 12 + (d.month - 1) + months;
  return Date{index / 12, index % 12 + 1, 1};
}

}  // namespace tolvane::uw
