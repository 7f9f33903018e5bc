/*
 * Writes .xlsx workbooks, either from a new minimal package or by editing one read from disk.
 * ZipPackage keeps every part as bytes by name, in insertion order. XlsxWriter::load parses the
 * content types, the relationships and the workbook to find the style sheet and each sheet's part,
 * and sheets are parsed only when asked for. A Worksheet works in one of two modes. Sheets read
 * from the package are edited as a pugixml tree, while sheets made by append_sheet keep their
 * cells in sorted per-row vectors and are written out as one string. XlsxStyles adds fonts, fills,
 * number formats and cell formats to the shared style sheet. XlsxWriter::to_bytes writes
 * everything back into the package before zipping it.
 */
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

// zip_discard closes the archive without writing anything back to it.
struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};

// For row 3 and column 28 this gives "AB3".
std::string cell_ref(unsigned row, unsigned col) { return col_letters(col) + std::to_string(row); }

// Column number of a reference such as "AB12" (0 when malformed).
unsigned ref_col(std::string_view ref) {
  // Letters add up in base 26 with A as 1, and upper and lower case count alike. "AB12" gives 1 *
  // 26 + 2 = 28. The first character that is not a letter ends the scan, and a reference that
  // starts with a digit gives 0.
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
    // Tab and line feed are kept as they are. Every other byte below 0x20 becomes a five-digit
    // escape, for example 0x0D becomes "_x000D_".
    if (c < 0x20 && c != '\t' && c != '\n') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "_x%04X_", c);
      out += buf;
    } else if (c == '_' && i + 6 < s.size() + 0 && s[i + 1] == 'x' && is_hex(s[i + 2]) &&
               is_hex(s[i + 3]) && is_hex(s[i + 4]) && is_hex(s[i + 5]) && s[i + 6] == '_') {
      // Escaping the underscore of a literal such as "_x1234_" gives "_x005F_x1234_", which a
      // reader decodes back to the literal text.
      out += "_x005F_";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// std::to_chars gives the shortest text that reads back as the same double, so 0.1 becomes "0.1".
// Infinities and NaN come out as "inf", "-inf" or "nan".
std::string number_text(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

std::string upper_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A six-digit colour gets an opaque alpha "FF" in front, so "1f4e79" becomes "FF1F4E79". Any other
// length is only uppercased.
std::string argb(const std::string& rgb) { return rgb.size() == 6 ? "FF" + upper_ascii(rgb) : upper_ascii(rgb); }

// Only element children are counted, so whitespace and comments between entries do not change the
// count.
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

// The index is zero-based and counts elements only. A null node comes back when the index is past
// the end.
pugi::xml_node nth_element(pugi::xml_node list, std::size_t index) {
  std::size_t n = 0;
  for (auto c = list.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (n++ == index) return c;
  }
  return {};
}

// Overwrites the attribute, or adds it when it is missing.
void set_attr(pugi::xml_node n, const char* name, const std::string& value) {
  auto a = n.attribute(name);
  if (!a) a = n.append_attribute(name);
  a.set_value(value.c_str());
}

// A minimal style sheet: one default font, the none and gray125 fills, one empty border, and one
// cell format at index 0 that the other formats are derived from.
const char* NEW_STYLES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>)";

// An empty sheet with an empty sheetData, which the Worksheet constructor requires.
const char* NEW_WORKSHEET =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><dimension ref="A1"/><sheetData/></worksheet>)";

}  // namespace

// ---------------------------------------------------------------- package

namespace ooxml_detail {

pugi::xml_document parse_xml(const std::string& text, const std::string& part) {
  pugi::xml_document doc;
  // parse_ws_pcdata_single keeps text made only of whitespace when it is an element's only child,
  // so a cell holding " " survives a read and write. Malformed XML throws, naming the part.
  auto res = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!res) throw std::runtime_error("Malformed XML in " + part + ": " + res.description());
  return doc;
}

std::string xml_to_string(const pugi::xml_document& doc) {
  std::ostringstream os;
  // The tree is written without indentation, and the declaration is added by hand with standalone
  // set to yes.
  doc.save(os, "", pugi::format_raw | pugi::format_no_declaration);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n" + os.str();
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". A part at the root gives
// "_rels/<name>.rels".
std::string rels_part_for(const std::string& part) {
  auto slash = part.rfind('/');
  std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? part : part.substr(slash + 1);
  return dir + "_rels/" + name + ".rels";
}

std::string resolve_target(const std::string& source_part, const std::string& target) {
  std::string path;
  // A target with a leading slash is taken from the package root. Any other target is read
  // relative to the source part's folder, and an empty source part means the root.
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
    // A ".." that would climb above the root is dropped. "xl/workbook.xml" with
    // "../docProps/app.xml" gives "docProps/app.xml".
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
    // Only the end of the type is matched, so "/styles" finds the full relationship type whatever
    // its base. The first match wins.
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
  // Returns the smallest rIdN that is free. With rId1 and rId3 taken, the result is "rId2".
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
  // "x:sheetData" gives "sheetData". A name without a prefix comes back whole.
  return std::string(colon == std::string_view::npos ? q : q.substr(colon + 1));
}

}  // namespace ooxml_detail

using namespace ooxml_detail;

ZipPackage ZipPackage::read(const std::string& path) {
  int err = 0;
  // The handle is read-only and released through ZipCloser on every path, throws included.
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!za) throw std::runtime_error("Cannot open " + path + " as a zip package");
  ZipPackage pkg;
  // The whole archive is read into memory, entry by entry, in the archive's order, which becomes
  // the package's part order.
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
      throw std::runtime_error("Unreadable zip entry in " + path);
    std::string name = st.name;
    // Entries ending in '/' are folders and are skipped.
    if (name.empty() || name.back() == '/') continue;  // folder entries carry nothing
    zip_file_t* f = zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (!f) throw std::runtime_error("Unreadable zip entry " + name + " in " + path);
    std::string data(static_cast<std::size_t>(st.size), '\0');
    // A zero-length entry gets no read call, so got stays 0 and matches its size.
    zip_int64_t got = data.empty() ? 0 : zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    // A short or failed read throws instead of keeping a truncated part.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size)
      throw std::runtime_error("Unreadable zip entry " + name + " in " + path);
    pkg.put(name, std::move(data));
  }
  return pkg;
}

const std::string& ZipPackage::get(const std::string& name) const {
  auto it = parts_.find(name);
  // A missing part throws instead of returning empty text.
  if (it == parts_.end()) throw std::runtime_error("Package part missing: " + name);
  return it->second;
}

