#include "ooxml/xlsx_writer.hpp"

#include "ooxml/zip_writer.hpp"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace tolvane {

namespace {

constexpr const char* NS_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* NS_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* REL_WORKSHEET =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr const char* CT_WORKSHEET =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";

struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};

std::string cell_ref(unsigned row, unsigned col) { return col_letters(col) + std::to_string(row); }

// Column number of a reference such as "AB12" (0 when malformed).
unsigned ref_col(std::string_view ref) {
  unsigned col = 0;
  for (char c : ref) {
    if (c >= 'A' && c <= 'Z') col = col * 26 + static_cast<unsigned>(c - 'A' + 1);
    else if (c >= 'a' && c <= 'z') col = col * 26 + static_cast<unsigned>(c - 'a' + 1);
    else break;
  }
  return col;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Cell text as spreadsheet XML carries it: control characters (a carriage
// return included, which XML parsers would turn into a line feed) use the
// _xHHHH_ escape, and a literal that looks like such an escape has its
// underscore escaped so that readers give back the text as written.
std::string escape_cell_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "_x%04X_", c);
      out += buf;
    } else if (c == '_' && i + 6 < s.size() + 0 && s[i + 1] == 'x' && is_hex(s[i + 2]) &&
               is_hex(s[i + 3]) && is_hex(s[i + 4]) && is_hex(s[i + 5]) && s[i + 6] == '_') {
      out += "_x005F_";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string number_text(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

std::string upper_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string argb(const std::string& rgb) { return rgb.size() == 6 ? "FF" + upper_ascii(rgb) : upper_ascii(rgb); }

void set_count(pugi::xml_node list) {
  std::size_t n = 0;
  for (auto c = list.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) ++n;
  if (list.attribute("count")) list.attribute("count").set_value(static_cast<unsigned long long>(n));
  else list.append_attribute("count").set_value(static_cast<unsigned long long>(n));
}

std::size_t element_count(pugi::xml_node list) {
  std::size_t n = 0;
  for (auto c = list.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) ++n;
  return n;
}

pugi::xml_node nth_element(pugi::xml_node list, std::size_t index) {
  std::size_t n = 0;
  for (auto c = list.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (n++ == index) return c;
  }
  return {};
}

void set_attr(pugi::xml_node n, const char* name, const std::string& value) {
  auto a = n.attribute(name);
  if (!a) a = n.append_attribute(name);
  a.set_value(value.c_str());
}

const char* NEW_STYLES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>)";

const char* NEW_WORKSHEET =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><dimension ref="A1"/><sheetData/></worksheet>)";

}  // namespace

// ---------------------------------------------------------------- package

namespace ooxml_detail {

pugi::xml_document parse_xml(const std::string& text, const std::string& part) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!res) throw std::runtime_error("Malformed XML in " + part + ": " + res.description());
  return doc;
}

std::string xml_to_string(const pugi::xml_document& doc) {
  std::ostringstream os;
  doc.save(os, "", pugi::format_raw | pugi::format_no_declaration);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n" + os.str();
}

std::string rels_part_for(const std::string& part) {
  auto slash = part.rfind('/');
  std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? part : part.substr(slash + 1);
  return dir + "_rels/" + name + ".rels";
}

std::string resolve_target(const std::string& source_part, const std::string& target) {
  std::string path;
  if (!target.empty() && target[0] == '/') {
    path = target.substr(1);
  } else {
    auto slash = source_part.rfind('/');
    path = (slash == std::string::npos ? "" : source_part.substr(0, slash + 1)) + target;
  }
  // Collapse "." and ".." segments.
  std::vector<std::string> segs;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < segs.size(); ++i) out += (i ? "/" : "") + segs[i];
  return out;
}

pugi::xml_node find_rel_by_type(pugi::xml_node rels_root, std::string_view type_suffix) {
  for (auto r : rels_root.children()) {
    std::string_view type = r.attribute("Type").value();
    if (type.size() >= type_suffix.size() &&
        type.substr(type.size() - type_suffix.size()) == type_suffix)
      return r;
  }
  return {};
}

pugi::xml_node find_rel_by_id(pugi::xml_node rels_root, std::string_view id) {
  for (auto r : rels_root.children())
    if (id == r.attribute("Id").value()) return r;
  return {};
}

std::string unused_rel_id(pugi::xml_node rels_root) {
  for (unsigned n = 1;; ++n) {
    std::string id = "rId" + std::to_string(n);
    if (!find_rel_by_id(rels_root, id)) return id;
  }
}

