/*
 * Turns JSON values into text in three forms and reads stored text back. A Writer walks a value
 * recursively into a string; the form decides the separators, the indentation and whether
 * non-ASCII text is escaped. In the file form, a list of plain items is written in one pass into
 * space sized in advance, and with a sink the text is handed on in pieces of about 64 KB. Doubles
 * go through put_finite, which lays out the shortest round-trip digits the way Python prints them.
 * NaN and the infinities become null, with one warning per call. On reading, a record that fails
 * to parse is tried again with bare NaN and Infinity tokens turned into null. non_finite_literals
 * finds literals too large for a double by their path.
 */
#include "json/json.hpp"

#include <cctype>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace tolvane {

namespace {

// The longest text put_finite writes: "-", 17 digits, "." and up to 15
// zeros ("1e15" has 16 digits before the point) stay under it, as does
// "-1.2345678901234567e-308".
constexpr std::size_t FINITE_MAX = 40;

// Writes the text of a finite, non-zero double at `p` and returns its end:
// shortest round-trip digits, laid out the way Python's repr does (plain
// notation for exponents -4..15). No allocation: numbers make up much of a
// large record.
char* put_finite(char* p, double d) {
  // The scientific form gives the shortest digits that read back as d, for example 750.0 as
  // "7.5e+02"; below, the digits and exponent are laid out again.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* q = buf;
  if (*q == '-') {
    *p++ = '-';
    ++q;
  }
  // Mantissa digits without the point, then the exponent.
  char digits[24];
  int nd = 0;
  while (q < res.ptr && *q != 'e') {
    if (*q != '.') digits[nd++] = *q;
    ++q;
  }
  int exp = 0;
  // The exponent starts after 'e'. A '+' is stepped over because from_chars does not accept one.
  std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), res.ptr, exp);
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  auto put = [&p](const char* s, int n) {
    std::memcpy(p, s, static_cast<size_t>(n));
    p += n;
  };
  auto zeros = [&p](int n) {
    std::memset(p, '0', static_cast<size_t>(n));
    p += n;
  };
  // Plain notation for exponents -4 to 15. For 750.0 the digits are "75" and exp is 2; since nd <=
  // exp + 1, this puts "75", one zero and ".0", giving "750.0".
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      if (nd <= exp + 1) {
        put(digits, nd);
        zeros(exp + 1 - nd);
        put(".0", 2);
      } else {
        // For 1234.5 the digits are "12345" and exp is 3, split after exp + 1 = 4 digits into
        // "1234.5".
        put(digits, exp + 1);
        *p++ = '.';
        put(digits + exp + 1, nd - exp - 1);
      }
    } else {
      // For 0.05 the digit is "5" and exp is -2, so "0." is followed by one zero and then "5".
      put("0.", 2);
      zeros(-exp - 1);
      put(digits, nd);
    }
  } else {
    *p++ = digits[0];
    if (nd > 1) {
      *p++ = '.';
      put(digits + 1, nd - 1);
    }
    const int e = exp < 0 ? -exp : exp;
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    if (e < 10) *p++ = '0';
    p = std::to_chars(p, p + 8, e).ptr;
  }
  return p;
}

void append_finite(std::string& out, double d) {
  char buf[FINITE_MAX];
  out.append(buf, put_finite(buf, d));
}

}  // namespace

std::string real_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // Zero is handled here because put_finite takes only non-zero values; -0.0 keeps its sign.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  std::string out;
  append_finite(out, d);
  return out;
}

namespace {

// Callers pass a UTF-16 code unit, so four hex digits always suffice.
void put_u(std::string& out, unsigned cp) {
  static constexpr char HEX[] = "0123456789abcdef";
  const char b[6] = {'\\', 'u', HEX[(cp >> 12) & 0xF], HEX[(cp >> 8) & 0xF], HEX[(cp >> 4) & 0xF], HEX[cp & 0xF]};
  out.append(b, sizeof b);
}

}  // namespace