void ZipPackage::put(const std::string& name, std::string data) {
  auto it = parts_.find(name);
  // A new name is appended to order_. Replacing an existing part keeps its place, so parts written
  // back at save time keep the order they were read in.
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
  // An estimate only: every part's size plus its name plus 128 bytes, of which a third is
  // reserved.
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
  // The fields are joined with '|'. Bold "b" (or "-"), size 11, red text, no fill and "0.00" give
  // "b|11|FF0000||0.00". An unset size leaves its field empty.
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
// The cached result is kept in number and written as the cell's value only when it is finite.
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
  // Elements are matched by local name, so a style sheet whose elements carry a prefix also works.
  // Missing fonts, fills or cellXfs throw.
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
    // The new format starts as a copy of the base format, so its border and other settings carry
    // over. When base is past the end of the list, a bare xf is made instead.
    pugi::xml_node base_xf = nth_element(xfs_, base);
    pugi::xml_node xf = base_xf ? xfs_.append_copy(base_xf) : xfs_.append_child(tag("xf").c_str());
    // Missing ids are set to 0, so every derived format names a font, fill, border and number
    // format.
    for (const char* a : {"numFmtId", "fontId", "fillId", "borderId"})
      if (!xf.attribute(a)) xf.append_attribute(a).set_value("0");
    if (!xf.attribute("xfId")) xf.append_attribute("xfId").set_value("0");
    // Every new base and style pair appends its own font or fill, even when an equal one exists;
    // only the pair cache above prevents repeats.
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
    // The new format is the last element. With one cellXfs entry before the call, the result is 1.
    unsigned idx = static_cast<unsigned>(element_count(xfs_) - 1);
    // The cache is keyed on the base and on every field compared in the scan above, so the same
    // request returns this same index.
    derived_.push_back({base, style, idx});
    return idx;
  }

  // The style sheet as it stands, including everything derive has appended.
  std::string to_xml() const { return xml_to_string(doc_); }

  // What a cell format shows: its number format code and font.
  struct Look {
    std::string format;  // "General" when none
    bool bold = false;
    double size = 11;
  };
  // Computed once per format index and cached in looks_.
  const Look& look(unsigned xf_index) {
    if (xf_index < looks_.size() && looks_[xf_index]) return *looks_[xf_index];
    if (looks_.size() <= xf_index) looks_.resize(xf_index + 1);
    Look l;
    pugi::xml_node def = nth_element(fonts_, 0);
    // The default size comes from font 0; when there is none, 11 stays.
    if (pugi::xml_node sz = def ? child(def, "sz") : pugi::xml_node()) l.size = sz.attribute("val").as_double(11);
    pugi::xml_node xf = nth_element(xfs_, xf_index);
    // A missing xf or fontId falls back to font 0.
    if (pugi::xml_node font = nth_element(fonts_, xf.attribute("fontId").as_uint(0))) {
      pugi::xml_node b = child(font, "b");
      // A bare <b/> means bold; <b val="0"> does not.
      l.bold = b && b.attribute("val").as_bool(true);
      if (pugi::xml_node sz = child(font, "sz")) l.size = sz.attribute("val").as_double(l.size);
    }
    // The code is looked up by id; the number the format is applied to is not used here.
    l.format = format_code(xf.attribute("numFmtId").as_uint(0));
    looks_[xf_index] = std::move(l);
    return *looks_[xf_index];
  }

 private:
  // Only built-in ids 1 to 4, 9 and 10 are known here. Any other built-in id, such as a date
  // format, is measured as General, and custom ids are looked up in numFmts.
  std::string format_code(unsigned id) const {
    switch (id) {  // the built-in formats that show numbers
      case 1: return "0";
      case 2: return "0.00";
      case 3: return "#,##0";
      case 4: return "#,##0.00";
      case 9: return "0%";
      case 10: return "0.00%";
      default: break;
    }
    if (pugi::xml_node fmts = child(root_, "numFmts"))
      for (auto f : fmts.children())
        if (f.attribute("numFmtId").as_uint() == id) return f.attribute("formatCode").value();
    return "General";
  }

  // New elements take the root's prefix, so they land in the same namespace as their siblings.
  std::string tag(const std::string& local) const {
    std::string q = root_.name();
    auto colon = q.find(':');
    return colon == std::string::npos ? local : q.substr(0, colon + 1) + local;
  }
  // The first child with that local name, whatever its prefix.
  pugi::xml_node child(pugi::xml_node n, const std::string& local) const {
    for (auto c : n.children())
      if (local_name(c.name()) == local) return c;
    return {};
  }

  unsigned font(const CellStyle& s) {
    // A fresh font built on the workbook's default font, with the schema's
    // element order (b ... sz, color, name, family, charset, scheme).
    pugi::xml_node def = nth_element(fonts_, 0);
    // The new font goes at the end, so the fonts already in the sheet keep their indexes.
    pugi::xml_node f = fonts_.append_child(tag("font").c_str());
    if (s.bold) f.append_child(tag("b").c_str());
    pugi::xml_node def_sz = def ? child(def, "sz") : pugi::xml_node();
    if (s.font_size) {
      f.append_child(tag("sz").c_str()).append_attribute("val").set_value(number_text(*s.font_size).c_str());
    } else if (def_sz) {
      // A style without a size copies the default font's size element.
      f.append_copy(def_sz);
    }
    if (!s.font_color.empty()) {
      f.append_child(tag("color").c_str()).append_attribute("rgb").set_value(argb(s.font_color).c_str());
    } else if (def && child(def, "color")) {
      f.append_copy(child(def, "color"));
    }
    // Name, family, charset and scheme are copied from the default font in this order, after sz
    // and color, following the schema's order.
    for (const char* name : {"name", "family", "charset", "scheme"})
      if (def && child(def, name)) f.append_copy(child(def, name));
    set_count(fonts_);
    return static_cast<unsigned>(element_count(fonts_) - 1);
  }

  unsigned fill(const std::string& rgb) {
    pugi::xml_node f = fills_.append_child(tag("fill").c_str());
    pugi::xml_node p = f.append_child(tag("patternFill").c_str());
    // A solid pattern with the same colour as foreground and background.
    p.append_attribute("patternType").set_value("solid");
    p.append_child(tag("fgColor").c_str()).append_attribute("rgb").set_value(argb(rgb).c_str());
    p.append_child(tag("bgColor").c_str()).append_attribute("rgb").set_value(argb(rgb).c_str());
    set_count(fills_);
    return static_cast<unsigned>(element_count(fills_) - 1);
  }

  unsigned num_fmt(const std::string& code) {
    pugi::xml_node fmts = child(root_, "numFmts");
    // numFmts must be the first child of the style sheet, so it is prepended rather than appended.
    if (!fmts) fmts = root_.prepend_child(tag("numFmts").c_str());  // must come first
    // An existing format with the same code is reused; otherwise the new id is one past the
    // highest seen, and never below 164. With 164 and 165 present, a new code gets 166.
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
  // Every format made by derive, with the base and style it came from.
  std::vector<Derived> derived_;
  // Indexed by format index. Entries stay empty until look is first called for that index.
  std::vector<std::optional<Look>> looks_;
};

// ---------------------------------------------------------------- worksheet

Worksheet::Worksheet(pugi::xml_document doc, XlsxStyles* styles) : doc_(std::move(doc)), styles_(styles) {
  pugi::xml_node root = doc_.document_element();
  // The sheet's sheetData element is found by local name; the constructor throws below when there
  // is none.
  for (auto c : root.children())
    if (local_name(c.name()) == "sheetData") sheet_data_ = c;
  if (!sheet_data_) throw std::runtime_error("Worksheet without sheetData");
  // Give every row and cell an explicit reference so that cells can be
  // placed among them; position is implied by order where it is missing.
  unsigned next_row = 1;
  // Rows without a number get the one after the previous row, and the number is written back. Row
  // numbers may skip but are assumed to ascend.
  for (auto row : sheet_data_.children()) {
    if (local_name(row.name()) != "row") continue;
    unsigned r = row.attribute("r").as_uint(0);
    if (r == 0) {
      r = next_row;
      set_attr(row, "r", std::to_string(r));
    }
    next_row = r + 1;
    // rows_ maps each row number to its element, so later lookups need no scan.
    rows_[r] = row;
    unsigned next_col = 1;
    for (auto c : row.children()) {
      if (local_name(c.name()) != "c") continue;
      // Cells without a reference are numbered in the same way within their row. In row 3, a cell
      // after C3 that has no reference becomes D3.
      unsigned col = ref_col(c.attribute("r").value());
      if (col == 0) {
        col = next_col;
        set_attr(c, "r", cell_ref(r, col));
      }
      next_col = col + 1;
    }
  }
}