void add_override(pugi::xml_node types_root, const std::string& part, const std::string& content_type) {
  std::string name = "/" + part;
  for (auto o : types_root.children("Override"))
    if (name == o.attribute("PartName").value()) {
      o.attribute("ContentType").set_value(content_type.c_str());
      return;
    }
  auto o = types_root.append_child("Override");
  o.append_attribute("PartName").set_value(name.c_str());
  o.append_attribute("ContentType").set_value(content_type.c_str());
}

std::string local_name(const pugi::char_t* qualified) {
  std::string_view q = qualified;
  auto colon = q.find(':');
  return std::string(colon == std::string_view::npos ? q : q.substr(colon + 1));
}

}  // namespace ooxml_detail

using namespace ooxml_detail;

ZipPackage ZipPackage::read(const std::string& path) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!za) throw std::runtime_error("Cannot open " + path + " as a zip package");
  ZipPackage pkg;
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
      throw std::runtime_error("Unreadable zip entry in " + path);
    std::string name = st.name;
    if (name.empty() || name.back() == '/') continue;  // folder entries carry nothing
    zip_file_t* f = zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (!f) throw std::runtime_error("Unreadable zip entry " + name + " in " + path);
    std::string data(static_cast<std::size_t>(st.size), '\0');
    zip_int64_t got = data.empty() ? 0 : zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size)
      throw std::runtime_error("Unreadable zip entry " + name + " in " + path);
    pkg.put(name, std::move(data));
  }
  return pkg;
}

const std::string& ZipPackage::get(const std::string& name) const {
  auto it = parts_.find(name);
  if (it == parts_.end()) throw std::runtime_error("Package part missing: " + name);
  return it->second;
}

void ZipPackage::put(const std::string& name, std::string data) {
  auto it = parts_.find(name);
  if (it == parts_.end()) {
    order_.push_back(name);
    parts_.emplace(name, std::move(data));
  } else {
    it->second = std::move(data);
  }
}

std::string ZipPackage::to_bytes() const {
  ZipWriter zip;
  std::size_t total = 0;
  for (const auto& [name, data] : parts_) total += data.size() + name.size() + 128;
  zip.reserve(total / 3 + 4096);  // XML parts deflate to well under a third
  // [Content_Types].xml first, as office applications write it.
  if (auto it = parts_.find("[Content_Types].xml"); it != parts_.end()) zip.add(it->first, it->second);
  for (const auto& n : order_)
    if (n != "[Content_Types].xml") zip.add(n, parts_.at(n));
  return zip.finish();
}

// ---------------------------------------------------------------- values

std::string CellStyle::key() const {
  std::string k = bold ? "b" : "-";
  k += "|" + (font_size ? number_text(*font_size) : std::string()) + "|" + font_color + "|" +
       fill_color + "|" + number_format;
  return k;
}

