/*
 * Chooses an extractor for an uploaded file by the lower-cased suffix of its name and turns the
 * resulting JSON record back into flat text. PDFs go through extract_pdf_isolated when a helper is
 * configured and are read in process otherwise. CSV and text files are read whole, checked as
 * UTF-8 with decoder-style messages, stripped of a leading byte-order mark and then parsed.
 * raw_to_text walks a record by its file_type, joining cells with tabs and lines with newlines.
 */
#include "ingest/raw_extract.hpp"

#include "ingest/pdf_isolation.hpp"

#include "ingest/file_io.hpp"
#include "text/text.hpp"

#include <charconv>
#include <cstdio>
#include <limits>

namespace tolvane {

// Only the last path component is searched, so a dot in a directory name never counts. A leading
// dot or a trailing dot gives "". Example: "a/b.tar.GZ" gives ".GZ".
std::string file_suffix(std::string_view file_path) {
  auto slash = file_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return std::string(name.substr(dot));
}

bool table_source_name(std::string_view file_name) {
  const std::string suffix = to_lower(file_suffix(file_name));
  return suffix == ".xlsx" || suffix == ".xlsm" || suffix == ".csv" || suffix == ".pdf";
}

json::value extract_table_source(const std::string& file_path, const std::optional<std::string>& page_range) {
  const std::string suffix = to_lower(file_suffix(file_path));
  // The .xlsm case sits here because extract_raw knows only .xlsx and .xls as workbooks and would
  // throw UnsupportedFileType for .xlsm.
  if (suffix == ".xlsm" || suffix == ".xlsx") return _extract_xlsx(file_path);
  return extract_raw(file_path, page_range);
}

json::value extract_raw(const std::string& file_path, const std::optional<std::string>& page_range) {
  const std::string suffix = to_lower(file_suffix(file_path));
  if (suffix == ".xlsx" || suffix == ".xls") return _extract_xlsx(file_path);
  if (suffix == ".csv") return _extract_csv(file_path);
  if (suffix == ".pdf") {
    // A non-empty helper path routes PDFs through extract_pdf_isolated, split into as many slices
    // as pdf_slices_for_this_machine returns.
    if (!pdf_helper().empty()) {
      PdfLimits limits;
      limits.slices = pdf_slices_for_this_machine();
      return extract_pdf_isolated(file_path, page_range, limits);
    }
    return _extract_pdf(file_path, page_range);
  }
  if (suffix == ".docx") return _extract_docx(file_path);
  if (suffix == ".txt") return _extract_txt(file_path);
  throw UnsupportedFileType("Unsupported file type: " + suffix);
}

std::string extract_raw_answer(const std::string& file_path, const std::optional<std::string>& page_range) {
  const std::string suffix = to_lower(file_suffix(file_path));
  // Workbooks are written straight to answer form; every other suffix is extracted into a record
  // and then serialized, so it throws as extract_raw does.
  if (suffix == ".xlsx" || suffix == ".xls") return _extract_xlsx_answer(file_path);
  return dump_answer(extract_raw(file_path, page_range));
}

// ---- page selection ----

namespace {

// A decimal integer with white space around it and an optional sign, the
// way int() reads one; saturates instead of overflowing.
std::optional<long long> parse_page_number(std::string_view part) {
  std::string t = trim(part);
  std::string_view s = t;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare sign or blank text, such as "", "-" or " + ", is rejected.
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once v reaches max/10, further digits are dropped, so v stays below the maximum and -v
    // cannot overflow. Such a value is far above any page count, so it is reported as out of
    // range.
    if (v < std::numeric_limits<long long>::max() / 10) v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

std::vector<std::size_t> _resolve_pages(std::size_t page_count,
                                        const std::optional<std::string>& page_range) {
  std::vector<std::size_t> out;
  if (!page_range || page_range->empty()) {
    for (std::size_t i = 1; i <= page_count; ++i) out.push_back(i);
    return out;
  }
  std::vector<std::string_view> parts;
  std::string_view r = *page_range;
  std::size_t start = 0;
  // Splits at every '-': "3-5" gives ["3","5"], while "-2" gives ["","2"], whose empty first part
  // fails to parse. Because '-' always splits, a single part is never negative, and "0" is the
  // only way to get n < 1 there.
  for (;;) {
    auto dash = r.find('-', start);
    parts.push_back(r.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  auto number = [&](std::string_view part) {
    auto n = parse_page_number(part);
    if (!n) throw InvalidPageRange("Invalid page range: " + *page_range);
    return *n;
  };
  const auto count = static_cast<long long>(page_count);
  if (parts.size() == 1) {
    long long n = number(parts[0]);
    if (n < 1 || n > count)
      throw InvalidPageRange("Page " + std::to_string(n) + " is out of range (the document has " +
                             std::to_string(page_count) + " pages)");
    out.push_back(static_cast<std::size_t>(n));
    return out;
  }
  // Only the first two parts are parsed, so "1-2-x" passes. Clipping turns "0-99" on 10 pages into
  // 1..10, while "5-3" or "12-15" gives an empty list rather than an error.
  long long a = std::max(number(parts[0]), 1LL);
  long long b = std::min(number(parts[1]), count);
  for (long long i = a; i <= b; ++i) out.push_back(static_cast<std::size_t>(i));
  return out;
}

// ---- flat text ----

std::string cell_text(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return std::string(v.get_string());
    case json::kind::int64: return std::to_string(v.get_int64());
    case json::kind::uint64: return std::to_string(v.get_uint64());
    case json::kind::double_: return real_text(v.get_double());
    // Capitalised to match Python's spelling; arrays and objects fall to the compact JSON dump.
    case json::kind::bool_: return v.get_bool() ? "True" : "False";
    case json::kind::null: return "";
    default: return dump_answer(v);
  }
}

namespace {

const json::array& member_list(const json::object& o, std::string_view key) {
  // A missing key or a non-array value yields this shared empty array, so callers iterate without
  // checking.
  static const json::array empty;
  const json::value* v = find_key(o, key);
  return v && v->is_array() ? v->get_array() : empty;
}

void add_line(std::string& out, bool& first, std::string_view line) {
  // The flag puts '\n' only between lines, so there is no final break; an empty line still adds a
  // separator.
  if (!first) out += '\n';
  first = false;
  out += line;
}

std::string joined_row(const json::value& row) {
  std::string line;
  // A row that is not an array is written as a single cell.
  if (!row.is_array()) return cell_text(row);
  bool first = true;
  for (const auto& cell : row.get_array()) {
    if (!first) line += '\t';
    first = false;
    line += cell_text(cell);
  }
  return line;
}

}  // namespace

std::string raw_to_text(const json::value& raw) {
  std::string out;
  if (!raw.is_object()) return out;
  const json::object& o = raw.get_object();
  const std::string type = get_string(o, "file_type");
  bool first = true;
  if (type == "xlsx") {
    for (const auto& sheet : member_list(o, "sheets")) {
      if (!sheet.is_object()) continue;
      add_line(out, first, "Sheet: " + get_string(sheet.get_object(), "name"));
      for (const auto& row : member_list(sheet.get_object(), "rows")) add_line(out, first, joined_row(row));
    }
  } else if (type == "csv") {
    for (const auto& row : member_list(o, "rows")) add_line(out, first, joined_row(row));
  } else if (type == "pdf") {
    for (const auto& table : member_list(o, "tables")) {
      if (!table.is_array()) continue;
      // Empty PDF table rows are skipped here. Docx table rows below are not, so an empty docx row
      // gives a blank line.
      for (const auto& row : table.get_array())
        if (row.is_array() && !row.get_array().empty()) add_line(out, first, joined_row(row));
    }
    for (const auto& page : member_list(o, "text_pages"))
      if (page.is_object()) add_line(out, first, get_string(page.get_object(), "text"));
  } else if (type == "docx") {
    for (const auto& p : member_list(o, "paragraphs")) add_line(out, first, cell_text(p));
    for (const auto& table : member_list(o, "tables")) {
      if (!table.is_array()) continue;
      for (const auto& row : table.get_array()) add_line(out, first, joined_row(row));
    }
  } else if (type == "txt") {
    // This assignment replaces out, which is still empty for a txt record.
    out = get_string(o, "text");
  }
  return out;
}

// ---- UTF-8 with the decoder's wording ----

void check_utf8(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto fail = [&](std::size_t start, std::size_t end, const char* reason) {
    char buf[160];
    if (end - start == 1)
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                    b[start], start, reason);
    else
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", start,
                    end - 1, reason);
    throw InvalidUtf8(buf);
  };
  // Overlong forms (C0, C1, E0 then below A0, F0 then below 90), surrogates (ED then above 9F) and
  // values past U+10FFFF (F4 then above 8F, F5 and up) are rejected. Only the second byte has a
  // narrowed range. fail always throws, so len is never read unset.
  while (i < n) {
    unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      fail(i, i + 1, "invalid start byte");
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) fail(i, n, "unexpected end of data");
      unsigned char d = b[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      // Example: E2 28 fails at k=1 and reports "byte 0xe2 in position 0". E2 82 28 fails at k=2
      // and reports "bytes in position 0-1".
      if (d < l || d > h) fail(i, i + k, "invalid continuation byte");
    }
    i += len;
  }
}

// ---- CSV and text ----

namespace {
std::string_view without_bom(std::string_view s) {
  // The mark is removed after check_utf8 has already passed it as ordinary bytes.
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}
}  // namespace

// A quote opens a quoted field only at the field's start; elsewhere it is literal. Text after a
// closing quote joins the same field, so "ab"c reads as abc. Line breaks inside quotes are kept,
// and a doubled quote gives one quote.
json::array parse_csv(std::string_view s) {
  json::array rows;
  json::array row;
  std::string field;
  bool in_record = false;   // something of the current record has been read
  bool quoted = false;      // inside a quoted field
  bool field_started = false;
  auto end_field = [&] {
    row.emplace_back(json::string(field));
    field.clear();
    field_started = false;
  };
  auto end_record = [&] {
    // Example: "a,\n" ends "a" at the comma and then an empty field here, giving ["a",""].
    if (in_record) end_field();
    rows.emplace_back(std::move(row));
    row = json::array();
    in_record = false;
  };
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < n && s[i + 1] == '"') {
          field += '"';
          i += 2;
          continue;
        }
        quoted = false;
      } else {
        field += c;
      }
      ++i;
      continue;
    }
    if (c == '"' && !field_started) {
      quoted = true;
      field_started = true;
      in_record = true;
      ++i;
    } else if (c == ',') {
      in_record = true;
      end_field();
      ++i;
    } else if (c == '\r' || c == '\n') {
      // A blank line still makes a record, one with no fields.
      end_record();
      i += (c == '\r' && i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
    } else {
      field += c;
      field_started = true;
      in_record = true;
      ++i;
    }
  }
  // This closes a final record that has no line break. An unterminated quoted field ends with the
  // text read so far.
  if (in_record) end_record();
  return rows;
}

// CRLF and a lone CR both become LF; every other byte is copied unchanged.
std::string fold_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

json::value _extract_csv(const std::string& file_path) {
  std::string bytes = read_document(file_path);
  check_utf8(bytes);
  json::object o;
  o["file_type"] = "csv";
  o["rows"] = parse_csv(without_bom(bytes));
  return o;
}

json::value _extract_txt(const std::string& file_path) {
  std::string bytes = read_document(file_path);
  check_utf8(bytes);
  json::object o;
  o["file_type"] = "txt";
  o["text"] = fold_line_ends(without_bom(bytes));
  return o;
}

}  // namespace tolvane
