/*
 * Helpers shared by the exporters. They read the analysis record's deal_data and sections, falling
 * back to one shared empty object. They render stored values as Python-style text or spreadsheet
 * cells, format numbers, and split checklist text into items. Every export goes to disk through
 * write_output, which writes a temporary file in the target folder and renames it over the final
 * name. Returned references to absent records point at the static empty object, which lives for
 * the whole program.
 */
#include "exporters/exporter.hpp"

#include "text/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <system_error>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tolvane {

namespace {
// Returned by reference for absent or non-object records, so it must have static lifetime.
const json::object EMPTY_OBJECT;
}

// A deal_data that is not an object is treated as absent rather than rejected.
const json::object& deal_data_of(const json::object& analysis) {
  const json::value* v = find_key(analysis, "deal_data");
  return v && v->is_object() ? v->get_object() : EMPTY_OBJECT;
}

const json::object& sections_of(const json::object& analysis) {
  const json::value* v = find_key(analysis, "sections");
  return v && v->is_object() ? v->get_object() : EMPTY_OBJECT;
}

// A present null gives "None" and a number gives its printed form (property_name 42 gives "42");
// only an absent key gives the fallback.
std::string property_name_or(const json::object& analysis, const std::string& fallback) {
  const json::value* v = find_key(deal_data_of(analysis), "property_name");
  return v ? py_str(*v) : fallback;
}

// Example: "A/B Tower" gives "A-B_Tower", or "A-B Tower" with keep_blanks; every other character
// passes through unchanged.
std::string file_stem(const std::string& name, bool keep_blanks) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '/' || c == '\\') out += '-';
    else if (c == ' ' && !keep_blanks) out += '_';
    else out += c;
  }
  return out;
}

std::string py_str(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return std::string(v.get_string());
    case json::kind::int64: return std::to_string(v.get_int64());
    case json::kind::uint64: return std::to_string(v.get_uint64());
    case json::kind::double_: return real_text(v.get_double());
    case json::kind::bool_: return v.get_bool() ? "True" : "False";
    case json::kind::null: return "None";
    default: return dump_answer(v);
  }
}

// Takes a pointer so callers can pass find_key's result directly; a missing key is false like
// null.
bool truthy(const json::value* v) {
  if (!v) return false;
  switch (v->kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return v->get_bool();
    case json::kind::int64: return v->get_int64() != 0;
    case json::kind::uint64: return v->get_uint64() != 0;
    case json::kind::double_: return v->get_double() != 0.0;
    case json::kind::string: return !v->get_string().empty();
    case json::kind::array: return !v->get_array().empty();
    case json::kind::object: return !v->get_object().empty();
  }
  // Reached only for a kind outside the listed ones.
  return false;
}

std::string percent_text(double x) {
  char buf[512];
  // Ties round to even under the default mode: 0.125 gives "0.1%"; the 512-byte buffer holds even
  // the largest double printed this way.
  std::snprintf(buf, sizeof buf, "%.1f%%", x);
  return buf;
}

// nearbyint follows the current rounding mode; under the default, 2.5 gives 2 and 3.5 gives 4.
std::int64_t round_half_even(double x) {
  if (!std::isfinite(x)) throw std::runtime_error("Cannot round a non-finite number");
  return static_cast<std::int64_t>(std::nearbyint(x));  // default mode: ties to even
}

// Example: -1234567.5 prints as "-1234568" (tie to even), then the sign is set aside and commas go
// before each position with a multiple of three digits left, giving "-1,234,568".
std::string thousands(double x) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.0f", x);  // correctly rounded, ties to even
  std::string digits = buf;
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return sign + out;
}

CellValue cell_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return CellValue::empty();
    case json::kind::bool_: return CellValue::of_bool(v.get_bool());
    case json::kind::int64: return CellValue::of_integer(v.get_int64());
    // Unsigned values become doubles, so integers above 2^53 lose their low digits in the cell.
    case json::kind::uint64: return CellValue::of_number(static_cast<double>(v.get_uint64()));
    case json::kind::double_: return CellValue::of_number(v.get_double());
    case json::kind::string: return CellValue::of_text(std::string(v.get_string()));
    default: return CellValue::of_text(dump_answer(v));
  }
}