CellValue CellValue::of_number(double d) {
  CellValue v;
  v.kind = Kind::Number;
  v.number = d;
  return v;
}
CellValue CellValue::of_integer(std::int64_t i) {
  CellValue v;
  v.kind = Kind::Integer;
  v.integer = i;
  return v;
}
CellValue CellValue::of_text(std::string s) {
  CellValue v;
  v.kind = Kind::Text;
  v.text = std::move(s);
  return v;
}
CellValue CellValue::of_formula(std::string formula, double cached) {
  CellValue v;
  v.kind = Kind::Formula;
  v.formula = std::move(formula);
  v.number = cached;
  return v;
}
CellValue CellValue::of_bool(bool b) {
  CellValue v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

// ---------------------------------------------------------------- styles

class XlsxStyles {
 public:
  explicit XlsxStyles(pugi::xml_document doc) : doc_(std::move(doc)) {
    root_ = doc_.document_element();
    fonts_ = child(root_, "fonts");
    fills_ = child(root_, "fills");
    xfs_ = child(root_, "cellXfs");
    if (!fonts_ || !fills_ || !xfs_) throw std::runtime_error("Workbook style sheet is incomplete");
  }

  // Index of a cell format that is `base` with the fields of `style` replaced.
  unsigned derive(unsigned base, const CellStyle& style) {
    // Few distinct styles per workbook: a linear scan without allocation.
    for (const auto& d : derived_)
      if (d.base == base && d.style.bold == style.bold && d.style.font_size == style.font_size &&
          d.style.font_color == style.font_color && d.style.fill_color == style.fill_color &&
          d.style.number_format == style.number_format)
        return d.index;
    pugi::xml_node base_xf = nth_element(xfs_, base);
    pugi::xml_node xf = base_xf ? xfs_.append_copy(base_xf) : xfs_.append_child(tag("xf").c_str());
    for (const char* a : {"numFmtId", "fontId", "fillId", "borderId"})
      if (!xf.attribute(a)) xf.append_attribute(a).set_value("0");
    if (!xf.attribute("xfId")) xf.append_attribute("xfId").set_value("0");
    if (style.has_font()) {
      set_attr(xf, "fontId", std::to_string(font(style)));
      set_attr(xf, "applyFont", "1");
    }
    if (!style.fill_color.empty()) {
      set_attr(xf, "fillId", std::to_string(fill(style.fill_color)));
      set_attr(xf, "applyFill", "1");
    }
    if (!style.number_format.empty()) {
      set_attr(xf, "numFmtId", std::to_string(num_fmt(style.number_format)));
      set_attr(xf, "applyNumberFormat", "1");
    }
    set_count(xfs_);
    unsigned idx = static_cast<unsigned>(element_count(xfs_) - 1);
    derived_.push_back({base, style, idx});
    return idx;
  }

  std::string to_xml() const { return xml_to_string(doc_); }

 private:
  std::string tag(const std::string& local) const {
    std::string q = root_.name();
    auto colon = q.find(':');
    return colon == std::string::npos ? local : q.substr(0, colon + 1) + local;
  }
  pugi::xml_node child(pugi::xml_node n, const std::string& local) const {
    for (auto c : n.children())
      if (local_name(c.name()) == local) return c;
    return {};
  }

  unsigned font(const CellStyle& s) {
    // A fresh font built on the workbook's default font, with the schema's
    // element order (b ... sz, color, name, family, charset, scheme).
    pugi::xml_node def = nth_element(fonts_, 0);
    pugi::xml_node f = fonts_.append_child(tag("font").c_str());
    if (s.bold) f.append_child(tag("b").c_str());
    pugi::xml_node def_sz = def ? child(def, "sz") : pugi::xml_node();
    if (s.font_size) {
      f.append_child(tag("sz").c_str()).append_attribute("val").set_value(number_text(*s.font_size).c_str());
    } else if (def_sz) {
      f.append_copy(def_sz);
    }
    if (!s.font_color.empty()) {
      f.append_child(tag("color").c_str()).append_attribute("rgb").set_value(argb(s.font_color).c_str());
    } else if (def && child(def, "color")) {
      f.append_copy(child(def, "color"));
    }
    for (const char* name : {"name", "family", "charset", "scheme"})
      if (def && child(def, name)) f.append_copy(child(def, name));
    set_count(fonts_);
    return static_cast<unsigned>(element_count(fonts_) - 1);
  }

  unsigned fill(const std::string& rgb) {
    pugi::xml_node f = fills_.append_child(tag("fill").c_str());
    pugi::xml_node p = f.append_child(tag("patternFill").c_str());
    p.append_attribute("patternType").set_value("solid");
    p.append_child(tag("fgColor").c_str()).append_attribute("rgb").set_value(argb(rgb).c_str());
    p.append_child(tag("bgColor").c_str()).append_attribute("rgb").set_value(argb(rgb).c_str());
    set_count(fills_);
    return static_cast<unsigned>(element_count(fills_) - 1);
  }

  unsigned num_fmt(const std::string& code) {
    pugi::xml_node fmts = child(root_, "numFmts");
    if (!fmts) fmts = root_.prepend_child(tag("numFmts").c_str());  // must come first
    unsigned max_id = 163;                                           // custom formats start at 164
    for (auto f : fmts.children()) {
      unsigned id = f.attribute("numFmtId").as_uint();
      if (code == f.attribute("formatCode").value()) return id;
      max_id = std::max(max_id, id);
    }
    pugi::xml_node f = fmts.append_child(tag("numFmt").c_str());
    f.append_attribute("numFmtId").set_value(max_id + 1);
    f.append_attribute("formatCode").set_value(code.c_str());
    set_count(fmts);
    return max_id + 1;
  }

  pugi::xml_document doc_;
  pugi::xml_node root_, fonts_, fills_, xfs_;
  struct Derived {
    unsigned base;
    CellStyle style;
    unsigned index;
  };
  std::vector<Derived> derived_;
};

// ---------------------------------------------------------------- worksheet

Worksheet::Worksheet(pugi::xml_document doc, XlsxStyles* styles) : doc_(std::move(doc)), styles_(styles) {
  pugi::xml_node root = doc_.document_element();
  for (auto c : root.children())
    if (local_name(c.name()) == "sheetData") sheet_data_ = c;
  if (!sheet_data_) throw std::runtime_error("Worksheet without sheetData");
  // Give every row and cell an explicit reference so that cells can be
  // placed among them; position is implied by order where it is missing.
  unsigned next_row = 1;
  for (auto row : sheet_data_.children()) {
    if (local_name(row.name()) != "row") continue;
    unsigned r = row.attribute("r").as_uint(0);
    if (r == 0) {
      r = next_row;
      set_attr(row, "r", std::to_string(r));
    }
    next_row = r + 1;
    rows_[r] = row;
    unsigned next_col = 1;
    for (auto c : row.children()) {
      if (local_name(c.name()) != "c") continue;
      unsigned col = ref_col(c.attribute("r").value());
      if (col == 0) {
        col = next_col;
        set_attr(c, "r", cell_ref(r, col));
      }
      next_col = col + 1;
    }
  }
}

Worksheet::Worksheet(XlsxStyles* styles) : fast_(true), styles_(styles) {}

unsigned Worksheet::max_row() const {
  if (fast_) {
    for (std::size_t r = fast_rows_.size(); r > 0; --r)
      if (!fast_rows_[r - 1].empty()) return static_cast<unsigned>(r);
    return 0;
  }
  return rows_.empty() ? 0 : rows_.rbegin()->first;
}

Worksheet::FastCell& Worksheet::fast_cell(unsigned row, unsigned col) {
  if (fast_rows_.size() < row) fast_rows_.resize(row);
  auto& cells = fast_rows_[row - 1];
  if (cells.empty()) cells.reserve(8);  // the widest tabs written have eight columns
  if (cells.empty() || cells.back().col < col) return cells.emplace_back(FastCell{col, {}, 0});
  auto it = std::lower_bound(cells.begin(), cells.end(), col,
                             [](const FastCell& c, unsigned v) { return c.col < v; });
  if (it != cells.end() && it->col == col) return *it;
  return *cells.insert(it, FastCell{col, {}, 0});
}

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool needs_cell_escape(unsigned char c) { return c < 0x20 || c == '&' || c == '<' || c == '>' || c == '_'; }

// Cell text as XML character data, in one pass: the markup characters as
// entities and what escape_cell_text changes, as it changes it.
void append_cell_text(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && !needs_cell_escape(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) return;
    const unsigned char c = static_cast<unsigned char>(s[run]);
    if (c == '&') out.append("&amp;", 5);
    else if (c == '<') out.append("&lt;", 4);
    else if (c == '>') out.append("&gt;", 4);
    else if (c == '\t' || c == '\n') out += static_cast<char>(c);
    else if (c == '_') {
      const bool looks_escaped = run + 6 < s.size() && s[run + 1] == 'x' && is_hex(s[run + 2]) &&
                                 is_hex(s[run + 3]) && is_hex(s[run + 4]) && is_hex(s[run + 5]) &&
                                 s[run + 6] == '_';
      out += looks_escaped ? "_x005F_" : "_";
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "_x%04X_", c);
      out += buf;
    }
    i = run + 1;
  }
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

