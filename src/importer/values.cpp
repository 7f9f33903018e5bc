/*
 * Reads spreadsheet cells held as JSON values into text, amounts, dates and month labels for the
 * importer. Every string reader trims first with trim_cell, so export padding never changes a
 * result, and blank or dash-only cells read as a zero amount or as no date. Dates come out as ISO
 * text built with the uw date helpers, either from Excel serial numbers or from the written forms
 * text_date recognises; read_month tries text_date before its month-and-year forms. header_key,
 * label_words and has_phrase normalise labels so they can be compared word by word.
 */
#include "importer/values.hpp"

#include "underwrite/dates.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace tolvane::importer {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trims ASCII white space and UTF-8 no-break spaces, which exports often
// pad cells with.
std::string_view trim_cell(std::string_view s) {
  // Strips one space or one two-byte pair per pass until neither is at the front. A 0xC2 byte not
  // followed by 0xA0 stops the trim.
  for (;;) {
    if (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    else if (s.size() >= 2 && s[0] == '\xC2' && s[1] == '\xA0') s.remove_prefix(2);
    else break;
  }
  for (;;) {
    if (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    else if (s.size() >= 2 && s[s.size() - 2] == '\xC2' && s.back() == '\xA0') s.remove_suffix(2);
    else break;
  }
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_dash(std::string_view s) {
  return s == "-" || s == "--" || s == "\xE2\x80\x94" || s == "\xE2\x80\x93";
}

const std::array<const char*, 12> MONTHS = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
const std::array<const char*, 12> MONTH_LABELS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const std::array<const char*, 12> MONTH_NAMES = {"january", "february", "march",     "april",   "may",      "june",
                                                 "july",    "august",   "september", "october", "november", "december"};

// 1..12 for a month word: three letters, the full name, or "sept".
int month_of_word(std::string_view w) {
  std::string l;
  for (char c : w) l += lower(c);
  // One trailing point is dropped, so Sept. and Jan. match, and an empty word gives 0.
  if (l.size() > 0 && l.back() == '.') l.pop_back();
  for (int i = 0; i < 12; ++i)
    if (l == MONTHS[i] || l == MONTH_NAMES[i]) return i + 1;
  if (l == "sept") return 9;
  return 0;
}

bool read_int(std::string_view s, int& out) {
  // At most nine digits keeps the value within an int, so from_chars cannot overflow. Signs,
  // spaces and empty text are rejected.
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return true;
}

std::optional<std::string> make_date(int y, int m, int d) {
  // Rejects years outside 1900..2200 and any day past uw::days_in_month for that month.
  if (y < 1900 || y > 2200 || m < 1 || m > 12 || d < 1 || d > uw::days_in_month(y, m)) return std::nullopt;
  return uw::iso_text(uw::Date{y, m, d});
}

std::optional<std::string> serial_date(double x) {
  // Excel's day 1 is 1900-01-01 and it counts a 29 February 1900 that never
  // was, so serials from 61 on are days since 1899-12-30.
  if (!(x >= 61 && x < 2958466)) return std::nullopt;
  // floor drops the time of day. NaN never gets here, because the negated range test above fails
  // for it.
  long days = static_cast<long>(std::floor(x));
  long epoch = uw::days_since_epoch(uw::Date{1899, 12, 30});
  return uw::iso_text(uw::date_of_days(epoch + days));
}

std::vector<std::string_view> split_on(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Running i up to s.size() inclusive closes the last part, so an empty string gives one empty
  // part and a trailing separator gives a final empty part.
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return parts;
}

std::optional<std::string> text_date(std::string_view s) {
  // yyyy-mm-dd, with the time a date cell carries.
  if (s.size() >= 10 && is_digit(s[0]) && s[4] == '-' && s[7] == '-') {
    std::string_view rest = s.substr(10);
    // Example: 2024-03-05T10:00 passes with its time ignored, while 2024-03-051 fails here.
    if (!rest.empty() && rest[0] != ' ' && rest[0] != 'T') return std::nullopt;
    int y, m, d;
    if (!read_int(s.substr(0, 4), y) || !read_int(s.substr(5, 2), m) || !read_int(s.substr(8, 2), d))
      return std::nullopt;
    return make_date(y, m, d);
  }
  if (s.find('/') != std::string_view::npos) {
    auto p = split_on(s, '/');
    int m, d, y;
    if (p.size() != 3 || p[0].size() > 2 || p[1].size() > 2 || !read_int(p[0], m) || !read_int(p[1], d) ||
        !read_int(p[2], y))
      return std::nullopt;
    // Two-digit years are read as 20yy, so 3/5/24 gives 2024-03-05. Years of one or three digits
    // fail.
    if (p[2].size() == 2) y += 2000;
    else if (p[2].size() != 4) return std::nullopt;
    return make_date(y, m, d);
  }
  if (s.find('-') != std::string_view::npos) {
    auto p = split_on(s, '-');
    // Day, month word, year, as in 5-Mar-24 or 05-March-2024. m stays 0 unless there are exactly
    // three parts.
    int d, y, m = p.size() == 3 ? month_of_word(p[1]) : 0;
    if (m == 0 || p[0].size() > 2 || !read_int(p[0], d) || !read_int(p[2], y)) return std::nullopt;
    if (p[2].size() == 2) y += 2000;
    else if (p[2].size() != 4) return std::nullopt;
    return make_date(y, m, d);
  }
  // A serial number stored as text.
  int serial;
  // Only five-digit text is read as a serial, and serial_date's range check then applies.
  if (s.size() == 5 && read_int(s, serial)) return serial_date(serial);
  return std::nullopt;
}

}  // namespace

std::string cell_string(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return std::string(trim_cell(v.get_string()));
    case json::kind::int64: return std::to_string(v.get_int64());
    case json::kind::uint64: return std::to_string(v.get_uint64());
    case json::kind::double_: return real_text(v.get_double());
    case json::kind::bool_: return v.get_bool() ? "True" : "False";
    default: return "";
  }
}

bool cell_blank(const json::value& v) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  const json::string& s = v.get_string();
  // Most cells are empty or start with what no trim takes away.
  if (s.empty()) return true;
  // A first byte that trim_cell cannot remove means the cell is filled, so the rest is never
  // scanned.
  if (!ascii_space(s[0]) && s[0] != '\xC2') return false;
  return trim_cell(s).empty();
}