char32_t decode_utf8(std::string_view s, size_t& i, bool& ok) {
  auto c = static_cast<unsigned char>(s[i]);
  ok = true;
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A
  // continuation byte, or any byte from 0xF8 up, gives 0, which is invalid.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence cut short by the end of s consumes only its lead byte, so the bytes after it are
  // read again as characters of their own.
  if (len == 0 || i + len > s.size()) { ok = false; ++i; return 0xFFFD; }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    // A byte that is not 10xxxxxx ends the sequence. Only the lead byte is consumed, so that byte
    // starts the next character.
    if ((cc >> 6) != 2) { ok = false; ++i; return 0xFFFD; }
    cp = (cp << 6) | (cc & 0x3F);
  }
  static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  // Also refused: overlong forms (0xC0 0x80 decodes to 0, which is below 0x80), values past
  // U+10FFFF, and UTF-16 surrogates.
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ok = false; ++i; return 0xFFFD;
  }
  i += len;
  return cp;
}

void write_string(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain ASCII go out in one append.
    size_t run = i;
    while (run < s.size()) {
      auto r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) put_u(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t start = i;
    bool ok;
    unsigned cp = decode_utf8(s, i, ok);
    if (!ascii_only) {
      // Without ascii_only, a valid sequence is copied byte for byte and each invalid byte becomes
      // the UTF-8 of U+FFFD. A real U+FFFD in the input decodes to the same value, and its
      // three-byte length and bytes tell it apart.
      if (cp == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) out += "\xEF\xBF\xBD";
      else out.append(s.substr(start, i - start));
    } else if (cp >= 0x10000) {
      // Beyond U+FFFF a surrogate pair is written. U+1F600 gives v = 0xF600, so the high unit is
      // 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
      unsigned v = cp - 0x10000;
      put_u(out, 0xD800 + (v >> 10));
      put_u(out, 0xDC00 + (v & 0x3FF));
    } else {
      put_u(out, cp);
    }
  }
  out += '"';
}

namespace {

// A short plain string: written as it is, between quotes.
bool plain_short(const json::string& str) {
  // At most 32 bytes, so it fits write_scalar's 34-byte buffer with both quotes. Its characters
  // need no escape in any form.
  if (str.size() > 32) return false;
  for (char ch : str) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// A value that is neither a list nor an object, as every form writes it;
// true when it was a number with no JSON form (written as null).
bool write_scalar(std::string& out, const json::value& v, bool ascii) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64:
    case json::kind::uint64: {
      char b[24];
      // 24 bytes hold any 64-bit integer with its sign.
      auto r = v.is_int64() ? std::to_chars(b, b + sizeof b, v.get_int64()) : std::to_chars(b, b + sizeof b, v.get_uint64());
      out.append(b, r.ptr);
      break;
    }
    case json::kind::double_:
      // NaN and the infinities have no JSON form: an answer or a record
      // holding one would be unreadable, so they are written as null.
      if (double d = v.get_double(); d == 0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
      } else if (std::isfinite(d)) {
        append_finite(out, d);
      } else {
        out += "null";
        return true;
      }
      break;
    case json::kind::string: {
      // Short plain strings (most cells of a sheet) go out in one append.
      const json::string& str = v.get_string();
      if (plain_short(str)) {
        char text[34];
        text[0] = '"';
        std::memcpy(text + 1, str.data(), str.size());
        text[str.size() + 1] = '"';
        out.append(text, str.size() + 2);
      } else {
        write_string(out, str, ascii);
      }
      break;
    }
    default: break;  // lists and objects are the writer's
  }
  return false;
}

// One pass of writing: out collects the text, and wrote_non_finite remembers whether any NaN or
// infinity became null, so the caller logs a single warning.
struct Writer {
  JsonForm form;
  std::string out;
  bool wrote_non_finite = false;
  // When set, the text written so far goes to it each time it passes
  // PIECE bytes, and `out` starts again.
  const std::function<void(std::string_view)>* sink = nullptr;
  static constexpr std::size_t PIECE = 64 * 1024;

  // Called only after a whole item, so each piece handed on ends between items.
  void maybe_hand_on() {
    if (sink && out.size() >= PIECE) {
      (*sink)(out);
      out.clear();
    }
  }

  // A line feed and then 128 spaces: the indentation for any depth up to 64 comes from one append.
  static constexpr std::string_view LINE =
      "\n                                                                "
      "                                                                ";

