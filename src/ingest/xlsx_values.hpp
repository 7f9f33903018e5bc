#pragma once
// Workbook cell values: number text, date formats and serial dates.
#include "json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// Built-in number formats that show a date or a time (14-22, 45-47).
bool is_builtin_date_format(long id);
// A format code shows a date or time when, in its first section, a d, m, y,
// h or s remains after quoted text, escaped characters, padding/fill
// characters and bracketed tokens other than elapsed-time ones ([h], [mm],
// [ss]) are removed; so "#,##0" \"days\"" and "[Red]0.00" are not dates.
bool is_date_format(std::string_view code);

// A stored number: int64 when written without ".", "e" or "E" (and it fits),
// double otherwise; the text itself when it is no number.
json::value number_value(std::string_view text);

// A serial date of the 1900 (Lotus leap-year quirk kept) or 1904 system,
// rounded to the millisecond: "14:05:00" below one day, else
// "2024-01-31 14:05:00" (".123000" when there are sub-seconds). nullopt when
// the date falls outside years 1 to 9999.
std::optional<std::string> serial_text(double serial, bool date1904);
// The same text written at `out` (room for SERIAL_TEXT_MAX chars), without
// an allocation; its length, 0 when serial_text gives nullopt.
constexpr std::size_t SERIAL_TEXT_MAX = 64;
std::size_t put_serial_text(char* out, double serial, bool date1904);

// An ISO 8601 date, date-time or time of a typed date cell, in the same forms.
std::optional<std::string> iso_cell_text(std::string_view iso);

}  // namespace tolvane
