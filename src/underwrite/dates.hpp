#pragma once
// Calendar dates for the lease checks: strict YYYY-MM-DD text, month labels
// of a T12 column, and whole-day arithmetic.
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::uw {

struct Date {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  friend auto operator<=>(const Date&, const Date&) = default;
};

int days_in_month(int year, int month);

// Exactly YYYY-MM-DD naming a day that exists (2024-02-29 yes, 2023-02-29 no).
std::optional<Date> parse_iso_date(std::string_view text);

// The last day of the month a T12 column label names: "Jan 2024",
// "January 2024", "2024-01", "Jan-24" (and "Jan 24", "Sept 2024",
// "Jan-2024"); nullopt when the label reads as no month.
std::optional<Date> month_end_of_label(std::string_view label);

// Days since 1970-01-01 and back.
long days_since_epoch(const Date& d);
Date date_of_days(long days);

// YYYY-MM-DD.
std::string iso_text(const Date& d);

// The first day of the month `months` after d's month.
Date add_months_first(const Date& d, int months);

}  // namespace tolvane::uw
