#include "json/spans.hpp"

#include "json/json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tolvane {

namespace {

// Below the parser's own nesting limit (Boost.JSON's default max_depth, 32).
constexpr int MAX_DEPTH = 30;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

int hex_value(char c) { return is_digit(c) ? c - '0' : c - 'a' + 10; }

// A scan that accepts only the writer's own output: each step either takes
// one well-formed piece in the written form and moves past it, or gives up.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool lit(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }

  // A line break and exactly `depth` levels of indentation.
  bool indent(int depth) {
    if (i >= s.size() || s[i] != '\n') return false;
    const std::size_t n = static_cast<std::size_t>(depth) * 2;
    if (i + 1 + n > s.size()) return false;
    for (std::size_t k = 0; k < n; ++k)
      if (s[i + 1 + k] != ' ') return false;
    i += 1 + n;
    return i >= s.size() || s[i] != ' ';
  }

  // \uXXXX in lower-case hex at s[i]; its code unit, or -1.
  int unicode_escape() {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int cp = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      if (!is_lower_hex(s[k])) return -1;
      cp = cp * 16 + hex_value(s[k]);
    }
    i += 6;
    return cp;
  }

  // A string literal in the writer's form: printable ASCII as is, the short
  // escapes, \u00XX for other control characters, \uXXXX for the rest
  // (surrogate pairs beyond U+FFFF).
  bool string() {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        ++i;
        continue;
      }
      if (i + 1 >= s.size()) return false;
      char e = s[i + 1];
      if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f') {
        i += 2;
        continue;
      }
      int cp = unicode_escape();
      if (cp < 0) return false;
      if (cp < 0x20) {
        if (cp == '\n' || cp == '\r' || cp == '\t' || cp == '\b' || cp == '\f') return false;
      } else if (cp < 0x80) {
        return false;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return false;
      } else if (cp >= 0xD800 && cp <= 0xDBFF) {
        int low = unicode_escape();
        if (low < 0xDC00 || low > 0xDFFF) return false;
      }
    }
    return false;
  }

  // A number as the writer prints the value the parser reads from it: an
  // integer in int64 range without "-0", or Python's shortest form of a
  // double.
  bool number() {
    const std::size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    const std::size_t int_start = i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    if (s[i] == '0') ++i;
    else
      while (i < s.size() && is_digit(s[i])) ++i;
    const std::size_t int_end = i;
    bool fraction = false, exponent = false;
    std::size_t frac_start = i, frac_end = i;
    if (i < s.size() && s[i] == '.') {
      fraction = true;
      frac_start = ++i;
      while (i < s.size() && is_digit(s[i])) ++i;
      frac_end = i;
      if (frac_end == frac_start) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      exponent = true;
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      const std::size_t digits = i;
      while (i < s.size() && is_digit(s[i])) ++i;
      if (i == digits) return false;
    }
    const std::string_view token = s.substr(start, i - start);
    if (!fraction && !exponent) {
      // Past 18 digits an integer may leave int64 and be read as a double.
      return token != "-0" && int_end - int_start <= 18;
    }
    if (!exponent) {
      // Plain notation: Python uses it for exponents -4 to 15. With at most
      // 15 significant digits a decimal is the shortest text of its double,
      // so it is the written form when it has no spare zero.
      std::string_view ip = s.substr(int_start, int_end - int_start);
      std::string_view fp = s.substr(frac_start, frac_end - frac_start);
      const bool whole = fp == "0";
      if (!whole && fp.back() == '0') return false;
      if (ip.size() > 16) return false;
      std::size_t lead = 0;  // zeros after the point before the first digit
      if (ip == "0") {
        while (lead < fp.size() && fp[lead] == '0') ++lead;
        if (lead == fp.size()) return true;  // 0.0 and -0.0
        if (lead > 3) return false;          // below 1e-4 Python writes 1e-05
      }
      std::size_t significant;
      if (ip != "0") {
        std::size_t ip_sig = ip.size();
        if (whole)
          while (ip_sig > 1 && ip[ip_sig - 1] == '0') --ip_sig;
        significant = whole ? ip_sig : ip.size() + fp.size();
      } else {
        significant = fp.size() - lead;
      }
      if (significant <= 15) return true;
    }
    // Otherwise compare with the writer's text of the correctly rounded value.
    std::string t(token);
    double d = std::strtod(t.c_str(), nullptr);
    return std::isfinite(d) && real_text(d) == token;
  }

  bool value(int depth) {
    if (i >= s.size()) return false;
    switch (s[i]) {
      case '"': return string();
      case '{': return object(depth, nullptr);
      case '[': return list(depth);
      case 't': return lit("true");
      case 'f': return lit("false");
      case 'n': return lit("null");
      default: return number();
    }
  }

  // A list whose closing bracket stands at `depth`.
  bool list(int depth) {
    if (depth > MAX_DEPTH) return false;
    ++i;  // '['
    if (i < s.size() && s[i] == ']') {
      ++i;
      return true;
    }
    do {
      if (!indent(depth + 1) || !value(depth + 1)) return false;
    } while (lit(","));
    return indent(depth) && lit("]");
  }

  // An object whose closing brace stands at `depth`; its own members go to
  // `members` when given.
  bool object(int depth, std::vector<MemberSpan>* members) {
    if (depth > MAX_DEPTH) return false;
    ++i;  // '{'
    if (i < s.size() && s[i] == '}') {
      ++i;
      return true;
    }
    // The keys so far, for the repeat check: objects mostly have a few, so
    // the first ones are kept without allocating.
    std::array<std::string_view, 24> few;
    std::size_t nkeys = 0;
    std::vector<std::string_view> more;
    do {
      if (!indent(depth + 1)) return false;
      const std::size_t key_start = i;
      if (!string()) return false;
      std::string_view key = s.substr(key_start + 1, i - key_start - 2);
      // A repeated key is read once by the parser: not the written form.
      // (Escapes are in one form only, so equal texts mean equal keys.)
      for (std::size_t k = 0; k < std::min(nkeys, few.size()); ++k)
        if (few[k] == key) return false;
      for (std::string_view k : more)
        if (k == key) return false;
      if (nkeys < few.size()) few[nkeys] = key;
      else more.push_back(key);
      ++nkeys;
      if (!lit(": ")) return false;
      const std::size_t value_start = i;
      if (!value(depth + 1)) return false;
      if (members) members->push_back({key, s.substr(value_start, i - value_start)});
    } while (lit(","));
    return indent(depth) && lit("}");
  }
};

}  // namespace

std::optional<std::vector<ElementSpan>> record_list_spans(std::string_view text) {
  std::vector<ElementSpan> out;
  if (text == "[]") return out;
  Scanner sc{text};
  if (!sc.lit("[")) return std::nullopt;
  do {
    if (!sc.indent(1)) return std::nullopt;
    const std::size_t start = sc.i;
    ElementSpan e;
    if (sc.i < text.size() && text[sc.i] == '{') {
      e.object = true;
      if (!sc.object(1, &e.members)) return std::nullopt;
    } else if (!sc.value(1)) {
      return std::nullopt;
    }
    e.text = text.substr(start, sc.i - start);
    out.push_back(std::move(e));
  } while (sc.lit(","));
  if (!sc.indent(0) || !sc.lit("]") || sc.i != text.size()) return std::nullopt;
  return out;
}

const MemberSpan* member_named(const ElementSpan& e, std::string_view key) {
  const MemberSpan* found = nullptr;
  for (const auto& m : e.members)
    if (m.key == key) found = &m;
  return found;
}

}  // namespace tolvane
