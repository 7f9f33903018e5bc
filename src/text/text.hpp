#pragma once
// Unicode text helpers (ICU underneath): case mapping, title-casing,
// white-space trimming and line splitting, all on UTF-8 strings.
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Full Unicode case mapping ("ß" upper-cases to "SS").
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// In every run of letters the first letter is title-cased and the rest
// lower-cased; any character that is not a letter ends a run:
// "t12" -> "T12", "RED FLAGS" -> "Red Flags", "o'neil" -> "O'Neil".
std::string title_case(std::string_view s);

// Unicode white space (Python's str.isspace set) at both ends / either end.
std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);
bool is_space_cp(char32_t cp);

// Splits at the line boundaries Python's str.splitlines() knows
// (\n, \r, \r\n, \v, \f, \x1c-\x1e, \x85, U+2028, U+2029); ends dropped.
std::vector<std::string> split_lines(std::string_view s);

// UTF-8 helpers.
bool valid_utf8(std::string_view s);
std::u32string to_u32(std::string_view s);  // invalid bytes become U+FFFD
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

}  // namespace tolvane