// The sheet has no XML tree; its cells live in fast_rows_ until fast_xml writes them.
Worksheet::Worksheet(XlsxStyles* styles) : fast_(true), styles_(styles) {}

unsigned Worksheet::max_row() const {
  if (fast_) {
    // The last row that holds a cell, counted from 1. In tree mode it is the highest row element,
    // even an empty one.
    for (std::size_t r = fast_rows_.size(); r > 0; --r)
      if (!fast_rows_[r - 1].empty()) return static_cast<unsigned>(r);
    return 0;
  }
  return rows_.empty() ? 0 : rows_.rbegin()->first;
}

Worksheet::FastCell& Worksheet::fast_cell(unsigned row, unsigned col) {
  // Rows are 1-based, stored at row - 1, so row must be at least 1.
  if (fast_rows_.size() < row) fast_rows_.resize(row);
  auto& cells = fast_rows_[row - 1];
  if (cells.empty()) cells.reserve(8);  // the widest tabs written have eight columns
  // Writing left to right takes this branch: a column past the last cell is appended without a
  // search.
  if (cells.empty() || cells.back().col < col) return cells.emplace_back(FastCell{col, {}, 0});
  // Cells stay sorted by column, so the binary search either finds the cell or finds where to
  // insert it.
  auto it = std::lower_bound(cells.begin(), cells.end(), col,
                             [](const FastCell& c, unsigned v) { return c.col < v; });
  if (it != cells.end() && it->col == col) return *it;
  return *cells.insert(it, FastCell{col, {}, 0});
}

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Tab and line feed are included here only to end the run of bytes that need no change; they are
// written unchanged below.
bool needs_cell_escape(unsigned char c) { return c < 0x20 || c == '&' || c == '<' || c == '>' || c == '_'; }

// Cell text as XML character data, in one pass: the markup characters as
// entities and what escape_cell_text changes, as it changes it.
void append_cell_text(std::string& out, std::string_view s) {
  // Bytes that need no change are copied in one append, up to the next one that does.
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
      // This is the same rule as escape_cell_text, so both modes write the same text for a cell.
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

// A number as a number format code shows it, for measuring: the first
// section of the code, its literal text, percent, thousands separators and
// decimals. "General" shows at most 11 characters, as spreadsheets do.
std::string shown_number(double v, std::string_view code) {
  // "General" and "@" print whole numbers below 1e11 as integer digits. Other values take the
  // shortest form, cut to 11 characters, so 1234.5678901234 is measured as "1234.567890".
  if (code.empty() || code == "General" || code == "@") {
    char buf[64];
    if (v == std::floor(v) && std::fabs(v) < 1e11)
      return std::string(buf, std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v)).ptr);
    std::string t(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return t.size() > 11 ? t.substr(0, 11) : t;
  }
  std::string prefix, suffix;
  bool seen_digits = false, percent = false, thousands = false, after_point = false;
  unsigned decimals = 0;
  bool quoted = false;
  // Only the first section is read; the first ';' ends the scan. Text before the first digit
  // placeholder is prefix, and everything after it is suffix. "#,##0.00 \"kr\"" with 1234.5 gives
  // "1,234.50 kr".
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    std::string& lit = seen_digits ? suffix : prefix;
    if (quoted) {
      if (c == '"') quoted = false;
      else lit += c;
      continue;
    }
    if (c == ';') break;
    if (c == '"') quoted = true;
    else if (c == '\\' && i + 1 < code.size()) lit += code[++i];
    else if (c == '[') {
      while (i < code.size() && code[i] != ']') ++i;
    } else if (c == '_' || c == '*') {
      // '_' stands for a space the width of the next character, so a space is added and that
      // character skipped. '*' repeats its next character to fill the cell, which adds nothing
      // here.
      ++i;
      if (c == '_') lit += ' ';
    } else if (c == '0' || c == '#' || c == '?') {
      seen_digits = true;
      if (after_point) ++decimals;
    } else if (c == ',' && !after_point) {
      thousands = true;
    } else if (c == '.') {
      after_point = true;
      seen_digits = true;
    } else if (c == '%') {
      percent = true;
      lit += c;
    } else {
      lit += c;
    }
  }
  // The sign is added separately below, so the digits are formatted from the absolute value. A
  // percent format multiplies by 100 first.
  double x = std::fabs(v) * (percent ? 100 : 1);
  char buf[400];
  // Decimals are capped at 30, which keeps the output within buf.
  std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(std::min(decimals, 30u)), x);
  std::string digits = buf;
  if (thousands) {
    auto point = digits.find('.');
    std::size_t whole = point == std::string::npos ? digits.size() : point;
    // Commas go in from the right, every three digits of the whole part. "1234567.5" becomes
    // "1,234,567.5".
    for (std::size_t k = whole; k > 3; k -= 3) digits.insert(k - 3, ",");
  }
  // A minus is shown only when some digit that is not zero is shown, so -0.001 under "0.00" gives
  // "0.00".
  bool negative = v < 0 && digits.find_first_not_of("0.,") != std::string::npos;
  return (negative ? "-" : "") + prefix + digits + suffix;
}

// Width of a text in characters of the default font's digit: capitals run
// wider than digits and lower case, East Asian characters take two.
double text_units(std::string_view s) {
  double longest = 0, line = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A line feed starts a new line, and the widest line gives the width.
    if (c == '\n') {
      longest = std::max(longest, line);
      line = 0;
      ++i;
      continue;
    }
    if (c < 0x80) {
      line += c >= 'A' && c <= 'Z' ? 1.2 : (c == 'm' || c == 'w' || c == '@' || c == '%') ? 1.3 : 1.0;
      ++i;
      continue;
    }
    // The lead byte gives the UTF-8 length.
    unsigned len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // U+1100 and above in three- and four-byte forms: mostly wide scripts.
    line += len >= 3 && !(c == 0xE2) ? 2.0 : 1.0;
    i += len;
  }
  return std::max(longest, line);
}

}  // namespace

double Worksheet::display_width(const CellValue& value, unsigned style) const {
  // The look is cached per format, so measuring many cells of one style reads the style sheet
  // once.
  const auto& look = styles_->look(style);
  double units = 0;
  switch (value.kind) {
    case CellValue::Kind::Empty: return 0;
    case CellValue::Kind::Text: units = text_units(value.text); break;
    case CellValue::Kind::Bool: units = value.boolean ? 4 : 5; break;
    case CellValue::Kind::Integer:
      // Integers are measured by character count of their shown text, one unit per character.
      units = static_cast<double>(shown_number(static_cast<double>(value.integer), look.format).size());
      break;
    case CellValue::Kind::Number:
    case CellValue::Kind::Formula:
      // Non-finite values are written as text such as "inf" but are not measured.
      if (!std::isfinite(value.number)) return 0;
      units = text_units(shown_number(value.number, look.format));
      break;
  }
  if (units == 0) return 0;
  // Bold and larger type are wider; the padding keeps the text off the
  // cell's edges, as an application's own fitting does.
  return units * (look.bold ? 1.1 : 1.0) * (look.size / 11.0) + 2;
}