  // A line feed and the indentation, in one append for the usual depths.
  void newline(int depth) {
    const std::size_t n = 1 + static_cast<std::size_t>(depth) * 2;
    if (n <= LINE.size()) {
      out.append(LINE.data(), n);
      return;
    }
    out += '\n';
    out.append(n - 1, ' ');
  }

  // A list of numbers, short plain strings, booleans and nulls (a row of a
  // sheet, mostly) in the file form, written into the text in one go; false,
  // with nothing written, for any other list. The same text as the general
  // path below.
  bool plain_items(const json::array& a, int depth) {
    // The line feed plus 2 * (depth + 1) spaces that start each item; at depth 0 that is 3 bytes.
    const std::size_t indent = 1 + static_cast<std::size_t>(depth + 1) * 2;  // the line feed and spaces
    if (a.empty() || indent > LINE.size()) return false;
    // An upper bound on the text, so out is resized once and trimmed afterwards. Each number
    // counts as FINITE_MAX bytes; each item adds its line start and a comma.
    std::size_t bound = 2 + indent;  // the brackets and the last line's start
    for (const auto& e : a) {
      switch (e.kind()) {
        case json::kind::string:
          if (!plain_short(e.get_string())) return false;
          bound += e.get_string().size() + 2;
          break;
        case json::kind::array:
        case json::kind::object:
          return false;
        default:
          bound += FINITE_MAX;  // numbers; "false" and "null" are shorter
      }
      bound += indent + 1;
    }
    const std::size_t at = out.size();
    // The items are written straight into out's buffer past its old end, and out is cut back to
    // where p stopped.
    out.resize(at + bound);
    char* p = out.data() + at;
    *p++ = '[';
    bool first = true;
    for (const auto& e : a) {
      if (!first) *p++ = ',';
      first = false;
      std::memcpy(p, LINE.data(), indent);
      p += indent;
      switch (e.kind()) {
        case json::kind::null: std::memcpy(p, "null", 4); p += 4; break;
        case json::kind::bool_:
          if (e.get_bool()) std::memcpy(p, "true", 4), p += 4;
          else std::memcpy(p, "false", 5), p += 5;
          break;
        case json::kind::int64: p = std::to_chars(p, p + 24, e.get_int64()).ptr; break;
        case json::kind::uint64: p = std::to_chars(p, p + 24, e.get_uint64()).ptr; break;
        case json::kind::double_:
          if (double d = e.get_double(); d == 0) {
            if (std::signbit(d)) *p++ = '-';
            std::memcpy(p, "0.0", 3);
            p += 3;
          } else if (std::isfinite(d)) {
            p = put_finite(p, d);
          } else {
            std::memcpy(p, "null", 4);
            p += 4;
            wrote_non_finite = true;
          }
          break;
        case json::kind::string: {
          const json::string& str = e.get_string();
          *p++ = '"';
          std::memcpy(p, str.data(), str.size());
          p += str.size();
          *p++ = '"';
          break;
        }
        default: break;  // not reached: refused above
      }
    }
    // The closing bracket goes on a line indented two spaces less, at the list's own depth.
    std::memcpy(p, LINE.data(), indent - 2);
    p += indent - 2;
    *p++ = ']';
    out.resize(static_cast<std::size_t>(p - out.data()));
    maybe_hand_on();
    return true;
  }

  void write(const json::value& v, int depth) {
    // Only answers keep non-ASCII text as it is; events and files escape it.
    bool ascii = form != JsonForm::Answer;
    switch (v.kind()) {
      case json::kind::null:
      case json::kind::bool_:
      case json::kind::int64:
      case json::kind::uint64:
      case json::kind::double_:
      case json::kind::string:
        // Once set, the flag stays set, whatever the later values are.
        wrote_non_finite = write_scalar(out, v, ascii) || wrote_non_finite;
        break;
      case json::kind::array: {
        const auto& a = v.get_array();
        // In the file form a plain list takes the quick path. plain_items writes nothing when it
        // refuses, so the general path starts from where out stood.
        if (form == JsonForm::File && plain_items(a, depth)) break;
        out += '[';
        if (a.empty()) { out += ']'; break; }
        bool first = true;
        for (const auto& e : a) {
          // Separators are "," in answers and files and ", " in events. Files put each item on its
          // own line, one level deeper than its bracket.
          if (!first) out += form == JsonForm::Event ? ", " : ",";
          first = false;
          if (form == JsonForm::File) newline(depth + 1);
          write(e, depth + 1);
          // After each item, out may be handed to the sink, so every piece ends between items.
          maybe_hand_on();
        }
        if (form == JsonForm::File) newline(depth);
        out += ']';
        break;
      }
      case json::kind::object: {
        const auto& o = v.get_object();
        out += '{';
        if (o.empty()) { out += '}'; break; }
        bool first = true;
        for (const auto& kv : o) {
          if (!first) out += form == JsonForm::Event ? ", " : ",";
          first = false;
          if (form == JsonForm::File) newline(depth + 1);
          // Keys are escaped like any string: as ASCII only, except in answers.
          write_string(out, kv.key(), ascii);
          out += form == JsonForm::Answer ? ":" : ": ";
          write(kv.value(), depth + 1);
          maybe_hand_on();
        }
        if (form == JsonForm::File) newline(depth);
        out += '}';
        break;
      }
    }
  }
};