std::string Worksheet::fast_xml() const {
  using namespace std::string_view_literals;
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" +
      std::string(NS_MAIN) + "\" xmlns:r=\"" + NS_REL + "\">";
  unsigned min_r = 0, max_r = 0, min_c = 0, max_c = 0;
  std::size_t cell_count = 0, text_bytes = 0;
  for (std::size_t r = 0; r < fast_rows_.size(); ++r) {
    const auto& cells = fast_rows_[r];
    if (cells.empty()) continue;
    if (!min_r) min_r = static_cast<unsigned>(r + 1);
    max_r = static_cast<unsigned>(r + 1);
    if (!min_c || cells.front().col < min_c) min_c = cells.front().col;
    max_c = std::max(max_c, cells.back().col);
    cell_count += cells.size();
    for (const FastCell& c : cells) text_bytes += c.value.text.size();
  }
  std::string ref = min_r ? cell_ref(min_r, min_c) : "A1";
  if (min_r && (max_r != min_r || max_c != min_c)) ref += ":" + cell_ref(max_r, max_c);
  out += "<dimension ref=\"" + ref + "\"/><sheetData>";
  out.reserve(out.size() + cell_count * 48 + text_bytes + fast_rows_.size() * 24 + 64);
  // Column letters once per column, not once per cell.
  std::vector<std::string> letters(max_c + 1);
  for (unsigned c = 1; c <= max_c; ++c) letters[c] = col_letters(c);
  char row_text[16];
  for (std::size_t r = 0; r < fast_rows_.size(); ++r) {
    const auto& cells = fast_rows_[r];
    if (cells.empty()) continue;
    const std::size_t row_len =
        static_cast<std::size_t>(std::to_chars(row_text, row_text + sizeof row_text, r + 1).ptr - row_text);
    const std::string_view row_sv(row_text, row_len);
    out += "<row r=\""sv;
    out += row_sv;
    out += "\">"sv;
    for (const FastCell& c : cells) {
      out += "<c r=\""sv;
      out += letters[c.col];
      out += row_sv;
      out += '"';
      if (c.style) {
        out += " s=\""sv;
        append_uint(out, c.style);
        out += '"';
      }
      const CellValue& v = c.value;
      switch (v.kind) {
        case CellValue::Kind::Empty:
          out += "/>"sv;
          break;
        case CellValue::Kind::Number:
          if (std::isfinite(v.number)) {
            out += "><v>"sv;
            char buf[64];
            out.append(buf, std::to_chars(buf, buf + sizeof buf, v.number).ptr);
            out += "</v></c>"sv;
          } else {
            out += " t=\"inlineStr\"><is><t>" + number_text(v.number) + "</t></is></c>";
          }
          break;
        case CellValue::Kind::Integer: {
          out += "><v>"sv;
          char buf[24];
          out.append(buf, std::to_chars(buf, buf + sizeof buf, v.integer).ptr);
          out += "</v></c>"sv;
          break;
        }
        case CellValue::Kind::Bool:
          out += v.boolean ? " t=\"b\"><v>1</v></c>"sv : " t=\"b\"><v>0</v></c>"sv;
          break;
        case CellValue::Kind::Formula:
          out += "><f>";
          for (char ch : v.formula) {
            if (ch == '&') out += "&amp;"sv;
            else if (ch == '<') out += "&lt;"sv;
            else if (ch == '>') out += "&gt;"sv;
            else out += ch;
          }
          out += "</f>";
          if (std::isfinite(v.number)) out += "<v>" + number_text(v.number) + "</v>";
          out += "</c>";
          break;
        case CellValue::Kind::Text:
          if (v.text.empty()) {
            out += "/>"sv;
          } else {
            // Only text with white space at an edge needs xml:space for
            // readers to keep it; most cells are spared 20 bytes.
            out += is_xml_space(v.text.front()) || is_xml_space(v.text.back())
                       ? " t=\"inlineStr\"><is><t xml:space=\"preserve\">"sv
                       : " t=\"inlineStr\"><is><t>"sv;
            append_cell_text(out, v.text);
            out += "</t></is></c>"sv;
          }
          break;
      }
    }
    out += "</row>"sv;
  }
  out += "</sheetData></worksheet>"sv;
  return out;
}