void Worksheet::note_width(unsigned col, const CellValue& value, unsigned style) {
  // In fast mode widths come from fitted_widths at write time, using each cell's final style.
  if (fast_) return;  // new sheets are measured when written
  double w = display_width(value, style);
  // Only the widest value per column is kept, measured with the style the cell has when it is set.
  double& best = dom_widths_[col];
  best = std::max(best, w);
}

std::map<unsigned, double> Worksheet::fitted_widths() const {
  std::map<unsigned, double> out;
  // Without a positive fit_columns_max, widths are capped at 255.
  const double cap = layout_.fit_columns_max > 0 ? layout_.fit_columns_max : 255;
  if (fast_) {
    // Measured as written out, with each cell's final style.
    for (const auto& cells : fast_rows_)
      for (const FastCell& c : cells) {
        double w = display_width(c.value, c.style);
        if (w <= 0) continue;
        double& best = out[c.col];
        best = std::max(best, std::min(w, cap));
      }
  } else {
    for (const auto& [col, w] : dom_widths_)
      if (w > 0) out[col] = std::min(w, cap);
  }
  // Rounds up to hundredths, so 7.201 becomes 7.21 and the column is never narrower than measured.
  for (auto& [col, w] : out) w = std::ceil(w * 100) / 100;  // two decimals, never narrower
  return out;
}

namespace {

std::string width_text(double w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", w);
  return buf;
}

// The pane element and its selections for frozen rows and columns.
std::string pane_xml(unsigned rows, unsigned cols) {
  // The first cell below and right of the frozen area. One frozen row and no columns give A2 with
  // the active pane bottomLeft. One row and two columns give C2 with bottomRight, plus selections
  // for the other two panes.
  std::string top_left = cell_ref(rows + 1, cols + 1);
  const char* active = rows && cols ? "bottomRight" : rows ? "bottomLeft" : "topRight";
  std::string out = "<pane";
  if (cols) out += " xSplit=\"" + std::to_string(cols) + "\"";
  if (rows) out += " ySplit=\"" + std::to_string(rows) + "\"";
  out += " topLeftCell=\"" + top_left + "\" activePane=\"" + active + "\" state=\"frozen\"/>";
  if (rows && cols) out += "<selection pane=\"topRight\"/><selection pane=\"bottomLeft\"/>";
  out += "<selection pane=\"" + std::string(active) + "\" activeCell=\"" + top_left + "\" sqref=\"" + top_left + "\"/>";
  return out;
}

// Written only when landscape or fit_to_width is set, because pageSetup follows pageMargins in the
// schema order.
const char* PAGE_MARGINS = "<pageMargins left=\"0.5\" right=\"0.5\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>";

}  // namespace

// fitToPage in sheetPr turns on the fitting that pageSetup's fitToWidth describes.
std::string Worksheet::sheet_pr_xml() const {
  return layout_.fit_to_width ? "<sheetPr><pageSetUpPr fitToPage=\"1\"/></sheetPr>" : "";
}

std::string Worksheet::views_cols_xml() const {
  std::string out;
  if (layout_.freeze_rows || layout_.freeze_cols)
    out += "<sheetViews><sheetView workbookViewId=\"0\">" + pane_xml(layout_.freeze_rows, layout_.freeze_cols) +
           "</sheetView></sheetViews>";
  // cols is written only when some column was measured; an empty cols element is not written.
  if (layout_.fit_columns_max > 0) {
    auto widths = fitted_widths();
    if (!widths.empty()) {
      out += "<cols>";
      for (const auto& [col, w] : widths)
        out += "<col min=\"" + std::to_string(col) + "\" max=\"" + std::to_string(col) + "\" width=\"" +
               width_text(w) + "\" customWidth=\"1\"/>";
      out += "</cols>";
    }
  }
  return out;
}

std::string Worksheet::layout_tail_xml() const {
  std::string out;
  // pageMargins comes before pageSetup, and drawing after both, as the schema orders them.
  if (layout_.landscape || layout_.fit_to_width) {
    out += PAGE_MARGINS;
    out += "<pageSetup";
    if (layout_.fit_to_width) out += " fitToWidth=\"1\" fitToHeight=\"0\"";
    if (layout_.landscape) out += " orientation=\"landscape\"";
    out += "/>";
  }
  if (!drawing_rid_.empty()) out += "<drawing r:id=\"" + drawing_rid_ + "\"/>";
  return out;
}

namespace {

// The worksheet's children in the order the schema fixes.
constexpr const char* WORKSHEET_ORDER[] = {
    "sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols", "sheetData", "sheetCalcPr", "sheetProtection",
    "protectedRanges", "scenarios", "autoFilter", "sortState", "dataConsolidate", "customSheetViews", "mergeCells",
    "phoneticPr", "conditionalFormatting", "dataValidations", "hyperlinks", "printOptions", "pageMargins",
    "pageSetup", "headerFooter", "rowBreaks", "colBreaks", "customProperties", "cellWatches", "ignoredErrors",
    "smartTags", "drawing", "legacyDrawing", "legacyDrawingHF", "drawingHF", "picture", "oleObjects", "controls",
    "webPublishItems", "tableParts", "extLst"};

// Names not in the list rank after all known ones, so they sort to the end.
std::size_t worksheet_rank(std::string_view local) {
  for (std::size_t i = 0; i < std::size(WORKSHEET_ORDER); ++i)
    if (local == WORKSHEET_ORDER[i]) return i;
  return std::size(WORKSHEET_ORDER);
}

// The child of that name, added at its place in the schema's order when
// missing; `added` says which.
pugi::xml_node ordered_child(pugi::xml_node root, const char* local, bool* added = nullptr) {
  // An existing child of that name is returned untouched.
  for (auto c : root.children())
    if (local_name(c.name()) == local) {
      if (added) *added = false;
      return c;
    }
  std::string tag = root.name();
  auto colon = tag.find(':');
  tag = (colon == std::string::npos ? "" : tag.substr(0, colon + 1)) + local;
  const std::size_t rank = worksheet_rank(local);
  if (added) *added = true;
  // The new child goes before the first element that ranks later, so a new cols lands ahead of
  // sheetData. When none ranks later, it is appended.
  for (auto c : root.children())
    if (c.type() == pugi::node_element && worksheet_rank(local_name(c.name())) > rank)
      return root.insert_child_before(tag.c_str(), c);
  return root.append_child(tag.c_str());
}

std::string prefixed(pugi::xml_node like, const char* local) {
  std::string tag = like.name();
  auto colon = tag.find(':');
  return (colon == std::string::npos ? "" : tag.substr(0, colon + 1)) + local;
}

}  // namespace

