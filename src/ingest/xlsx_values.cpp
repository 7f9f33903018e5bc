/*
 * Turns spreadsheet cell text into JSON values and display text. It decides whether a number
 * format shows a date, and it parses a cell's number text into an integer, a double, or the text
 * kept as written. It also writes date serials and ISO cell texts as "yyyy-mm-dd
 * hh:mm:ss[.ffffff]", or as a clock time alone. The put_ functions write into the caller's buffer
 * and return its end, or a length; the optional-returning functions wrap them. put_serial_text
 * turns a serial into days since 1970 through the 1900 or 1904 epoch before put_date writes it.
 */
#include "ingest/xlsx_values.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tolvane {

bool is_builtin_date_format(long id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

bool is_date_format(std::string_view code) {
  // Only the first section (positive numbers) decides.
  bool in_quote = false;
  // Quotes toggle and a backslash skips the next character, so only a ';' outside both ends the
  // first section: in "\"a;b\"0;d" the section ends at the second ';'.
  std::size_t end = code.size();
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '"') in_quote = !in_quote;
    else if (code[i] == '\\' && !in_quote) ++i;
    else if (code[i] == ';' && !in_quote) {
      end = i;
      break;
    }
  }
  code = code.substr(0, end);
  // Quoted literals are skipped whole, and '\\', '_' and '*' skip the character after them, so
  // "\"day\"0" holds no date letter. An unclosed quote or bracket answers false.
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      std::string_view tok = code.substr(i + 1, close - i - 1);
      // Only a bracket of one repeated letter (h, m or s, any case), such as [h] or [mm], counts
      // as an elapsed time; others such as [Red] are passed over.
      bool elapsed = !tok.empty();
      for (char t : tok)
        if ((t | 0x20) != (tok[0] | 0x20)) elapsed = false;
      if (elapsed && ((tok[0] | 0x20) == 'h' || (tok[0] | 0x20) == 'm' || (tok[0] | 0x20) == 's')) return true;
      i = close;
    } else {
      char l = static_cast<char>(c | 0x20);
      // Any d, m, y, h or s outside quotes and brackets makes a date, so "0.00" is not one and
      // "mm/dd" is.
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') return true;
    }
  }
  return false;
}

json::value number_value(std::string_view t) {
  // Text without '.', 'e' or 'E' first tries int64, with a leading '+' removed. An int64 overflow
  // falls through to the double paths; any other failure keeps the text.
  bool real = t.find_first_of(".eE") != std::string_view::npos;
  if (!real) {
    std::int64_t i = 0;
    std::string_view digits = t.starts_with('+') ? t.substr(1) : t;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return i;
    if (r.ec != std::errc::result_out_of_range) return json::string(t);
  }
  // Most reals are plain decimals, which from_chars reads to the same
  // correctly rounded value as strtod, without a copy or the locale; signs,
  // hexadecimal forms and out-of-range values take strtod's road.
  {
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    // Taken only when from_chars read the whole text and there is no leading '+'; otherwise strtod
    // decides.
    if (r.ec == std::errc() && r.ptr == t.data() + t.size() && !t.empty() && t[0] != '+') return d;
  }
  std::string s(t);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // Empty text, or text with characters strtod left unread, is returned as written.
  if (end != s.c_str() + s.size() || s.empty()) return json::string(t);
  return d;
}

