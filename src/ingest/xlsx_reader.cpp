// Workbook extraction: package parts through libzip, the small parts
// (workbook, styles, shared strings) as a DOM, each worksheet through a pull
// parser so memory follows the rows, not the XML's node count.
#include "ingest/file_io.hpp"
#include "ingest/raw_extract.hpp"
#include "ingest/xlsx_values.hpp"
#include "ooxml/xml_util.hpp"
#include "text/text.hpp"

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>

namespace tolvane {

namespace {

constexpr std::size_t MAX_ROW = 1048576;
constexpr std::size_t MAX_COL = 16384;
// A rectangle beyond this many cells is refused rather than built: one cell
// written at the sheet's far corner would otherwise ask for billions.
constexpr std::size_t MAX_CELLS = 50'000'000;

// "_x000D_" and friends: characters XML cannot carry, as the writers escape them.
std::string unescape_ooxml(std::string s) {
  if (s.find("_x") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      unsigned cp = 0;
      auto r = std::from_chars(s.data() + i + 2, s.data() + i + 6, cp, 16);
      if (r.ec == std::errc() && r.ptr == s.data() + i + 6) {
        append_utf8(out, static_cast<char32_t>(cp));
        i += 7;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Text of a string item: its own <t> and those of its runs, not the phonetic
// readings (<rPh>).
std::string string_item_text(const pugi::xml_node& si) {
  std::string out;
  for (pugi::xml_node c = si.first_child(); c; c = c.next_sibling()) {
    std::string_view n = local_name(c);
    if (n == "t") out += c.text().get();
    else if (n == "r") out += child_local(c, "t").text().get();
  }
  return unescape_ooxml(std::move(out));
}

struct Workbook {
  std::vector<std::string> shared;
  std::vector<bool> date_styles;  // by cell style index
  bool date1904 = false;
};

void read_shared_strings(ZipReader& zip, const std::string& part, Workbook& wb) {
  auto data = zip.read_if_exists(part);
  if (!data) return;
  XmlPart x;
  load_xml(x, std::move(*data), part);
  for (pugi::xml_node si = x.doc.document_element().first_child(); si; si = si.next_sibling())
    if (si.type() == pugi::node_element && local_name(si) == "si") wb.shared.push_back(string_item_text(si));
}

void read_styles(ZipReader& zip, const std::string& part, Workbook& wb) {
  auto data = zip.read_if_exists(part);
  if (!data) return;
  XmlPart x;
  load_xml(x, std::move(*data), part);
  pugi::xml_node root = x.doc.document_element();
  std::unordered_map<long, bool> custom;
  for (pugi::xml_node f : child_local(root, "numFmts").children())
    if (local_name(f) == "numFmt")
      custom[attr_local(f, "numFmtId").as_int(-1)] = is_date_format(attr_local(f, "formatCode").value());
  for (pugi::xml_node xf : child_local(root, "cellXfs").children()) {
    if (local_name(xf) != "xf") continue;
    long id = attr_local(xf, "numFmtId").as_int(0);
    auto it = custom.find(id);
    wb.date_styles.push_back(it != custom.end() ? it->second : is_builtin_date_format(id));
  }
}

// "BC12" -> column 55, row 12 (1-based); false when it is no cell reference.
bool parse_ref(std::string_view ref, std::size_t& col, std::size_t& row) {
  std::size_t i = 0, c = 0, r = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    c = c * 26 + static_cast<std::size_t>((ref[i] | 0x20) - 'a' + 1);
    if (c > MAX_COL) return false;
    ++i;
  }
  if (i == 0 || i == ref.size()) return false;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
    r = r * 10 + static_cast<std::size_t>(ref[i] - '0');
    if (r > MAX_ROW) return false;
  }
  if (r == 0) return false;
  col = c;
  row = r;
  return true;
}

std::size_t parse_index(std::string_view s, std::size_t fallback) {
  std::size_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : fallback;
}

// `v` without the white space around it; mostly `v` itself, which
// numbers and indexes are written without: then nothing is copied.
std::string_view trimmed(std::string_view v, std::string& keep) {
  auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
  if (!v.empty() && plain(v.front()) && plain(v.back())) return v;
  keep = trim(v);
  return keep;
}

json::value cell_value(const Workbook& wb, std::string_view type, std::size_t style, bool has_value,
                       std::string_view value) {
  if (!has_value) return json::string();
  // The kind by its one letter, or the two longer names: most cells are
  // numbers, told apart without comparing texts.
  char kind = 0;
  if (type.size() == 1) kind = type[0];
  else if (type == "inlineStr") kind = 'i';
  else if (type == "str") kind = 'r';
  switch (kind) {
    case 's': {
      std::string keep;
      std::size_t idx = parse_index(trimmed(value, keep), SIZE_MAX);
      if (idx >= wb.shared.size()) throw UnreadableFile("Damaged workbook: shared string index out of range");
      return json::string(wb.shared[idx]);
    }
    case 'i':
      // (Copied when plain, so the reader's buffer is kept for the next cell.)
      if (value.find("_x") == std::string_view::npos) return json::string(value);
      return json::string(unescape_ooxml(std::string(value)));
    case 'r':
    case 'e': return json::string(value);
    case 'b': {
      std::string keep;
      std::string_view t = trimmed(value, keep);
      return json::value(t != "0" && !t.empty());
    }
    case 'd': {
      auto text = iso_cell_text(trim(value));
      return json::string(text ? std::string_view(*text) : value);
    }
    default: break;
  }
  std::string keep;
  std::string_view t = trimmed(value, keep);
  if (t.empty()) return json::string();
  json::value num = number_value(t);
  if (num.is_string()) return json::value(std::move(num));  // not a number after all: kept as written
  if (style < wb.date_styles.size() && wb.date_styles[style]) {
    double serial = num.is_double() ? num.get_double() : static_cast<double>(num.get_int64());
    char text[SERIAL_TEXT_MAX];
    if (std::size_t n = put_serial_text(text, serial, wb.date1904)) return json::string(std::string_view(text, n));
  }
  return json::value(std::move(num));
}

// Every row as long as `width`, a row never read (null) as a list; held as
// long as the import's record, so without room to spare.
json::array padded_rows(json::array&& rows, std::size_t width) {
  for (auto& slot : rows) {
    json::array& row = slot.is_array() ? slot.get_array() : slot.emplace_array();
    row.resize(width, json::string());
  }
  rows.shrink_to_fit();
  return std::move(rows);
}

// The rows of one worksheet, from a pull parser over its XML (whole, or
// inflated piece by piece).
template <class Pull>
json::array read_rows(Pull& p, const Workbook& wb) {
  json::array rows;  // each a list once a cell of it is read
  std::size_t max_col = 0;
  std::size_t row_no = 0, col_no = 0;
  // Cell being read.
  bool in_cell = false, in_value = false, in_inline = false, in_phonetic = false, in_t = false;
  bool has_value = false;
  std::string type, value;
  std::size_t style = 0, cell_row = 0, cell_col = 0;

  for (;;) {
    auto ev = p.next();
    if (ev == XmlPull::Event::Eof) break;
    std::string_view n = p.name();
    if (ev == XmlPull::Event::Start) {
      if (n == "row") {
        std::string_view r;
        row_no = p.attr("r", r) ? parse_index(r, row_no + 1) : row_no + 1;
        if (row_no == 0 || row_no > MAX_ROW) throw UnreadableFile("Damaged workbook: invalid row number");
        col_no = 0;
      } else if (n == "c") {
        std::string_view a;
        std::size_t c = col_no + 1, r = row_no == 0 ? 1 : row_no;
        if (p.attr("r", a) && !parse_ref(a, c, r)) throw UnreadableFile("Damaged workbook: invalid cell reference");
        if (c > MAX_COL) throw UnreadableFile("Damaged workbook: invalid cell reference");
        cell_row = r;
        cell_col = c;
        col_no = c;
        if (row_no == 0) row_no = r;
        type = p.attr("t", a) ? std::string(a) : "n";
        style = p.attr("s", a) ? parse_index(a, 0) : 0;
        in_cell = true;
        has_value = false;
        value.clear();
      } else if (in_cell && n == "v") {
        in_value = true;
        has_value = true;
      } else if (in_cell && n == "is") {
        in_inline = true;
        has_value = true;
        type = "inlineStr";
      } else if (in_inline && n == "rPh") {
        in_phonetic = true;
      } else if (in_inline && !in_phonetic && n == "t") {
        in_t = true;
      }
    } else if (ev == XmlPull::Event::Text) {
      if (in_value || in_t) p.append_text(value);
    } else {  // End
      if (n == "v") in_value = false;
      else if (n == "t") in_t = false;
      else if (n == "rPh") in_phonetic = false;
      else if (n == "is") in_inline = false;
      else if (n == "c" && in_cell) {
        in_cell = in_value = in_inline = in_t = in_phonetic = false;
        if (cell_row > rows.size()) rows.resize(cell_row);
        json::value& slot = rows[cell_row - 1];
        json::array& row = slot.is_array() ? slot.get_array() : slot.emplace_array();
        if (row.size() < cell_col) {
          // Rows are mostly as wide as the widest so far: one allocation.
          // A row wider than all before it grows by doubling, not cell by cell.
          if (row.capacity() < cell_col) row.reserve(std::max({cell_col, max_col, 2 * row.capacity()}));
          row.resize(cell_col, json::string());
        }
        row[cell_col - 1] = cell_value(wb, type, style, has_value, value);
        max_col = std::max(max_col, cell_col);
        if (rows.size() * max_col > MAX_CELLS) throw UnreadableFile("Worksheet too large to extract");
      }
    }
  }
  return padded_rows(std::move(rows), max_col);
}

json::array read_sheet(std::string_view xml, const Workbook& wb) {
  XmlPull p(xml);
  return read_rows(p, wb);
}

json::array read_sheet_part(ZipReader& zip, const std::string& part, const Workbook& wb, bool scan);

struct SheetPart {
  std::string name;
  std::string part;  // empty for a chart sheet, which has no cells
  bool missing = false;  // no part found: fails when the sheet's turn comes
  void check() const {
    if (missing) throw UnreadableFile("Damaged workbook: sheet part not found");
  }
};

// Opens the package and reads the workbook part, its styles and shared
// strings; the sheets in workbook order.
std::vector<SheetPart> open_workbook(ZipReader& zip, Workbook& wb) {
  std::string wb_part = "xl/workbook.xml";
  for (const auto& rel : read_relationships(zip, ""))
    if (rel_type_is(rel.type, "officeDocument") && !rel.external) wb_part = rel.target;
  XmlPart wbx;
  load_xml(wbx, zip.read(wb_part), wb_part);
  pugi::xml_node root = wbx.doc.document_element();
  if (local_name(root) != "workbook") throw UnreadableFile("Not a workbook");

  std::string_view d1904 = attr_local(child_local(root, "workbookPr"), "date1904").value();
  wb.date1904 = d1904 == "1" || d1904 == "true";
  std::unordered_map<std::string, Relationship> rels;
  for (auto& rel : read_relationships(zip, wb_part)) {
    if (rel_type_is(rel.type, "sharedStrings")) read_shared_strings(zip, rel.target, wb);
    else if (rel_type_is(rel.type, "styles")) read_styles(zip, rel.target, wb);
    rels.emplace(rel.id, std::move(rel));
  }
  std::vector<SheetPart> sheets;
  for (pugi::xml_node s : child_local(root, "sheets").children()) {
    if (local_name(s) != "sheet") continue;
    SheetPart sheet{s.attribute("name").value(), {}};
    auto it = rels.find(attr_local(s, "id").value());
    if (it == rels.end() || it->second.external) sheet.missing = true;
    else if (!rel_type_is(it->second.type, "chartsheet")) sheet.part = it->second.target;
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

json::value extract_workbook(const std::string& file_path, bool scan) {
  require_regular_file(file_path);
  ZipReader zip(file_path);
  Workbook wb;
  json::array sheets;
  for (const SheetPart& part : open_workbook(zip, wb)) {
    json::object sheet;
    sheet["name"] = part.name;
    part.check();
    if (part.part.empty()) {
      sheet["rows"] = json::array();
    } else {
      sheet["rows"] = read_sheet_part(zip, part.part, wb, scan);
    }
    sheets.emplace_back(std::move(sheet));
  }
  json::object o;
  o["file_type"] = "xlsx";
  o["sheets"] = std::move(sheets);
  return o;
}

// ---- the rows straight from the sheet XML ----
//
// The generic reader above walks the sheet as XML events. Most worksheets
// are in the one layout spreadsheet applications write (rows and cells in
// order, unprefixed names, <v>, <f> and inline strings), which the scanner
// below reads directly: several times faster. On anything else it gives up
// (Unsupported) and the sheet is read by the generic reader, so both give
// the same rows by construction where this one declines. It feeds two
// sinks: the raw-preview answer's text, and the rows of an import.

struct Unsupported {};

bool name_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/'; }

// The inside of <sheetData>, over a text that holds it whole or in stretches
// of whole rows. Each cell goes to `sink.cell(row, col, value)`, in order.
template <class Sink>
class RowScanner {
 public:
  RowScanner(const Workbook& wb, Sink& sink) : wb_(wb), sink_(sink) {}

  // Reads rows from `pos` on: true with `pos` at "</sheetData>" once it is
  // reached; false with `pos` at the end of the text when that comes first
  // between two rows (when `whole`, the text must reach "</sheetData>").
  bool rows(std::string_view s, std::size_t& pos, bool whole) {
    s_ = s;
    pos_ = pos;
    bool reached = scan_rows(whole);
    pos = pos_;
    return reached;
  }

 private:
  [[noreturn]] static void unsupported() { throw Unsupported{}; }

  // Literals here are a few bytes: compared in line, not through memcmp.
  bool same(std::size_t at, std::string_view lit) const {
    if (at + lit.size() > s_.size()) return false;
    for (std::size_t i = 0; i < lit.size(); ++i)
      if (s_[at + i] != lit[i]) return false;
    return true;
  }
  bool at(std::string_view lit) const { return same(pos_, lit); }
  // Moves to the next '<', passing over text that no cell reads.
  void to_tag() {
    if (pos_ < s_.size() && s_[pos_] == '<') return;  // tags mostly follow each other
    auto lt = s_.find('<', pos_);
    if (lt == std::string_view::npos) unsupported();
    pos_ = lt;
  }
  // At '<' + name: true and past the name when the tag has that name.
  bool tag(std::string_view name) {
    if (!same(pos_ + 1, name)) return false;
    std::size_t e = pos_ + 1 + name.size();
    if (e >= s_.size() || !name_end(s_[e])) return false;
    pos_ = e;
    return true;
  }
  // Reads attributes up to the end of the start tag; true when it closed
  // itself ("/>"). `want` names up to three attributes to keep, each of one
  // letter (the row's and cell's attributes the rows need).
  bool attrs(const char* want, std::string_view* got, int nwant) {
    for (int i = 0; i < nwant; ++i) got[i] = std::string_view();
    bool seen[3] = {false, false, false};
    for (;;) {
      while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n'))
        ++pos_;
      if (pos_ >= s_.size()) unsupported();
      if (s_[pos_] == '>') {
        ++pos_;
        return false;
      }
      if (s_[pos_] == '/') {
        if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '>') unsupported();
        pos_ += 2;
        return true;
      }
      std::size_t an = pos_;
      while (pos_ < s_.size() && s_[pos_] != '=' && !name_end(s_[pos_])) ++pos_;
      std::string_view aname = s_.substr(an, pos_ - an);
      if (aname.empty() || pos_ + 1 >= s_.size() || s_[pos_] != '=' || (s_[pos_ + 1] != '"' && s_[pos_ + 1] != '\''))
        unsupported();
      for (char c : aname)
        if (c == ':' && aname != "xml:space") unsupported();
      // Values are a few bytes: looked through in line, not by memchr.
      const char q = s_[pos_ + 1];
      std::size_t e = pos_ + 2;
      while (e < s_.size() && s_[e] != q) {
        if (s_[e] == '<') unsupported();
        ++e;
      }
      if (e >= s_.size()) unsupported();
      std::string_view value = s_.substr(pos_ + 2, e - pos_ - 2);
      for (int i = 0; i < nwant; ++i)
        if (!seen[i] && aname.size() == 1 && aname[0] == want[i]) {
          got[i] = value;
          seen[i] = true;
        }
      pos_ = e + 1;
    }
  }
  // Character data up to the next tag, which must be the end tag `close`,
  // added to the cell's text. The first run without entities is taken where
  // it lies; only a second run, or one with entities, is copied.
  void text_until(std::string_view close) {
    std::size_t lt = pos_;
    bool plain = true;
    for (; lt < s_.size() && s_[lt] != '<'; ++lt) plain = plain && s_[lt] != '&';
    if (lt >= s_.size()) unsupported();
    const std::string_view run = s_.substr(pos_, lt - pos_);
    if (plain && !has_text_) {
      text_ = run;
    } else {
      if (!copied_) {
        value_.assign(text_);
        copied_ = true;
      }
      append_xml_text(value_, run);
    }
    has_text_ = true;
    pos_ = lt;
    if (!at(close)) unsupported();
    pos_ += close.size();
  }
  std::string_view cell_text() const { return copied_ ? std::string_view(value_) : text_; }

  bool scan_rows(bool whole) {
    for (;;) {
      if (pos_ >= s_.size() && !whole) return false;
      to_tag();
      if (at("</sheetData>")) return true;
      if (!tag("row")) unsupported();
      std::string_view r;
      bool closed = attrs("r", &r, 1);
      row_no_ = r.data() ? parse_index(r, row_no_ + 1) : row_no_ + 1;
      if (row_no_ == 0 || row_no_ > MAX_ROW) unsupported();
      col_no_ = 0;
      if (closed) continue;
      for (;;) {
        to_tag();
        if (at("</row>")) {
          pos_ += 6;
          break;
        }
        if (!tag("c")) unsupported();
        cell();
      }
    }
  }

  void cell() {
    std::string_view a[3];
    bool closed = attrs("rts", a, 3);
    std::size_t c = col_no_ + 1, r = row_no_;
    if (a[0].data() && !parse_ref(a[0], c, r)) unsupported();
    if (c > MAX_COL) unsupported();
    col_no_ = c;
    type_ = a[1].data() ? a[1] : std::string_view("n");
    const std::size_t style = a[2].data() ? parse_index(a[2], 0) : 0;
    text_ = std::string_view();
    has_text_ = copied_ = false;
    bool has_value = false;
    while (!closed) {
      to_tag();
      if (at("</c>")) {
        pos_ += 4;
        break;
      }
      if (tag("v")) {
        has_value = true;
        if (attrs(nullptr, nullptr, 0)) continue;
        text_until("</v>");
      } else if (tag("f")) {
        if (attrs(nullptr, nullptr, 0)) continue;
        auto lt = s_.find('<', pos_);  // the formula itself is not shown
        if (lt == std::string_view::npos) unsupported();
        pos_ = lt;
        if (!at("</f>")) unsupported();
        pos_ += 4;
      } else if (tag("is")) {
        has_value = true;
        type_ = "inlineStr";
        if (!attrs(nullptr, nullptr, 0)) inline_string();
      } else {
        unsupported();
      }
    }
    json::value v = cell_value(wb_, type_, style, has_value, cell_text());
    if (r < cur_row_ || (r == cur_row_ && c <= cur_col_)) unsupported();  // not in order
    cur_row_ = r;
    cur_col_ = c;
    max_col_ = std::max(max_col_, c);
    sink_.cell(r, c, std::move(v));
    if (r * max_col_ > MAX_CELLS) throw UnreadableFile("Worksheet too large to extract");
  }

  // <is>: text runs <t> and rich runs <r> (their formatting passed over).
  void inline_string() {
    for (;;) {
      to_tag();
      if (at("</is>")) {
        pos_ += 5;
        return;
      }
      if (tag("t")) {
        if (attrs(nullptr, nullptr, 0)) continue;
        text_until("</t>");
      } else if (tag("r")) {
        if (attrs(nullptr, nullptr, 0)) continue;
        for (;;) {
          to_tag();
          if (at("</r>")) {
            pos_ += 4;
            break;
          }
          if (tag("t")) {
            if (!attrs(nullptr, nullptr, 0)) text_until("</t>");
          } else if (tag("rPr")) {
            if (attrs(nullptr, nullptr, 0)) continue;
            for (;;) {  // formatting: self-closing elements only
              to_tag();
              if (at("</rPr>")) {
                pos_ += 6;
                break;
              }
              if (s_.compare(pos_, 2, "</") == 0 || s_.compare(pos_, 2, "<!") == 0 || s_.compare(pos_, 2, "<?") == 0)
                unsupported();
              ++pos_;
              while (pos_ < s_.size() && !name_end(s_[pos_])) ++pos_;
              if (!attrs(nullptr, nullptr, 0)) unsupported();
            }
          } else {
            unsupported();
          }
        }
      } else {
        unsupported();
      }
    }
  }

  const Workbook& wb_;
  Sink& sink_;
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t row_no_ = 0, col_no_ = 0;
  std::size_t cur_row_ = 0, cur_col_ = 0, max_col_ = 0;
  std::string_view type_;
  // The cell's text: a view into the sheet (text_) until a second run or an
  // entity makes it a copy (value_).
  std::string_view text_;
  std::string value_;
  bool has_text_ = false, copied_ = false;
};

// The rows of a sheet as read_rows makes them.
class RowsSink {
 public:
  void cell(std::size_t row, std::size_t col, json::value v) {
    if (row > rows_.size()) {
      rows_.resize(row);
      row_ = &rows_[row - 1].emplace_array();
      row_->reserve(max_col_);
    }
    if (row_->size() + 1 < col) row_->resize(col - 1, json::string());
    row_->push_back(std::move(v));
    max_col_ = std::max(max_col_, col);
  }
  // Every row as long as the widest.
  json::array finish() { return padded_rows(std::move(rows_), max_col_); }

 private:
  json::array rows_;
  json::array* row_ = nullptr;
  std::size_t max_col_ = 0;
};

// Runs the pull reader over a sheet, and `inside` at the start of its one
// sheetData element (unless self-closing), which goes through the rows and
// leaves the reader at its end tag. Cells or rows outside it, or a second
// sheetData, are the generic reader's business: Unsupported.
template <class Pull, class Inside>
void inside_sheet_data(Pull& p, Inside inside) {
  bool in_data = false;
  for (auto ev = p.next(); ev != XmlPull::Event::Eof; ev = p.next()) {
    if (ev != XmlPull::Event::Start) continue;
    std::string_view n = p.name();
    if (n == "row" || n == "c" || (n == "sheetData" && in_data)) throw Unsupported{};
    if (n != "sheetData") continue;
    in_data = true;
    if (!p.self_closing()) inside();
  }
}

// A worksheet read as its part is inflated, a piece at a time: the sheet's
// XML is never held whole beside the rows made from it. The scanner takes
// <sheetData> in stretches that end with a row's end tag; the rest of the
// part goes through the pull reader, which must find no row or cell there.
json::array scan_sheet_part(ZipReader& zip, const std::string& part, const Workbook& wb) {
  constexpr std::size_t PIECE = 128 * 1024;
  // A row longer than this is left to the generic reader, which never
  // holds more than one tag.
  constexpr std::size_t LONGEST_ROW = 4 << 20;
  std::unique_ptr<ZipPart> in = zip.open(part);
  auto more = [&](std::string& out, std::size_t piece) { return in->read(out, piece); };
  XmlStreamPull p(more, PIECE);
  RowsSink sink;
  RowScanner<RowsSink> scanner(wb, sink);
  static constexpr std::string_view END_DATA = "</sheetData>", END_ROW = "</row>";
  inside_sheet_data(p, [&] {
    std::string text = p.take_rest();
    std::size_t pos = 0;
    // No "</sheetData>", and no "</row>" after `pos`, starts before these.
    std::size_t data_checked = 0, row_checked = 0;
    auto checked = [&](std::string_view tag) { return text.size() >= tag.size() ? text.size() - tag.size() + 1 : 0; };
    for (;;) {
      // Whole rows end at the last "</row>"; the end of sheetData is looked
      // for only past it (one found among the rows, where it has no place,
      // makes the scanner decline).
      const std::size_t from = std::max(pos, row_checked);
      auto last = std::string_view(text).substr(from).rfind(END_ROW);
      const std::size_t rows_end = last == std::string_view::npos ? pos : from + last + END_ROW.size();
      row_checked = checked(END_ROW);
      auto end = text.find(END_DATA, std::max(data_checked, rows_end));
      if (end != std::string::npos) {
        if (!scanner.rows(std::string_view(text).substr(0, end + END_DATA.size()), pos, true)) throw Unsupported{};
        break;
      }
      data_checked = checked(END_DATA);
      if (rows_end > pos) {
        if (scanner.rows(std::string_view(text).substr(0, rows_end), pos, false)) throw Unsupported{};
        // What was read is dropped.
        text.erase(0, pos);
        data_checked -= std::min(data_checked, pos);
        row_checked -= std::min(row_checked, pos);
        pos = 0;
      }
      if (text.size() - pos > LONGEST_ROW) throw Unsupported{};
      if (more(text, PIECE) == 0) throw Unsupported{};  // cut short: the generic reader says how
    }
    p.give_back(text.substr(pos));
  });
  return sink.finish();
}

// The raw-preview answer of a large workbook is mostly its rows. Building
// them as JSON values, then writing the values, holds both at once and
// walks every cell three times; here each cell is written as it is read.
class SheetWriter {
 public:
  SheetWriter(std::string_view xml, const Workbook& wb, std::string& out) : s_(xml), wb_(wb), out_(out) {}

  // Writes the "rows" list of the sheet into `out`; throws Unsupported.
  void write() {
    XmlPull p(s_);
    RowScanner<SheetWriter> scanner(wb_, *this);
    const std::size_t rows_at = out_.size();
    out_ += '[';
    inside_sheet_data(p, [&] {
      std::size_t pos = p.offset();
      scanner.rows(s_, pos, true);
      p.resume_at(pos);  // at </sheetData>, which the pull reader takes next
    });
    if (cur_row_ > 0) close_row();
    out_ += ']';
    pad(rows_at);
  }

  // The scanner's sink: cells come in order.
  void cell(std::size_t row, std::size_t col, const json::value& v) {
    if (row > cur_row_) {
      if (cur_row_ > 0) close_row();
      for (std::size_t gap = cur_row_ + 1; gap < row; ++gap) {  // rows without cells
        out_ += cur_row_ > 0 || gap > 1 ? ",[" : "[";
        close_row_at(0);
      }
      out_ += row > 1 ? ",[" : "[";
      cur_row_ = row;
      cur_col_ = 0;
    }
    for (std::size_t gap = cur_col_ + 1; gap < col; ++gap) out_ += gap > 1 ? ",\"\"" : "\"\"";
    if (col > 1) out_ += ',';
    append_answer(out_, v);
    cur_col_ = col;
    max_col_ = std::max(max_col_, col);
  }
  void close_row() { close_row_at(cur_col_); }
  void close_row_at(std::size_t cells) {
    ends_.push_back({out_.size(), cells});
    out_ += ']';
  }
  // Every row as long as the widest: rows found short get empty cells
  // before their "]" (written in one pass, only when some row is short).
  void pad(std::size_t rows_at) {
    bool even = true;
    for (const auto& e : ends_) even = even && e.cells == max_col_;
    if (even) return;
    std::string padded(out_, 0, rows_at);
    padded.reserve(out_.size() + 64);
    std::size_t from = rows_at;
    for (const auto& e : ends_) {
      padded.append(out_, from, e.at - from);
      for (std::size_t c = e.cells; c < max_col_; ++c) padded += c ? ",\"\"" : "\"\"";
      from = e.at;
    }
    padded.append(out_, from, std::string::npos);
    out_ = std::move(padded);
  }

  std::string_view s_;
  const Workbook& wb_;
  std::string& out_;
  std::size_t cur_row_ = 0, cur_col_ = 0, max_col_ = 0;
  struct RowEnd {
    std::size_t at, cells;
  };
  std::vector<RowEnd> ends_;
};

// A worksheet read as its part is inflated: by the scanner, else by the
// generic reader over the part inflated again.
json::array read_sheet_part(ZipReader& zip, const std::string& part, const Workbook& wb, bool scan) {
  if (scan) {
    const std::uint64_t counted = zip.counted();
    try {
      return scan_sheet_part(zip, part, wb);
    } catch (const Unsupported&) {
      zip.count_from(counted);  // the part is read again: counted once
    }
  }
  std::unique_ptr<ZipPart> in = zip.open(part);
  XmlStreamPull p([&](std::string& out, std::size_t piece) { return in->read(out, piece); });
  return read_rows(p, wb);
}

std::string workbook_answer(const std::string& file_path) {
  require_regular_file(file_path);
  ZipReader zip(file_path);
  Workbook wb;
  std::vector<SheetPart> sheets = open_workbook(zip, wb);
  std::string out = "{\"file_type\":\"xlsx\",\"sheets\":[";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    sheets[i].check();
    if (i) out += ',';
    out += "{\"name\":";
    write_string(out, sheets[i].name, false);
    out += ",\"rows\":";
    if (sheets[i].part.empty()) {
      out += "[]";
    } else {
      std::string xml = zip.read(sheets[i].part);
      const std::size_t at = out.size();
      try {
        SheetWriter(xml, wb, out).write();
      } catch (const Unsupported&) {
        out.resize(at);
        append_answer(out, read_sheet(xml, wb));
      }
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace

json::value _extract_xlsx(const std::string& file_path) {
  try {
    return extract_workbook(file_path, true);
  } catch (const OoxmlError& e) {
    throw UnreadableFile(e.what());
  }
}

json::value _extract_xlsx_events(const std::string& file_path) {
  try {
    return extract_workbook(file_path, false);
  } catch (const OoxmlError& e) {
    throw UnreadableFile(e.what());
  }
}

std::string _extract_xlsx_answer(const std::string& file_path) {
  try {
    return workbook_answer(file_path);
  } catch (const OoxmlError& e) {
    throw UnreadableFile(e.what());
  }
}

}  // namespace tolvane