// Only the first record whose doc_type matches is used; a later record of the same type is never
// consulted, even when the first has no parsed object.
const json::object* first_parsed(const json::array* parsed_data, std::string_view doc_type) {
  if (!parsed_data) return nullptr;
  for (const auto& rec : *parsed_data) {
    if (!rec.is_object()) continue;
    const json::value* t = find_key(rec.get_object(), "doc_type");
    if (!t || !t->is_string() || t->get_string() != doc_type) continue;
    const json::value* p = find_key(rec.get_object(), "parsed");
    return p && p->is_object() ? &p->get_object() : &EMPTY_OBJECT;
  }
  return nullptr;
}

void write_output(const fs::path& target, const std::string& data) {
  fs::path dir = target.parent_path();
  if (!dir.empty()) fs::create_directories(dir);
  // The temporary name holds none of the export name patterns, so a file
  // being written is never taken for a finished export.
  std::string tmpl = ((dir.empty() ? fs::path(".") : dir) / ".tolvane-part-XXXXXX").string();
  // mkstemp needs a writable, NUL-terminated buffer whose trailing XXXXXX it replaces with a
  // unique suffix.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  // Failures carry their errno, so a full disk can be told from the rest.
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + target.string());
  std::string tmp(name.data());
  auto fail = [&](const char* what) {
    // errno is saved before close and unlink, which may overwrite it.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), std::string(what) + " " + target.string());
  };
  // mkstemp creates the file with mode 0600; the export gets 0644 like a normally created file.
  if (::fchmod(fd, 0644) != 0) fail("cannot set mode of");
  std::size_t off = 0;
  while (off < data.size()) {
    // write may store fewer bytes than asked, so the loop resumes at off; an interrupted call is
    // retried.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    off += static_cast<std::size_t>(n);
  }
  // No fsync: see the note in exporter.hpp on what this write guarantees.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "cannot write " + target.string());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "cannot write " + target.string());
  }
}

namespace {

// Uses the Unicode Nd category, so digits of other scripts also start numbered items.
bool is_decimal_digit(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER; }

// Length (in code points) of an item marker at the start of `line`, or 0.
std::size_t marker_length(const std::u32string& line) {
  // Example: "  12.  Fix roof" gives 7, just past the blanks. "3.5" gives 0, because a dot must be
  // followed by whitespace. "-x" gives 0, because a hyphen needs a following blank.
  std::size_t i = 0;
  while (i < line.size() && is_space_cp(line[i])) ++i;
  if (i < line.size() && line[i] == U'-') {
    return i + 1 < line.size() && line[i + 1] == U' ' ? i + 2 : 0;
  }
  std::size_t d = i;
  while (d < line.size() && is_decimal_digit(line[d])) ++d;
  if (d == i || d >= line.size() || line[d] != U'.') return 0;
  std::size_t s = d + 1;
  while (s < line.size() && is_space_cp(line[s])) ++s;
  return s > d + 1 ? s : 0;
}

}  // namespace

std::vector<std::string> _parse_items(const std::string& text) {
  std::vector<std::string> items;
  // Blank or whitespace-only text yields no items.
  if (trim(text).empty()) return items;
  std::optional<std::string> open;
  // Items are trimmed only when closed, so continuation text is joined with a blank first.
  auto close = [&] {
    if (open) items.push_back(trim(*open));
    open.reset();
  };
  // Example: "Intro\n- a\n  more\n2. b" gives "Intro", "a more" and "b". Text before the first
  // marker becomes an item of its own.
  for (const std::string& line : split_lines(text)) {
    std::u32string cps = to_u32(line);
    std::size_t m = marker_length(cps);
    if (m > 0) {
      close();
      open = to_utf8(std::u32string_view(cps).substr(m));
    } else if (open) {
      *open += " " + trim(line);
    } else {
      std::string t = trim(line);
      if (!t.empty()) open = t;
    }
  }
  close();
  return items;
}

double _safe_avg(const std::vector<const json::value*>& values) {
  double sum = 0;
  std::size_t n = 0;
  for (const json::value* v : values) {
    if (!v) continue;
    if (auto d = get_number(*v)) {
      sum += *d;
      ++n;
    }
  }
  // Example: {4, null, 2} averages the two numbers to 3; with no numeric value the result is 0,
  // not NaN.
  return n ? sum / static_cast<double>(n) : 0.0;
}

}  // namespace tolvane