// On a sheet read from a package the layout is added only where the sheet
// does not already say otherwise: its own widths and panes stay.
void Worksheet::apply_layout_to_dom() {
  // Each setting is skipped when the sheet already has that element, except pageSetup's
  // attributes, which are overwritten.
  pugi::xml_node root = doc_.document_element();
  const SheetLayout& l = layout_;
  if (l.fit_to_width) {
    pugi::xml_node pr = ordered_child(root, "sheetPr");
    pugi::xml_node setup;
    for (auto c : pr.children())
      if (local_name(c.name()) == "pageSetUpPr") setup = c;
    // pageSetUpPr is the last allowed child of sheetPr, so appending keeps the schema order.
    if (!setup) setup = pr.append_child(prefixed(root, "pageSetUpPr").c_str());  // last of sheetPr's children
    set_attr(setup, "fitToPage", "1");
  }
  if (l.freeze_rows || l.freeze_cols) {
    pugi::xml_node views = ordered_child(root, "sheetViews");
    pugi::xml_node view;
    for (auto c : views.children())
      if (local_name(c.name()) == "sheetView") view = c;
    if (!view) {
      view = views.append_child(prefixed(root, "sheetView").c_str());
      view.append_attribute("workbookViewId").set_value("0");
    }
    bool has_pane = false;
    for (auto c : view.children()) has_pane |= local_name(c.name()) == "pane";
    if (!has_pane) {
      pugi::xml_document frag;
      // The pane markup is parsed from the same text fast_xml writes.
      std::string xml = "<v>" + pane_xml(l.freeze_rows, l.freeze_cols) + "</v>";
      frag.load_buffer(xml.data(), xml.size());
      // Walking from the last child backwards and prepending each one keeps the pane and its
      // selections in order, at the front of sheetView.
      for (auto c = frag.first_child().last_child(); c; c = c.previous_sibling()) {
        pugi::xml_node n = view.prepend_copy(c);
        // The copies are renamed to carry the worksheet's prefix.
        n.set_name(prefixed(root, c.name()).c_str());
      }
    }
  }
  if (l.fit_columns_max > 0) {
    bool added = false;
    pugi::xml_node cols = ordered_child(root, "cols", &added);
    // Widths are added only to a cols element created here; a sheet's own cols stay as they are.
    if (added) {
      for (const auto& [col, w] : fitted_widths()) {
        pugi::xml_node c = cols.append_child(prefixed(root, "col").c_str());
        c.append_attribute("min").set_value(col);
        c.append_attribute("max").set_value(col);
        c.append_attribute("width").set_value(width_text(w).c_str());
        c.append_attribute("customWidth").set_value("1");
      }
      // With no measured columns, the empty cols just created is removed again.
      if (!cols.first_child()) root.remove_child(cols);
    }
  }
  if (l.landscape || l.fit_to_width) {
    bool added = false;
    // Default margins are filled in only when the element is new.
    pugi::xml_node margins = ordered_child(root, "pageMargins", &added);
    if (added) {
      pugi::xml_document frag;
      frag.load_string(PAGE_MARGINS);
      for (auto a : frag.first_child().attributes()) margins.append_attribute(a.name()).set_value(a.value());
    }
    pugi::xml_node setup = ordered_child(root, "pageSetup");
    if (l.fit_to_width) {
      set_attr(setup, "fitToWidth", "1");
      set_attr(setup, "fitToHeight", "0");
    }
    if (l.landscape) set_attr(setup, "orientation", "landscape");
  }
}

std::string Worksheet::fast_xml() const {
  using namespace std::string_view_literals;
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" +
      std::string(NS_MAIN) + "\" xmlns:r=\"" + NS_REL + "\">";
  unsigned min_r = 0, max_r = 0, min_c = 0, max_c = 0;
  std::size_t cell_count = 0, text_bytes = 0;
  // The first pass finds the used range for the dimension and sizes the reservation.
  for (std::size_t r = 0; r < fast_rows_.size(); ++r) {
    const auto& cells = fast_rows_[r];
    if (cells.empty()) continue;
    if (!min_r) min_r = static_cast<unsigned>(r + 1);
    max_r = static_cast<unsigned>(r + 1);
    // Cells are sorted within each row, so the front cell holds the row's smallest column.
    if (!min_c || cells.front().col < min_c) min_c = cells.front().col;
    max_c = std::max(max_c, cells.back().col);
    cell_count += cells.size();
    for (const FastCell& c : cells) text_bytes += c.value.text.size();
  }
  // An empty sheet gets "A1". A single cell gets no range, for example "B2".
  std::string ref = min_r ? cell_ref(min_r, min_c) : "A1";
  if (min_r && (max_r != min_r || max_c != min_c)) ref += ":" + cell_ref(max_r, max_c);
  out += sheet_pr_xml();
  out += "<dimension ref=\"" + ref + "\"/>";
  out += views_cols_xml();
  out += "<sheetData>";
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
      // Format 0 is the default, so no "s" attribute is written for it.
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
            // Non-finite values cannot be stored as numbers, so they are written as text such as
            // "inf".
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
          // Only &, < and > are escaped in the formula, which is enough for element text.
          out += "><f>";
          for (char ch : v.formula) {
            if (ch == '&') out += "&amp;"sv;
            else if (ch == '<') out += "&lt;"sv;
            else if (ch == '>') out += "&gt;"sv;
            else out += ch;
          }
          out += "</f>";
          // A cached result is written only when it is finite; otherwise the cell has a formula
          // alone.
          if (std::isfinite(v.number)) out += "<v>" + number_text(v.number) + "</v>";
          out += "</c>";
          break;
        case CellValue::Kind::Text:
          // An empty text writes a cell with no value, which keeps its style.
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
  out += "</sheetData>"sv;
  out += layout_tail_xml();
  out += "</worksheet>"sv;
  return out;
}

pugi::xml_node Worksheet::row_node(unsigned row) {
  // lower_bound also gives the next higher row, so a new row element goes right before it and rows
  // stay in order.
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
  // The spans hint may be wrong once a cell is added, so it is removed.
  r.remove_attribute("spans");  // a hint only; it may no longer be right
  std::string tag = r.name();
  auto colon = tag.find(':');
  tag = colon == std::string::npos ? "c" : tag.substr(0, colon + 1) + "c";
  // Cells are scanned from the right. The new cell goes after the last one with a smaller column,
  // so cells stay in order and appending to a row's end is cheapest.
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
  // When every cell has a larger column, the new cell goes before the first one; in an empty row
  // it is appended.
  pugi::xml_node n = first ? r.insert_child_before(tag.c_str(), first) : r.append_child(tag.c_str());
  n.append_attribute("r").set_value(cell_ref(row, col).c_str());
  return n;
}

void Worksheet::set(unsigned row, unsigned col, CellValue&& value, const CellStyle* style) {
  // The fast path moves the value in. A zero row or column falls through to the version below,
  // which throws.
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
  // The prefix comes from the cell's own name, for example "x:" from "x:c", so new children match
  // it.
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
      // The cell stays in place with its style but without a value.
      if (value.text.empty()) break;  // an empty text is a cell without value
      c.append_attribute("t").set_value("inlineStr");
      {
        pugi::xml_node t = c.append_child(is_tag.c_str()).append_child(t_tag.c_str());
        // In tree mode the text is always written with xml:space="preserve", whatever its edges.
        t.append_attribute("xml:space").set_value("preserve");
        t.text().set(escape_cell_text(value.text).c_str());
      }
      break;
  }
  if (style) set_style(row, col, *style);
  // The width is measured with the format the cell has after any restyle above.
  note_width(col, value, c.attribute("s").as_uint(0));
}

