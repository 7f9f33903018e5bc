#pragma once
// Cell readers of the importer: money, dates, header keys and cell refs, as
// property-management exports write them.
#include "json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::importer {

// The cell's text with surrounding white space (no-break spaces included)
// removed; numbers in their plain text form; null and booleans as "" and
// "True"/"False".
std::string cell_string(const json::value& v);
bool cell_blank(const json::value& v);

// A header or label reduced to lower-case letters and digits only:
// "Unit #" -> "unit", "Sq. Ft." -> "sqft", "Market + Addl." -> "marketaddl".
std::string header_key(std::string_view text);

// Lower-case words separated by single spaces, punctuation dropped except
// "&" and "/" which separate words: "Repairs & Maintenance" -> "repairs maintenance".
std::string label_words(std::string_view text);
// Whether `phrase` (already in label_words form) occurs in `words` on word boundaries.
bool has_phrase(std::string_view words, std::string_view phrase);

// Money as exports write it: 1234.5, "$1,234.50", "(123.00)", "-123",
// "123-"; "-", "—" and blank read as 0. nullopt when the cell holds
// something else.
std::optional<double> read_money(const json::value& v);
// Whether the cell reads as money with an amount (not blank, not a dash).
bool holds_amount(const json::value& v);

// A date as YYYY-MM-DD from an Excel serial number or date cell
// ("2024-01-15 00:00:00"), m/d/yyyy, m/d/yy (20yy), yyyy-mm-dd or d-Mon-yyyy.
// `ok` is false when the cell holds something that is no date.
std::optional<std::string> read_date(const json::value& v, bool& ok);

// A month header: "Jan 2024", "Jan-24", "January 2024", "2024-01",
// "01/2024", a date cell, or a bare month name. The label is "Mon YYYY"
// ("Mon" when the year is unknown).
std::optional<std::string> read_month(const json::value& v);

// Digits with optional dashes or dots, e.g. "4000-0000", "5110", "61.100".
bool is_account_code(std::string_view text);

// "A" for column 0, "AB" for column 27.
std::string column_letter(std::size_t col);

}  // namespace tolvane::importer
