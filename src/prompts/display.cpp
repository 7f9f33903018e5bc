/*
 * Renders JSON values as Python-like text for prompts. display_form switches on the value's kind;
 * for arrays and objects it calls nested_form on each element, which quotes strings with quoted
 * and hands every other kind back to display_form, so containers recurse to any depth. quoted
 * chooses the quote character and escapes whatever printable rejects. truthy applies the same kind
 * switch to emptiness and zero.
 */
#include "prompts/display.hpp"

#include "text/text.hpp"

#include <unicode/uchar.h>

#include <cstdio>

namespace tolvane {

namespace {

// ASCII is decided directly: only 0x20 to 0x7e pass. Above that, ICU's general category excludes
// controls, format, surrogate, private-use, unassigned and separator characters, so even a
// non-breaking space (U+00A0) is escaped.
bool printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7f;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string quoted(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only when the text holds a single quote and no double quote. In every
  // other case single quotes are used and any that occur are escaped: it's → "it's", while a"b'c →
  // 'a"b\'c'.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t cp : to_u32(s)) {
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (printable(cp)) {
      append_utf8(out, cp);
    } else {
      char buf[16];
      if (cp < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out += quote;
  return out;
}

}  // namespace

std::string nested_form(const json::value& v) {
  if (v.is_string()) return quoted(v.as_string());
  return display_form(v);
}

std::string display_form(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "None";
    case json::kind::bool_:
      return v.as_bool() ? "True" : "False";
    case json::kind::int64:
      return std::to_string(v.as_int64());
    case json::kind::uint64:
      return std::to_string(v.as_uint64());
    case json::kind::double_:
      return real_text(v.as_double());
    case json::kind::string:
      return std::string(v.as_string());
    case json::kind::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += nested_form(e);
      }
      return out + "]";
    }
    case json::kind::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(k);
        out += ": ";
        out += nested_form(e);
      }
      return out + "}";
    }
  }
  // Reached only if kind() returns a value outside the cases listed above.
  return "";
}

bool truthy(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return v.as_bool();
    case json::kind::int64:
      return v.as_int64() != 0;
    case json::kind::uint64:
      return v.as_uint64() != 0;
    case json::kind::double_:
      return v.as_double() != 0.0;
    case json::kind::string:
      return !v.as_string().empty();
    case json::kind::array:
      return !v.as_array().empty();
    case json::kind::object:
      return !v.as_object().empty();
  }
  return false;
}

}  // namespace tolvane