pugi::xml_node Worksheet::row_node(unsigned row) {
  auto it = rows_.lower_bound(row);
  if (it != rows_.end() && it->first == row) return it->second;
  std::string tag = sheet_data_.name();
  auto colon = tag.find(':');
  tag = colon == std::string::npos ? "row" : tag.substr(0, colon + 1) + "row";
  pugi::xml_node n = it == rows_.end() ? sheet_data_.append_child(tag.c_str())
                                       : sheet_data_.insert_child_before(tag.c_str(), it->second);
  n.append_attribute("r").set_value(row);
  rows_.emplace_hint(it, row, n);
  return n;
}

pugi::xml_node Worksheet::cell_node(unsigned row, unsigned col) {
  pugi::xml_node r = row_node(row);
  r.remove_attribute("spans");  // a hint only; it may no longer be right
  std::string tag = r.name();
  auto colon = tag.find(':');
  tag = colon == std::string::npos ? "c" : tag.substr(0, colon + 1) + "c";
  for (auto c = r.last_child(); c; c = c.previous_sibling()) {
    if (local_name(c.name()) != "c") continue;
    unsigned cc = ref_col(c.attribute("r").value());
    if (cc == col) return c;
    if (cc < col) {
      pugi::xml_node n = r.insert_child_after(tag.c_str(), c);
      n.append_attribute("r").set_value(cell_ref(row, col).c_str());
      return n;
    }
  }
  pugi::xml_node first;
  for (auto c : r.children())
    if (local_name(c.name()) == "c") {
      first = c;
      break;
    }
  pugi::xml_node n = first ? r.insert_child_before(tag.c_str(), first) : r.append_child(tag.c_str());
  n.append_attribute("r").set_value(cell_ref(row, col).c_str());
  return n;
}

void Worksheet::set(unsigned row, unsigned col, CellValue&& value, const CellStyle* style) {
  if (fast_ && row != 0 && col != 0) {
    FastCell& c = fast_cell(row, col);
    c.value = std::move(value);
    if (style) c.style = styles_->derive(c.style, *style);
    return;
  }
  set(row, col, static_cast<const CellValue&>(value), style);
}