std::string header_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Keeps only ASCII letters and digits, lowercased: Unit #/No. becomes unitno.
  for (char c : text)
    if (is_alnum(c)) out += lower(c);
  return out;
}

std::string label_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (char c : text) {
    if (is_alnum(c)) {
      // A gap adds one space only once a word has been written, so leading and repeated separators
      // collapse: " Total  Rent-" gives total rent.
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out += lower(c);
    } else if (c == '\'' || c == '.') {
      // "Mgmt." and "Owner's" keep their word whole
    } else {
      gap = true;
    }
  }
  return out;
}

bool has_phrase(std::string_view words, std::string_view phrase) {
  if (phrase.empty()) return false;
  std::size_t at = 0;
  while ((at = words.find(phrase, at)) != std::string_view::npos) {
    // A match counts only at word boundaries: in total rent income, rent income matches but rent
    // inc does not. After a partial hit the search resumes one character later.
    bool left = at == 0 || words[at - 1] == ' ';
    std::size_t end = at + phrase.size();
    bool right = end == words.size() || words[end] == ' ';
    if (left && right) return true;
    ++at;
  }
  return false;
}

std::optional<double> read_money(const json::value& v) {
  switch (v.kind()) {
    // Null, empty and dash-only cells read as 0, while bools and other kinds return nothing.
    case json::kind::null: return 0.0;
    case json::kind::int64: return static_cast<double>(v.get_int64());
    case json::kind::uint64: return static_cast<double>(v.get_uint64());
    case json::kind::double_: return std::isfinite(v.get_double()) ? std::optional<double>(v.get_double()) : std::nullopt;
    case json::kind::string: break;
    default: return std::nullopt;
  }
  std::string_view s = trim_cell(v.get_string());
  if (s.empty() || is_dash(s)) return 0.0;
  bool negative = false;
  // Example: $(1,234.50) loses the $, the brackets set negative, the comma is skipped, buf holds
  // 1234.50 and the result is -1234.5.
  if (s.front() == '$') s = trim_cell(s.substr(1));
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') {
    negative = true;
    s = trim_cell(s.substr(1, s.size() - 2));
  }
  // Digits and the point, gathered without touching the heap: a sheet has
  // tens of thousands of amounts.
  char buf[64];
  std::size_t len = 0;
  bool seen_digit = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Leaves room in buf, so text with more than 62 digits and points fails instead of being cut
    // short.
    if (len + 1 >= sizeof buf) return std::nullopt;
    if (is_digit(c)) {
      buf[len++] = c;
      seen_digit = true;
    } else if (c == '.') {
      buf[len++] = c;
    } else if (c == ',' || c == '$' || c == ' ') {
      continue;
    } else if (c == '-' && !seen_digit && !negative && len == 0) {
      negative = true;
    } else if (c == '-' && i + 1 == s.size() && seen_digit && !negative) {
      negative = true;  // "123.00-"
    } else if (s.substr(i, 2) == "\xC2\xA0") {
      ++i;
    } else {
      return std::nullopt;
    }
  }
  if (!seen_digit) return std::nullopt;
  double x = 0;
  auto [p, ec] = std::from_chars(buf, buf + len, x);
  // from_chars stops early on text such as 1.2.3, and the p check turns that into a failure.
  if (ec != std::errc() || p != buf + len || !std::isfinite(x)) return std::nullopt;
  return negative ? -x : x;
}