void Worksheet::set_style(unsigned row, unsigned col, const CellStyle& style) {
  if (row == 0 || col == 0) throw std::invalid_argument("Cell positions are 1-based");
  if (fast_) {
    FastCell& c = fast_cell(row, col);
    // Styles stack: the new format is derived from the cell's current one. Bold on format 0 gives,
    // say, format 1; a fill on format 1 then gives format 2, which is bold and filled.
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
  // Only rows that hold cells count toward the range.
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
  // Only an existing dimension element is updated; none is added.
  for (auto c : root.children())
    if (local_name(c.name()) == "dimension") {
      std::string ref = min_r ? cell_ref(min_r, min_c) : "A1";
      if (min_r && (max_r != min_r || max_c != min_c)) ref += ":" + cell_ref(max_r, max_c);
      set_attr(c, "ref", ref);
    }
}

std::string Worksheet::to_xml() {
  if (fast_) return fast_xml();
  // The dimension and layout are written into the tree just before it is written out, so they
  // reflect every edit.
  update_dimension();
  apply_layout_to_dom();
  return xml_to_string(doc_);
}

// ---------------------------------------------------------------- workbook

XlsxWriter::XlsxWriter(XlsxWriter&&) noexcept = default;
XlsxWriter& XlsxWriter::operator=(XlsxWriter&&) noexcept = default;
XlsxWriter::~XlsxWriter() = default;

XlsxWriter XlsxWriter::create_new() {
  XlsxWriter w;
  // The minimal parts of a one-sheet workbook. load then parses them just as it parses an opened
  // package.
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
  // The first sheet comes from the package, so it is edited in tree mode.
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
  // The content types are kept parsed, because added sheets, charts and styles add overrides to
  // them.
  content_types_ = parse_xml(pkg_.get("[Content_Types].xml"), "[Content_Types].xml");
  pugi::xml_document root_rels = parse_xml(pkg_.get("_rels/.rels"), "_rels/.rels");
  // The workbook is found through the root relationships rather than a fixed path.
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
    // With no style sheet, one is created next to the workbook and linked by a new relationship
    // and content type override.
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
    // activeTab is read from the first workbookView only.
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
    // The relationship id is read by local name, whatever prefix the workbook binds to it.
    for (auto a : s.attributes())
      if (local_name(a.name()) == "id") rid = a.value();
    pugi::xml_node rel = find_rel_by_id(rels, rid);
    // A sheet whose id has no relationship throws, naming the sheet.
    if (!rel) throw std::runtime_error("Sheet without a part: " + std::string(s.attribute("name").value()));
    SheetRef ref;
    ref.node = s;
    ref.part = resolve_target(workbook_part_, rel.attribute("Target").value());
    std::string_view type = rel.attribute("Type").value();
    // Only relationships whose type ends in "/worksheet" are cell sheets; other sheets are listed
    // but sheet() refuses them.
    ref.is_worksheet = type.size() >= 10 && type.substr(type.size() - 10) == "/worksheet";
    sheets_.push_back(std::move(ref));
  }
  if (sheets_.empty()) throw std::runtime_error("Workbook has no sheets");
  // An active tab past the last sheet falls back to the first.
  if (active_ >= sheets_.size()) active_ = 0;
}

std::string XlsxWriter::sheet_title(std::size_t index) const {
  return sheets_.at(index).node.attribute("name").value();
}

std::string XlsxWriter::unique_title(const std::string& wanted, std::size_t skip) const {
  // Titles are compared after ASCII uppercasing, so "data" clashes with "Data". Index skip is left
  // out of the comparison, and passing sheets_.size() leaves out nothing.
  auto taken = [&](const std::string& t) {
    for (std::size_t i = 0; i < sheets_.size(); ++i)
      if (i != skip && upper_ascii(sheet_title(i)) == upper_ascii(t)) return true;
    return false;
  };
  if (!taken(wanted)) return wanted;
  // Numbers are appended until one is free: "Data", then "Data1", then "Data2".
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
  // The new sheetId is one past the highest in use.
  for (auto& s : sheets_) max_id = std::max(max_id, s.node.attribute("sheetId").as_uint());
  std::string wb_dir = workbook_part_.substr(0, workbook_part_.rfind('/') + 1);
  std::string part;
  // The part number starts at the sheet count plus one and goes up until the name is free in the
  // package.
  for (unsigned n = static_cast<unsigned>(sheets_.size()) + 1;; ++n) {
    part = wb_dir + "worksheets/sheet" + std::to_string(n) + ".xml";
    if (!pkg_.has(part)) break;
  }
  // Reserves the part name so has() sees it. to_bytes overwrites it with the sheet's XML.
  pkg_.put(part, std::string());  // written from the sheet's cells on save
  pugi::xml_node rels = workbook_rels_.document_element();
  std::string rid = unused_rel_id(rels);
  auto rel = rels.append_child("Relationship");
  rel.append_attribute("Id").set_value(rid.c_str());
  rel.append_attribute("Type").set_value(REL_WORKSHEET);
  // The target is written relative to the workbook's folder, for example "worksheets/sheet2.xml".
  rel.append_attribute("Target").set_value(part.substr(wb_dir.size()).c_str());
  add_override(content_types_.document_element(), part, CT_WORKSHEET);

  // The new sheet element goes into the same sheets element, with the same prefix, as the last
  // existing sheet.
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
  // When the workbook binds no prefix to the relationships namespace, "r" is bound here before it
  // is used.
  if (rprefix == "r" && !workbook_.document_element().attribute("xmlns:r"))
    workbook_.document_element().append_attribute("xmlns:r").set_value(NS_REL);
  s.append_attribute((rprefix + ":id").c_str()).set_value(rid.c_str());

  SheetRef ref;
  ref.node = s;
  ref.part = part;
  // A new sheet is created in fast mode, with its cells held in memory.
  ref.loaded = std::make_unique<Worksheet>(styles_.get());
  sheets_.push_back(std::move(ref));
  return sheets_.size() - 1;
}