// One warning per call, however many numbers became null.
void report_non_finite(bool wrote) {
  if (wrote) log_warning("a number that is not finite (NaN or Infinity) was written as null");
}

void report_non_finite(const Writer& w) { report_non_finite(w.wrote_non_finite); }

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Index just past the string literal that starts at text[i] (a quote).
std::size_t skip_string(std::string_view text, std::size_t i) {
  ++i;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i + 1;
}

}  // namespace

std::string dump(const json::value& v, JsonForm form) {
  Writer w{form, {}};
  w.write(v, 0);
  report_non_finite(w);
  return std::move(w.out);
}

void dump_file_pieces(const json::value& v, int depth, const std::function<void(std::string_view)>& sink) {
  Writer w{JsonForm::File, {}};
  // Room for a whole piece plus some overrun, because a piece is handed on only once out has
  // passed PIECE bytes.
  w.out.reserve(Writer::PIECE + 4096);
  w.sink = &sink;
  w.write(v, depth);
  // Whatever is left, under PIECE bytes, goes out last.
  if (!w.out.empty()) sink(w.out);
  report_non_finite(w);
}

void append_file(std::string& out, const json::value& v, int depth) {
  // A scalar has no inner lines, so depth does not matter for it.
  if (!v.is_structured()) {
    // A single value (a unit's member, mostly): no writer needed.
    report_non_finite(write_scalar(out, v, true));
    return;
  }
  // out is moved into the writer and back, so the new text is appended without copying what was
  // already there.
  Writer w{JsonForm::File, std::move(out)};
  w.write(v, depth);
  report_non_finite(w);
  out = std::move(w.out);
}

void append_answer(std::string& out, const json::value& v) {
  Writer w{JsonForm::Answer, std::move(out)};
  w.write(v, 0);
  report_non_finite(w);
  out = std::move(w.out);
}

void log_warning(std::string_view text) {
  std::string line = "WARNING:  ";
  line.append(text).append(1, '\n');
  // One fwrite per line, flushed at once, so a warning is not held back in stderr's buffer.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> null_non_finite_tokens(std::string_view text) {
  static constexpr std::string_view TOKENS[] = {"-Infinity", "Infinity", "NaN"};
  std::string out;
  bool found = false;
  std::size_t copied = 0, i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      i = skip_string(text, i);
      continue;
    }
    bool replaced = false;
    // A token counts only when no letter, digit or underscore touches it on either side, so "NaNa"
    // and "xNaN" are left alone. Strings were skipped whole above, so a "NaN" inside one stays
    // too.
    if ((c == '-' || c == 'I' || c == 'N') && (i == 0 || !is_word_char(text[i - 1]))) {
      for (std::string_view t : TOKENS) {
        if (text.substr(i, t.size()) != t) continue;
        std::size_t end = i + t.size();
        if (end < text.size() && is_word_char(text[end])) continue;
        // The text since the last replacement is copied as one run, and copied marks how much of
        // text is already in out: [1, NaN] becomes [1, null].
        out.append(text.substr(copied, i - copied)).append("null");
        copied = i = end;
        found = replaced = true;
        break;
      }
    }
    if (!replaced) ++i;
  }
  // With nothing replaced, the caller gets nullopt and can rethrow its first error.
  if (!found) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