namespace {

// Zero-padded decimal digits (v >= 0) at p, returning the end; these run
// once per date cell, so no printf and no string growth per digit.
char* put_padded(char* p, long long v, int width) {
  char digits[24];
  int n = 0;
  // Digits are collected lowest first, then zero-padded and reversed: v 7, width 2 gives "07".
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

// "hh:mm:ss" and ".ffffff" when there are milliseconds; at most 33 chars.
char* put_clock(char* p, long long ms_of_day) {
  // The milliseconds are written as six digits of microseconds: 1500 gives "00:00:01.500000", and
  // 1000 gives "00:00:01".
  long long secs = ms_of_day / 1000, ms = ms_of_day % 1000;
  p = put_padded(p, secs / 3600, 2);
  *p++ = ':';
  p = put_padded(p, secs / 60 % 60, 2);
  *p++ = ':';
  p = put_padded(p, secs % 60, 2);
  if (ms) {
    *p++ = '.';
    p = put_padded(p, ms * 1000, 6);
  }
  return p;
}

void append_clock(std::string& out, long long ms_of_day) {
  char text[64];
  out.append(text, put_clock(text, ms_of_day));
}

std::string clock_text(long long ms_of_day) {
  std::string out;
  append_clock(out, ms_of_day);
  return out;
}

// "yyyy-mm-dd hh:mm:ss[.ffffff]" at p, returning the end; nullptr when the
// year falls outside 1 to 9999.
char* put_date(char* p, long long days_since_epoch_1970, long long ms_of_day) {
  using namespace std::chrono;
  year_month_day ymd{sys_days{days{days_since_epoch_1970}}};
  int y = static_cast<int>(ymd.year());
  // Checked before anything is written, so a nullptr return leaves the buffer untouched.
  if (y < 1 || y > 9999) return nullptr;
  p = put_padded(p, y, 4);
  *p++ = '-';
  p = put_padded(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = put_padded(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = ' ';
  return put_clock(p, ms_of_day);
}

std::optional<std::string> date_text(long long days_since_epoch_1970, long long ms_of_day) {
  char text[SERIAL_TEXT_MAX];
  char* end = put_date(text, days_since_epoch_1970, ms_of_day);
  if (!end) return std::nullopt;
  return std::string(text, end);
}

}  // namespace

std::size_t put_serial_text(char* out, double serial, bool date1904) {
  // Non-finite serials, and those beyond ±3e6, give 0. The fraction is rounded to milliseconds,
  // and a round up to a whole day carries into d.
  if (!std::isfinite(serial) || std::fabs(serial) > 3e6) return 0;
  double day = std::floor(serial);
  long long ms = std::llround((serial - day) * 86400000.0);
  long long d = static_cast<long long>(day);
  if (ms >= 86400000) {
    d += 1;
    ms -= 86400000;
  }
  // A serial in [0, 1) is a time of day alone: 0.5 gives "12:00:00".
  if (serial >= 0 && serial < 1 && d == 0) return static_cast<std::size_t>(put_clock(out, ms) - out);
  using namespace std::chrono;
  // 1900 system: serial 1 is 1900-01-01 and the non-existent 1900-02-29 is
  // serial 60, so serials before it are a day early from an 1899-12-30 epoch.
  constexpr long long EPOCH_1904 = sys_days{year{1904} / 1 / 1}.time_since_epoch().count();
  constexpr long long EPOCH_1900 = sys_days{year{1899} / 12 / 30}.time_since_epoch().count();
  // Serial 1 gives 1899-12-30 + 1 + 1 = 1900-01-01; serial 61 takes no shift and gives 1900-03-01.
  if (!date1904 && serial > 0 && serial < 60) d += 1;
  char* end = put_date(out, (date1904 ? EPOCH_1904 : EPOCH_1900) + d, ms);
  return end ? static_cast<std::size_t>(end - out) : 0;
}

std::optional<std::string> serial_text(double serial, bool date1904) {
  char text[SERIAL_TEXT_MAX];
  std::size_t n = put_serial_text(text, serial, date1904);
  if (n == 0) return std::nullopt;
  return std::string(text, n);
}

std::optional<std::string> iso_cell_text(std::string_view s) {
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    auto r = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return r.ec == std::errc() && r.ptr == s.data() + pos + len;
  };
  // Time part "hh:mm:ss[.fff...]" starting at `pos`; returns ms of the day.
  auto parse_time = [&](std::size_t pos, long long& ms) {
    int h, m, sec = 0;
    if (!num(pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':' || !num(pos + 3, 2, m)) return false;
    std::size_t p = pos + 5;
    if (p < s.size() && s[p] == ':') {
      if (!num(p + 1, 2, sec)) return false;
      p += 3;
    }
    long long frac_us = 0;
    if (p < s.size() && s[p] == '.') {
      ++p;
      int digits = 0;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        // Only the first six fraction digits are kept; fewer are scaled up, so ".5" gives 500000
        // µs, which is 500 ms.
        if (digits < 6) frac_us = frac_us * 10 + (s[p] - '0'), ++digits;
        ++p;
      }
      while (digits++ < 6) frac_us *= 10;
    }
    // A zone suffix (Z, +hh:mm) is accepted and ignored: cells carry local time.
    if (p < s.size() && s[p] != 'Z' && s[p] != '+' && s[p] != '-') return false;
    if (h > 23 || m > 59 || sec > 59) return false;
    // For example, "01:02:03.5" gives (62·60+3)·1000+500 = 3723500.
    ms = ((h * 60LL + m) * 60 + sec) * 1000 + frac_us / 1000;
    return true;
  };
  long long ms = 0;
  // A ':' at index 2 marks a time without a date.
  if (s.size() >= 5 && s[2] == ':') {
    if (!parse_time(0, ms)) return std::nullopt;
    return clock_text(ms);
  }
  int y, mo, d;
  if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d))
    return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Impossible days, such as day 30 of month 02, fail here.
  if (!ymd.ok()) return std::nullopt;
  if (s.size() > 10) {
    // After the ten date characters only 'T' or ' ' followed by a valid time is accepted.
    if ((s[10] != 'T' && s[10] != ' ') || !parse_time(11, ms)) return std::nullopt;
  }
  return date_text(sys_days{ymd}.time_since_epoch().count(), ms);
}

}  // namespace tolvane
