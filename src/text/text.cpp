/*
 * Implements the text helpers on UTF-8 strings. Case mapping converts to ICU's UTF-16 string and
 * back under the root locale. Title-casing and line splitting first decode the whole string to
 * UTF-32. Trimming looks at bytes and decodes only the multi-byte sequences it meets at an edge.
 * Every decode goes through decode_utf8, which moves an index past one sequence and reports
 * through `ok` whether that sequence was well formed.
 */
#include "text/text.hpp"

#include "json/json.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tolvane {

namespace {

icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// Encodes one code point in 1 to 4 bytes, chosen by its range; for example U+00E9 gives 0xC3 (0xC0
// | 3) followed by 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Steps through the string one sequence at a time and stops at the first malformed one, so the
// empty string counts as valid.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  bool ok;
  while (i < s.size()) {
    decode_utf8(s, i, ok);
    if (!ok) return false;
  }
  return true;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // `ok` is not checked here, so every sequence, good or bad, adds the one code point decode_utf8
  // returns; reserving by byte count is therefore an upper bound.
  size_t i = 0;
  bool ok;
  while (i < s.size()) out += decode_utf8(s, i, ok);
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// The root locale keeps the mapping the same whatever the process's default locale is.
std::string to_upper(std::string_view s) { return from_icu(to_icu(s).toUpper(icu::Locale::getRoot())); }
std::string to_lower(std::string_view s) { return from_icu(to_icu(s).toLower(icu::Locale::getRoot())); }

std::string title_case(std::string_view s) {
  std::u32string u = to_u32(s);
  std::string out;
  size_t i = 0;
  while (i < u.size()) {
    // Anything that is not a letter, digits included, is copied unchanged and ends the current
    // run.
    if (!u_isalpha(static_cast<UChar32>(u[i]))) {
      append_utf8(out, u[i]);
      ++i;
      continue;
    }
    size_t j = i;
    while (j < u.size() && u_isalpha(static_cast<UChar32>(u[j]))) ++j;
    icu::UnicodeString first(static_cast<UChar32>(u[i]));
    // Title-casing one letter on its own: the break iterator sees one word.
    out += from_icu(first.toTitle(nullptr, icu::Locale::getRoot()));
    // The rest of the run is lower-cased as a whole; for "RED" the title-cased "R" is followed by
    // "ed".
    out += to_lower(to_utf8(u.substr(i + 1, j - i - 1)));
    i = j;
  }
  return out;
}

bool is_space_cp(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Length of the white space at the start of `s` / at its end. Most text is
// ASCII, so the edges are looked at byte by byte and only a multi-byte
// sequence at an edge is decoded.
size_t leading_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // ASCII bytes are tested directly. A malformed multi-byte sequence counts as text and stops
      // the trim.
      if (!is_space_cp(c)) break;
      ++i;
      continue;
    }
    size_t j = i;
    bool ok;
    char32_t cp = decode_utf8(s, j, ok);
    if (!ok || !is_space_cp(cp)) break;
    i = j;
  }
  return i;
}

size_t trailing_space(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!is_space_cp(c)) break;
      --end;
      continue;
    }
    // Step back to the lead byte of the last sequence (at most 4 bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The sequence must decode cleanly and end exactly at `end`. A trailing NBSP (bytes C2 A0)
    // steps back from A0 to C2, decodes to U+00A0 and moves `end` to C2.
    size_t j = start;
    bool ok;
    char32_t cp = decode_utf8(s, j, ok);
    if (!ok || j != end || !is_space_cp(cp)) break;
    end = start;
  }
  return s.size() - end;
}

}  // namespace

std::string trim_left(std::string_view s) { return std::string(s.substr(leading_space(s))); }

std::string trim_right(std::string_view s) { return std::string(s.substr(0, s.size() - trailing_space(s))); }

std::string trim(std::string_view s) {
  size_t lead = leading_space(s);
  std::string_view rest = s.substr(lead);
  // The right edge is measured only on what is left after the left trim, so an all-space string
  // gives "" and the two spans never overlap.
  return std::string(rest.substr(0, rest.size() - trailing_space(rest)));
}

std::vector<std::string> split_lines(std::string_view s) {
  std::u32string u = to_u32(s);
  std::vector<std::string> out;
  std::u32string cur;
  size_t i = 0;
  while (i < u.size()) {
    char32_t c = u[i];
    bool brk = c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
               c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
    if (brk) {
      out.push_back(to_utf8(cur));
      cur.clear();
      // "\r\n" counts as one break, so "a\r\nb" gives ["a", "b"] with no empty line between them.
      if (c == U'\r' && i + 1 < u.size() && u[i + 1] == U'\n') ++i;
    } else {
      cur += c;
    }
    ++i;
  }
  // Text after the last break becomes a line only when it is non-empty: "a\n" gives ["a"],
  // "a\n\nb" gives ["a", "", "b"], and "" gives no lines.
  if (!cur.empty()) out.push_back(to_utf8(cur));
  return out;
}

}  // namespace tolvane