json::value parse_record(std::string_view text, const std::string& what, json::storage_ptr sp) {
  try {
    return parse_json(text, sp);
  } catch (const std::runtime_error&) {
    auto fixed = null_non_finite_tokens(text);
    // With no tokens to replace, the parser's own error goes on to the caller.
    if (!fixed) throw;
    json::value v;
    try {
      v = parse_json(*fixed, sp);
    } catch (const std::runtime_error&) {
      // If the text still fails after the tokens are replaced, the error names what instead of
      // giving the parser's message.
      throw std::runtime_error("invalid JSON in " + what);
    }
    log_warning(what + " holds a number that is not finite (NaN or Infinity); read as null until it is written again");
    return v;
  }
}

std::vector<NonFiniteLiteral> non_finite_literals(std::string_view text) {
  // One frame for each open object or list. In an object it holds the key of the member being read
  // and whether the next string is a key; in a list, the position of the current item.
  struct Frame {
    bool object;
    bool want_key;
    std::string key;
    std::int64_t index;
  };
  std::vector<Frame> frames;
  std::vector<NonFiniteLiteral> out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    switch (c) {
      case '{': frames.push_back({true, true, {}, 0}); ++i; break;
      case '[': frames.push_back({false, false, {}, 0}); ++i; break;
      case '}':
      case ']':
        if (!frames.empty()) frames.pop_back();
        ++i;
        break;
      case ',':
        if (!frames.empty()) {
          // A comma in an object makes the next string a key again; in a list it moves to the next
          // position.
          if (frames.back().object) frames.back().want_key = true;
          else ++frames.back().index;
        }
        ++i;
        break;
      case '"': {
        std::size_t end = skip_string(text, i);
        // A string that is a value, or a string outside any object, is skipped without changing
        // the path.
        if (!frames.empty() && frames.back().object && frames.back().want_key) {
          // Decoded the way the parser decodes it, escapes included.
          boost::system::error_code ec;
          json::value k = json::parse(text.substr(i, end - i), ec);
          frames.back().key = !ec && k.is_string() ? std::string(k.get_string()) : std::string();
          frames.back().want_key = false;
        }
        i = end;
        break;
      }
      default:
        // A number's characters are gathered loosely and handed to strtod, and one that reads as
        // an infinity, such as 1e400, is listed. In [{"a": [0, 1e400]}] its path is [0, "a", 1];
        // colons, spaces and words fall through to ++i.
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::size_t end = i;
          while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-' ||
                                       text[end] == '+' || text[end] == '.' || text[end] == 'e' || text[end] == 'E'))
            ++end;
          std::string literal(text.substr(i, end - i));
          if (std::isinf(std::strtod(literal.c_str(), nullptr))) {
            json::array loc;
            for (const auto& f : frames) {
              if (f.object) loc.emplace_back(json::string(f.key));
              else loc.emplace_back(f.index);
            }
            out.push_back({std::move(loc), std::move(literal)});
          }
          i = end;
        } else {
          ++i;
        }
    }
  }
  return out;
}

json::value parse_json(std::string_view text) { return parse_json(text, {}); }

json::value parse_json(std::string_view text, json::storage_ptr sp) {
  boost::system::error_code ec;
  json::parse_options opt;
  // With allow_invalid_utf8 turned off, bad UTF-8 in the text is a parse error as well.
  opt.allow_invalid_utf8 = false;
  json::value v = json::parse(text, ec, std::move(sp), opt);
  if (ec) throw std::runtime_error("invalid JSON: " + ec.message());
  return v;
}

std::string get_string(const json::object& o, std::string_view key, std::string_view def) {
  auto it = o.find(key);
  // A key that is present but not a string also gives def.
  if (it == o.end() || !it->value().is_string()) return std::string(def);
  return std::string(it->value().get_string());
}

const json::value* find_key(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

std::optional<double> get_number(const json::value& v) {
  switch (v.kind()) {
    // Integers above 2^53 in size may lose precision when they become a double.
    case json::kind::int64: return static_cast<double>(v.get_int64());
    case json::kind::uint64: return static_cast<double>(v.get_uint64());
    case json::kind::double_: return v.get_double();
    default: return std::nullopt;
  }
}

}  // namespace tolvane