bool holds_amount(const json::value& v) {
  if (v.is_number()) return true;
  if (!v.is_string()) return false;
  std::string_view s = trim_cell(v.get_string());
  if (s.empty() || is_dash(s)) return false;
  return read_money(v).has_value();
}

std::optional<std::string> read_date(const json::value& v, bool& ok) {
  ok = true;
  if (v.is_number()) {
    // Unsigned integers map to -1, so serial_date rejects them and ok becomes false.
    double x = v.is_double() ? v.get_double() : v.is_int64() ? static_cast<double>(v.get_int64()) : -1;
    auto d = serial_date(x);
    if (!d) ok = false;
    return d;
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view s = trim_cell(v.get_string());
  if (s.empty() || is_dash(s)) return std::nullopt;
  auto d = text_date(s);
  if (!d) ok = false;
  return d;
}

std::optional<std::string> read_month(const json::value& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view s = trim_cell(v.get_string());
  if (s.size() < 3 || s.size() > 40) return std::nullopt;
  auto label = [](int m, int y) {
    std::string out = MONTH_LABELS[m - 1];
    if (y > 0) out += " " + std::to_string(y);
    return out;
  };
  // A date cell or a full date: its month.
  if (auto d = text_date(s); d && s.size() >= 8) {
    int y = 0, m = 0;
    read_int(std::string_view(*d).substr(0, 4), y);
    read_int(std::string_view(*d).substr(5, 2), m);
    return label(m, y);
  }
  // 2024-01, 01/2024, 1/2024
  for (char sep : {'-', '/'}) {
    auto p = split_on(s, sep);
    if (p.size() != 2) continue;
    int a, b;
    if (!read_int(p[0], a) || !read_int(p[1], b)) continue;
    // 2024-01 and 1/2024 both give Jan 2024. 13/2024 fails both tests and falls through to the
    // word form, which rejects it.
    if (p[0].size() == 4 && p[1].size() <= 2 && b >= 1 && b <= 12) return label(b, a);
    if (p[1].size() == 4 && p[0].size() <= 2 && a >= 1 && a <= 12) return label(a, b);
  }
  // Jan 2024, Jan-24, January 2024, Jan, "Jan 2024 Actual"
  std::size_t i = 0;
  while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z') || s[i] == '.')) ++i;
  int m = month_of_word(s.substr(0, i));
  if (m == 0) return std::nullopt;
  std::string_view rest = s.substr(i);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '-' || rest.front() == ',' || rest.front() == '\''))
    rest.remove_prefix(1);
  std::size_t j = 0;
  while (j < rest.size() && is_digit(rest[j])) ++j;
  int y = 0;
  // Only two- or four-digit years pass: Jan-24 reads as Jan 2024, Jan 202 returns nothing, and a
  // bare Jan gives Jan with no year.
  if (j == 4) read_int(rest.substr(0, 4), y);
  else if (j == 2) {
    read_int(rest.substr(0, 2), y);
    y += 2000;
  } else if (j != 0) return std::nullopt;
  std::string_view tail = trim_cell(rest.substr(j));
  // Words after the month are allowed ("Actual"), another number is not.
  for (char c : tail)
    if (is_digit(c)) return std::nullopt;
  if (j == 0 && !tail.empty()) return std::nullopt;  // "March Madness" is no month
  return label(m, y);
}

bool is_account_code(std::string_view text) {
  std::string_view s = trim_cell(text);
  // Example: 4010-100 and 40.10 pass, having at least three digits with only dashes or points
  // between them. 40 and 4010A fail.
  if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return false;
  std::size_t digits = 0;
  for (char c : s) {
    if (is_digit(c)) ++digits;
    else if (c != '-' && c != '.') return false;
  }
  return digits >= 3;
}

std::string column_letter(std::size_t col) {
  std::string out;
  // Bijective base 26: column 0 gives A and 25 gives Z. For 26, n=27 yields A, then n=1 yields
  // another A, giving AA.
  for (std::size_t n = col + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

}  // namespace tolvane::importer