void Worksheet::set(unsigned row, unsigned col, const CellValue& value, const CellStyle* style) {
  if (row == 0 || col == 0) throw std::invalid_argument("Cell positions are 1-based");
  if (fast_) {
    FastCell& c = fast_cell(row, col);
    c.value = value;
    if (style) c.style = styles_->derive(c.style, *style);
    return;
  }
  pugi::xml_node c = cell_node(row, col);
  std::string qn = c.name();
  const std::string p = qn.substr(0, qn.size() - 1);  // the prefix of "c", "x:c"
  const std::string v_tag = p + "v", is_tag = p + "is", t_tag = p + "t";
  while (c.first_child()) c.remove_child(c.first_child());
  c.remove_attribute("t");
  c.remove_attribute("cm");
  c.remove_attribute("vm");
  switch (value.kind) {
    case CellValue::Kind::Empty:
      break;
    case CellValue::Kind::Number:
      if (std::isfinite(value.number)) {
        c.append_child(v_tag.c_str()).text().set(number_text(value.number).c_str());
      } else {  // no numeric cell can hold these
        c.append_attribute("t").set_value("inlineStr");
        c.append_child(is_tag.c_str()).append_child(t_tag.c_str()).text().set(number_text(value.number).c_str());
      }
      break;
    case CellValue::Kind::Integer:
      c.append_child(v_tag.c_str()).text().set(std::to_string(value.integer).c_str());
      break;
    case CellValue::Kind::Bool:
      c.append_attribute("t").set_value("b");
      c.append_child(v_tag.c_str()).text().set(value.boolean ? "1" : "0");
      break;
    case CellValue::Kind::Formula:
      c.append_child((p + "f").c_str()).text().set(value.formula.c_str());
      if (std::isfinite(value.number)) c.append_child(v_tag.c_str()).text().set(number_text(value.number).c_str());
      break;
    case CellValue::Kind::Text:
      if (value.text.empty()) break;  // an empty text is a cell without value
      c.append_attribute("t").set_value("inlineStr");
      {
        pugi::xml_node t = c.append_child(is_tag.c_str()).append_child(t_tag.c_str());
        t.append_attribute("xml:space").set_value("preserve");
        t.text().set(escape_cell_text(value.text).c_str());
      }
      break;
  }
  if (style) set_style(row, col, *style);
}

void Worksheet::set_style(unsigned row, unsigned col, const CellStyle& style) {
  if (row == 0 || col == 0) throw std::invalid_argument("Cell positions are 1-based");
  if (fast_) {
    FastCell& c = fast_cell(row, col);
    c.style = styles_->derive(c.style, style);
    return;
  }
  pugi::xml_node c = cell_node(row, col);
  unsigned base = c.attribute("s").as_uint(0);
  set_attr(c, "s", std::to_string(styles_->derive(base, style)));
  // "s" sits before "t" by convention; attribute order carries no meaning.
}

void Worksheet::update_dimension() {
  unsigned min_r = 0, max_r = 0, min_c = 0, max_c = 0;
  for (auto& [r, node] : rows_) {
    for (auto c : node.children()) {
      if (local_name(c.name()) != "c") continue;
      unsigned col = ref_col(c.attribute("r").value());
      if (!min_r) min_r = r;
      max_r = r;
      if (!min_c || col < min_c) min_c = col;
      max_c = std::max(max_c, col);
    }
  }
  pugi::xml_node root = doc_.document_element();
  for (auto c : root.children())
    if (local_name(c.name()) == "dimension") {
      std::string ref = min_r ? cell_ref(min_r, min_c) : "A1";
      if (min_r && (max_r != min_r || max_c != min_c)) ref += ":" + cell_ref(max_r, max_c);
      set_attr(c, "ref", ref);
    }
}

std::string Worksheet::to_xml() {
  if (fast_) return fast_xml();
  update_dimension();
  return xml_to_string(doc_);
}

// ---------------------------------------------------------------- workbook

XlsxWriter::XlsxWriter(XlsxWriter&&) noexcept = default;
XlsxWriter& XlsxWriter::operator=(XlsxWriter&&) noexcept = default;
XlsxWriter::~XlsxWriter() = default;