Worksheet& XlsxWriter::sheet(std::size_t index) {
  SheetRef& ref = sheets_.at(index);
  if (!ref.is_worksheet) throw std::runtime_error("Sheet " + sheet_title(index) + " holds no cells");
  // The sheet is parsed on first use, and later calls get the same object.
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
    // A missing calcPr is placed before the first element that follows it in the schema; when
    // there is none, it is appended.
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

void XlsxWriter::set_print_titles(std::size_t index, unsigned rows, unsigned cols) {
  if (index >= sheets_.size()) throw std::out_of_range("No such sheet");
  // One entry per sheet: calling again replaces the rows and columns but keeps any print-area
  // columns.
  for (auto& p : print_titles_)
    if (p.sheet == index) {
      p.rows = rows;
      p.cols = cols;
      return;
    }
  print_titles_.push_back({index, rows, cols});
}

void XlsxWriter::set_print_columns(std::size_t index, unsigned cols) {
  if (index >= sheets_.size()) throw std::out_of_range("No such sheet");
  for (auto& p : print_titles_)
    if (p.sheet == index) {
      p.area_cols = cols;
      return;
    }
  // A new entry has no title rows or columns.
  print_titles_.push_back({index, 0, 0, cols});
}

namespace {

std::string quoted_sheet(const std::string& title) {
  std::string out = "'";
  // Single quotes are doubled inside the quotes, so Q1's gives 'Q1''s'.
  for (char c : title) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// Print titles are defined names local to their sheet; written when saving
// so that they follow the sheets' final titles.
void XlsxWriter::write_print_titles() {
  // Only sheets with a title or print setting add a definedNames element.
  if (print_titles_.empty()) return;
  pugi::xml_node root = workbook_.document_element();
  pugi::xml_node names;
  for (auto n : root.children())
    if (local_name(n.name()) == "definedNames") names = n;
  // A new definedNames goes before calcPr and the elements after it, keeping the schema order.
  if (!names) {
    pugi::xml_node before;
    for (auto n : root.children()) {
      std::string ln = local_name(n.name());
      if (ln == "calcPr" || ln == "oleSize" || ln == "customWorkbookViews" || ln == "pivotCaches" ||
          ln == "smartTagPr" || ln == "smartTagTypes" || ln == "webPublishing" || ln == "fileRecoveryPr" ||
          ln == "webPublishObjects" || ln == "extLst") {
        before = n;
        break;
      }
    }
    std::string tag = prefixed(root, "definedNames");
    names = before ? root.insert_child_before(tag.c_str(), before) : root.append_child(tag.c_str());
  }
  // `keep`: a name the workbook already has for that sheet stays (a
  // template's own print area is the firm's choice).
  auto define = [&](const char* what, std::size_t sheet_index, const std::string& ref, bool keep = false) {
    // Names are matched on name and localSheetId, the sheet's index, so each sheet has its own
    // entry.
    const std::string local_id = std::to_string(sheet_index);
    pugi::xml_node name;
    for (auto n : names.children())
      if (std::string_view(n.attribute("name").value()) == what && local_id == n.attribute("localSheetId").value())
        name = n;
    // With keep set, a name the workbook already has for the sheet is left as it is.
    if (name && keep) return;
    if (!name) {
      name = names.append_child(prefixed(root, "definedName").c_str());
      name.append_attribute("name").set_value(what);
      name.append_attribute("localSheetId").set_value(local_id.c_str());
    }
    name.text().set(ref.c_str());
  };
  for (const auto& p : print_titles_) {
    const std::string sheet = quoted_sheet(sheet_title(p.sheet)) + "!";
    // The print area covers columns A through area_cols, on all rows.
    if (p.area_cols) define("_xlnm.Print_Area", p.sheet, sheet + "$A:$" + col_letters(p.area_cols), true);
    std::string ref;
    if (p.cols) ref += sheet + "$A:$" + col_letters(p.cols);
    // Rows 2 and columns 1 on sheet "Data" give "'Data'!$A:$A,'Data'!$1:$2".
    if (p.rows) ref += (ref.empty() ? "" : ",") + sheet + "$1:$" + std::to_string(p.rows);
    if (!ref.empty()) define("_xlnm.Print_Titles", p.sheet, ref);
  }
}

std::string XlsxWriter::unused_part(const std::string& stem, const std::string& ext) const {
  for (unsigned n = 1;; ++n) {
    std::string part = stem + std::to_string(n) + ext;
    if (!pkg_.has(part)) return part;
  }
}

namespace {

constexpr const char* NS_CHART = "http://schemas.openxmlformats.org/drawingml/2006/chart";
constexpr const char* NS_DRAWING_MAIN = "http://schemas.openxmlformats.org/drawingml/2006/main";

// Quotes are escaped too, because the result also goes into attributes.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// ptCount counts every value. Non-finite values get no point, which leaves a gap.
std::string num_cache(const std::vector<double>& values, const std::string& format) {
  std::string out = "<c:numCache><c:formatCode>" + xml_escape(format) + "</c:formatCode><c:ptCount val=\"" +
                    std::to_string(values.size()) + "\"/>";
  for (std::size_t i = 0; i < values.size(); ++i)
    if (std::isfinite(values[i]))
      out += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + number_text(values[i]) + "</c:v></c:pt>";
  return out + "</c:numCache>";
}

const char* SERIES_COLOURS[] = {"4472C4", "ED7D31", "70AD47", "FFC000", "5B9BD5", "A5A5A5"};

std::string series_xml(const ChartSeries& s, std::size_t index, const Chart& chart,
                       const std::vector<double>& category_values) {
  // Colours are picked by series index and wrap after the sixth.
  const std::string colour = SERIES_COLOURS[index % std::size(SERIES_COLOURS)];
  std::string out = "<c:ser><c:idx val=\"" + std::to_string(index) + "\"/><c:order val=\"" + std::to_string(index) +
                    "\"/><c:tx><c:strRef><c:f>" + xml_escape(s.name_ref) +
                    "</c:f><c:strCache><c:ptCount val=\"1\"/><c:pt idx=\"0\"><c:v>" + xml_escape(s.name) +
                    "</c:v></c:pt></c:strCache></c:strRef></c:tx>";
  if (s.line) {
    out += "<c:spPr><a:ln w=\"28575\" cap=\"rnd\"><a:solidFill><a:srgbClr val=\"" + colour +
           "\"/></a:solidFill><a:round/></a:ln></c:spPr><c:marker><c:symbol val=\"circle\"/><c:size val=\"6\"/>"
           "<c:spPr><a:solidFill><a:srgbClr val=\"" + colour + "\"/></a:solidFill></c:spPr></c:marker>";
  } else {
    out += "<c:spPr><a:solidFill><a:srgbClr val=\"" + colour + "\"/></a:solidFill></c:spPr>"
           "<c:invertIfNegative val=\"0\"/>";
  }
  // Every series shares the chart's category reference and its numeric cache.
  out += "<c:cat><c:numRef><c:f>" + xml_escape(chart.categories_ref) + "</c:f>" +
         num_cache(category_values, "General") + "</c:numRef></c:cat>";
  out += "<c:val><c:numRef><c:f>" + xml_escape(s.values_ref) + "</c:f>" + num_cache(s.values, chart.number_format) +
         "</c:numRef></c:val>";
  if (s.line) out += "<c:smooth val=\"0\"/>";
  return out + "</c:ser>";
}

// A clustered column chart with line series over the same axes, in the
// element order of the chart schema (series: idx, order, tx, spPr, marker
// or invertIfNegative, cat, val, smooth; axes: id, scaling, delete,
// position, gridlines, format, ticks, crossing).
std::string chart_xml(const Chart& chart) {
  std::vector<double> categories;
  for (const auto& c : chart.categories) {
    // A category that does not parse as a number stays NaN and is left out of the cache.
    double v = NAN;
    std::from_chars(c.data(), c.data() + c.size(), v);
    categories.push_back(v);
  }
  std::string columns, lines;
  for (std::size_t i = 0; i < chart.series.size(); ++i)
    (chart.series[i].line ? lines : columns) += series_xml(chart.series[i], i, chart, categories);
  // The bar and line groups name the same two axis ids, so both plot against one category axis and
  // one value axis.
  const std::string axes = "<c:axId val=\"50010001\"/><c:axId val=\"50010002\"/>";
  const std::string font = "<c:txPr><a:bodyPr/><a:lstStyle/><a:p><a:pPr><a:defRPr sz=\"900\"/></a:pPr>"
                           "<a:endParaRPr lang=\"en-US\"/></a:p></c:txPr>";
  std::string out = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n") +
                    "<c:chartSpace xmlns:c=\"" + NS_CHART + "\" xmlns:a=\"" + NS_DRAWING_MAIN + "\" xmlns:r=\"" +
                    NS_REL + "\"><c:roundedCorners val=\"0\"/><c:chart>";
  out += "<c:title><c:tx><c:rich><a:bodyPr/><a:lstStyle/><a:p><a:pPr><a:defRPr sz=\"1200\" b=\"1\"/></a:pPr><a:r>"
         "<a:rPr lang=\"en-US\" sz=\"1200\" b=\"1\"/><a:t>" +
         xml_escape(chart.title) + "</a:t></a:r></a:p></c:rich></c:tx><c:overlay val=\"0\"/></c:title>";
  out += "<c:autoTitleDeleted val=\"0\"/><c:plotArea><c:layout/>";
  // A group is written only when it has series.
  if (!columns.empty())
    out += "<c:barChart><c:barDir val=\"col\"/><c:grouping val=\"clustered\"/><c:varyColors val=\"0\"/>" + columns +
           "<c:gapWidth val=\"80\"/>" + axes + "</c:barChart>";
  if (!lines.empty())
    out += "<c:lineChart><c:grouping val=\"standard\"/><c:varyColors val=\"0\"/>" + lines + "<c:marker val=\"1\"/>" +
           axes + "</c:lineChart>";
  out += "<c:catAx><c:axId val=\"50010001\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling>"
         "<c:delete val=\"0\"/><c:axPos val=\"b\"/><c:numFmt formatCode=\"General\" sourceLinked=\"1\"/>"
         "<c:majorTickMark val=\"out\"/><c:minorTickMark val=\"none\"/><c:tickLblPos val=\"low\"/>" + font +
         "<c:crossAx val=\"50010002\"/><c:crosses val=\"autoZero\"/><c:auto val=\"1\"/><c:lblAlgn val=\"ctr\"/>"
         "<c:lblOffset val=\"100\"/><c:noMultiLvlLbl val=\"0\"/></c:catAx>";
  out += "<c:valAx><c:axId val=\"50010002\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling>"
         "<c:delete val=\"0\"/><c:axPos val=\"l\"/><c:majorGridlines/><c:numFmt formatCode=\"" +
         xml_escape(chart.number_format.empty() ? "General" : chart.number_format) +
         "\" sourceLinked=\"0\"/><c:majorTickMark val=\"out\"/><c:minorTickMark val=\"none\"/>"
         "<c:tickLblPos val=\"nextTo\"/>" + font +
         "<c:crossAx val=\"50010001\"/><c:crosses val=\"autoZero\"/><c:crossBetween val=\"between\"/></c:valAx>";
  out += "</c:plotArea><c:legend><c:legendPos val=\"b\"/><c:overlay val=\"0\"/>" + font +
         "</c:legend><c:plotVisOnly val=\"1\"/><c:dispBlanksAs val=\"gap\"/></c:chart></c:chartSpace>";
  return out;
}

std::string drawing_xml(const Chart& chart, const std::string& chart_rid) {
  // Both corners sit on cell edges with zero offsets. The zero transform that follows leaves the
  // size to the anchor.
  auto corner = [](const char* tag, unsigned col, unsigned row) {
    return std::string("<xdr:") + tag + "><xdr:col>" + std::to_string(col) + "</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>" +
           std::to_string(row) + "</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:" + tag + ">";
  };
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n") +
         "<xdr:wsDr xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" xmlns:a=\"" +
         NS_DRAWING_MAIN + "\"><xdr:twoCellAnchor>" + corner("from", chart.from_col, chart.from_row) +
         corner("to", chart.to_col, chart.to_row) +
         "<xdr:graphicFrame macro=\"\"><xdr:nvGraphicFramePr><xdr:cNvPr id=\"2\" name=\"" + xml_escape(chart.title) +
         "\"/><xdr:cNvGraphicFramePr/></xdr:nvGraphicFramePr><xdr:xfrm><a:off x=\"0\" y=\"0\"/>"
         "<a:ext cx=\"0\" cy=\"0\"/></xdr:xfrm><a:graphic><a:graphicData uri=\"" + NS_CHART + "\"><c:chart xmlns:c=\"" +
         NS_CHART + "\" xmlns:r=\"" + NS_REL + "\" r:id=\"" + chart_rid +
         "\"/></a:graphicData></a:graphic></xdr:graphicFrame><xdr:clientData/></xdr:twoCellAnchor></xdr:wsDr>";
}

// A relationships part with exactly one relationship.
std::string one_relationship(const std::string& id, const std::string& type, const std::string& target) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n") +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"" +
         id + "\" Type=\"" + type + "\" Target=\"" + target + "\"/></Relationships>";
}

}  // namespace

void XlsxWriter::add_chart(std::size_t index, const Chart& chart) {
  SheetRef& ref = sheets_.at(index);
  // Only a new fast-mode sheet without a drawing is accepted, so the sheet has no relationships
  // part of its own yet.
  if (!ref.loaded || !ref.loaded->fast_ || !ref.loaded->drawing_rid_.empty())
    throw std::runtime_error("A chart goes only on a new sheet, one per sheet");
  const std::string wb_dir = workbook_part_.substr(0, workbook_part_.rfind('/') + 1);
  // Parts take the first free number, so existing charts and drawings are never overwritten.
  const std::string chart_part = unused_part(wb_dir + "charts/chart", ".xml");
  pkg_.put(chart_part, chart_xml(chart));
  const std::string drawing_part = unused_part(wb_dir + "drawings/drawing", ".xml");
  // rId1 here refers to the drawing's own relationships part written next.
  pkg_.put(drawing_part, drawing_xml(chart, "rId1"));
  pkg_.put(rels_part_for(drawing_part),
           one_relationship("rId1", "http://schemas.openxmlformats.org/officeDocument/2006/relationships/chart",
                            "../charts/" + chart_part.substr(chart_part.rfind('/') + 1)));
  // A new sheet has no relationships of its own yet.
  pkg_.put(rels_part_for(ref.part),
           one_relationship("rId1", "http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing",
                            "../drawings/" + drawing_part.substr(drawing_part.rfind('/') + 1)));
  add_override(content_types_.document_element(), drawing_part, "application/vnd.openxmlformats-officedocument.drawing+xml");
  add_override(content_types_.document_element(), chart_part,
               "application/vnd.openxmlformats-officedocument.drawingml.chart+xml");
  // Once set, layout_tail_xml writes the drawing element, and a second add_chart on this sheet
  // throws.
  ref.loaded->drawing_rid_ = "rId1";
}

std::string XlsxWriter::to_bytes() {
  // Print titles go in first, so they quote the sheets' final titles.
  write_print_titles();
  for (auto& s : sheets_)
    if (s.loaded) pkg_.put(s.part, s.loaded->to_xml());
  pkg_.put(styles_part_, styles_->to_xml());
  pkg_.put(workbook_part_, xml_to_string(workbook_));
  pkg_.put(rels_part_for(workbook_part_), xml_to_string(workbook_rels_));
  // Content types are written last, after every override added up to here.
  pkg_.put("[Content_Types].xml", xml_to_string(content_types_));
  (void)NS_MAIN;
  return pkg_.to_bytes();
}

std::string col_letters(unsigned col) {
  std::string s;
  while (col > 0) {
    // Bijective base 26: 28 gives (27 % 26 = 1) 'B', then 27 / 26 = 1 gives 'A', so "AB". Column 0
    // gives an empty string.
    unsigned rem = (col - 1) % 26;
    s.insert(s.begin(), static_cast<char>('A' + rem));
    col = (col - 1) / 26;
  }
  return s;
}

}  // namespace tolvane