XlsxWriter XlsxWriter::create_new() {
  XlsxWriter w;
  w.pkg_.put("[Content_Types].xml",
             R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/></Types>)");
  w.pkg_.put("_rels/.rels",
             R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
  w.pkg_.put("xl/workbook.xml",
             R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><bookViews><workbookView activeTab="0"/></bookViews><sheets><sheet name="Sheet" sheetId="1" r:id="rId1"/></sheets><calcPr calcId="124519" fullCalcOnLoad="1"/></workbook>)");
  w.pkg_.put("xl/_rels/workbook.xml.rels",
             R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)");
  w.pkg_.put("xl/styles.xml", NEW_STYLES);
  w.pkg_.put("xl/worksheets/sheet1.xml", NEW_WORKSHEET);
  w.load();
  return w;
}

XlsxWriter XlsxWriter::open(const std::string& path) {
  XlsxWriter w;
  w.pkg_ = ZipPackage::read(path);
  w.load();
  return w;
}

void XlsxWriter::load() {
  content_types_ = parse_xml(pkg_.get("[Content_Types].xml"), "[Content_Types].xml");
  pugi::xml_document root_rels = parse_xml(pkg_.get("_rels/.rels"), "_rels/.rels");
  pugi::xml_node office = find_rel_by_type(root_rels.document_element(), "/officeDocument");
  if (!office) throw std::runtime_error("Package has no main document");
  workbook_part_ = resolve_target("", office.attribute("Target").value());
  workbook_ = parse_xml(pkg_.get(workbook_part_), workbook_part_);
  std::string rels_part = rels_part_for(workbook_part_);
  workbook_rels_ = parse_xml(pkg_.get(rels_part), rels_part);
  pugi::xml_node rels = workbook_rels_.document_element();

  pugi::xml_node style_rel = find_rel_by_type(rels, "/styles");
  if (style_rel) {
    styles_part_ = resolve_target(workbook_part_, style_rel.attribute("Target").value());
  } else {  // a workbook may lack a style sheet; cell styles need one
    styles_part_ = resolve_target(workbook_part_, "styles.xml");
    pkg_.put(styles_part_, NEW_STYLES);
    auto r = rels.append_child("Relationship");
    r.append_attribute("Id").set_value(unused_rel_id(rels).c_str());
    r.append_attribute("Type").set_value(
        "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles");
    r.append_attribute("Target").set_value("styles.xml");
    add_override(content_types_.document_element(), styles_part_,
                 "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml");
  }
  styles_ = std::make_unique<XlsxStyles>(parse_xml(pkg_.get(styles_part_), styles_part_));

  pugi::xml_node wb = workbook_.document_element();
  pugi::xml_node sheets;
  for (auto c : wb.children()) {
    std::string ln = local_name(c.name());
    if (ln == "sheets") sheets = c;
    if (ln == "bookViews")
      for (auto v : c.children()) {
        active_ = v.attribute("activeTab").as_uint(0);
        break;
      }
  }
  if (!sheets) throw std::runtime_error("Workbook has no sheets");
  for (auto s : sheets.children()) {
    if (local_name(s.name()) != "sheet") continue;
    std::string rid;
    for (auto a : s.attributes())
      if (local_name(a.name()) == "id") rid = a.value();
    pugi::xml_node rel = find_rel_by_id(rels, rid);
    if (!rel) throw std::runtime_error("Sheet without a part: " + std::string(s.attribute("name").value()));
    SheetRef ref;
    ref.node = s;
    ref.part = resolve_target(workbook_part_, rel.attribute("Target").value());
    std::string_view type = rel.attribute("Type").value();
    ref.is_worksheet = type.size() >= 10 && type.substr(type.size() - 10) == "/worksheet";
    sheets_.push_back(std::move(ref));
  }
  if (sheets_.empty()) throw std::runtime_error("Workbook has no sheets");
  if (active_ >= sheets_.size()) active_ = 0;
}

std::string XlsxWriter::sheet_title(std::size_t index) const {
  return sheets_.at(index).node.attribute("name").value();
}

std::string XlsxWriter::unique_title(const std::string& wanted, std::size_t skip) const {
  auto taken = [&](const std::string& t) {
    for (std::size_t i = 0; i < sheets_.size(); ++i)
      if (i != skip && upper_ascii(sheet_title(i)) == upper_ascii(t)) return true;
    return false;
  };
  if (!taken(wanted)) return wanted;
  for (unsigned n = 1;; ++n) {
    std::string t = wanted + std::to_string(n);
    if (!taken(t)) return t;
  }
}

void XlsxWriter::rename_sheet(std::size_t index, const std::string& title) {
  std::string t = unique_title(title, index);
  sheets_.at(index).node.attribute("name").set_value(t.c_str());
}

std::size_t XlsxWriter::append_sheet(const std::string& title) {
  std::string t = unique_title(title, sheets_.size());
  unsigned max_id = 0;
  for (auto& s : sheets_) max_id = std::max(max_id, s.node.attribute("sheetId").as_uint());
  std::string wb_dir = workbook_part_.substr(0, workbook_part_.rfind('/') + 1);
  std::string part;
  for (unsigned n = static_cast<unsigned>(sheets_.size()) + 1;; ++n) {
    part = wb_dir + "worksheets/sheet" + std::to_string(n) + ".xml";
    if (!pkg_.has(part)) break;
  }
  pkg_.put(part, std::string());  // written from the sheet's cells on save
  pugi::xml_node rels = workbook_rels_.document_element();
  std::string rid = unused_rel_id(rels);
  auto rel = rels.append_child("Relationship");
  rel.append_attribute("Id").set_value(rid.c_str());
  rel.append_attribute("Type").set_value(REL_WORKSHEET);
  rel.append_attribute("Target").set_value(part.substr(wb_dir.size()).c_str());
  add_override(content_types_.document_element(), part, CT_WORKSHEET);

  pugi::xml_node sheets = sheets_.back().node.parent();
  std::string prefix = sheets_.back().node.name();
  auto colon = prefix.find(':');
  prefix = colon == std::string::npos ? "" : prefix.substr(0, colon + 1);
  pugi::xml_node s = sheets.append_child((prefix + "sheet").c_str());
  s.append_attribute("name").set_value(t.c_str());
  s.append_attribute("sheetId").set_value(max_id + 1);
  // The relationship attribute needs the prefix the workbook binds to NS_REL.
  std::string rprefix = "r";
  for (auto a : workbook_.document_element().attributes()) {
    std::string_view n = a.name();
    if (n.substr(0, 6) == "xmlns:" && std::string_view(a.value()) == NS_REL) rprefix = std::string(n.substr(6));
  }
  if (rprefix == "r" && !workbook_.document_element().attribute("xmlns:r"))
    workbook_.document_element().append_attribute("xmlns:r").set_value(NS_REL);
  s.append_attribute((rprefix + ":id").c_str()).set_value(rid.c_str());

  SheetRef ref;
  ref.node = s;
  ref.part = part;
  ref.loaded = std::make_unique<Worksheet>(styles_.get());
  sheets_.push_back(std::move(ref));
  return sheets_.size() - 1;
}

Worksheet& XlsxWriter::sheet(std::size_t index) {
  SheetRef& ref = sheets_.at(index);
  if (!ref.is_worksheet) throw std::runtime_error("Sheet " + sheet_title(index) + " holds no cells");
  if (!ref.loaded) ref.loaded = std::make_unique<Worksheet>(parse_xml(pkg_.get(ref.part), ref.part), styles_.get());
  return *ref.loaded;
}

void XlsxWriter::recalculate_on_load() {
  pugi::xml_node root = workbook_.document_element();
  std::string tag = root.name();
  auto colon = tag.find(':');
  std::string prefix = colon == std::string::npos ? "" : tag.substr(0, colon + 1);
  pugi::xml_node calc;
  for (auto n : root.children())
    if (local_name(n.name()) == "calcPr") calc = n;
  if (!calc) {
    // calcPr comes after sheets and defined names and before the
    // extension lists that may follow them.
    pugi::xml_node before;
    for (auto n : root.children()) {
      std::string ln = local_name(n.name());
      if (ln == "oleSize" || ln == "customWorkbookViews" || ln == "pivotCaches" || ln == "smartTagPr" ||
          ln == "smartTagTypes" || ln == "webPublishing" || ln == "fileRecoveryPr" || ln == "webPublishObjects" ||
          ln == "extLst") {
        before = n;
        break;
      }
    }
    std::string name = prefix + "calcPr";
    calc = before ? root.insert_child_before(name.c_str(), before) : root.append_child(name.c_str());
  }
  set_attr(calc, "fullCalcOnLoad", "1");
}

std::string XlsxWriter::to_bytes() {
  for (auto& s : sheets_)
    if (s.loaded) pkg_.put(s.part, s.loaded->to_xml());
  pkg_.put(styles_part_, styles_->to_xml());
  pkg_.put(workbook_part_, xml_to_string(workbook_));
  pkg_.put(rels_part_for(workbook_part_), xml_to_string(workbook_rels_));
  pkg_.put("[Content_Types].xml", xml_to_string(content_types_));
  (void)NS_MAIN;
  return pkg_.to_bytes();
}

std::string col_letters(unsigned col) {
  std::string s;
  while (col > 0) {
    unsigned rem = (col - 1) % 26;
    s.insert(s.begin(), static_cast<char>('A' + rem));
    col = (col - 1) / 26;
  }
  return s;
}

}  // namespace tolvane
