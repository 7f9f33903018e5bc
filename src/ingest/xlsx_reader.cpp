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

json::value cell_value(const Workbook& wb, std::string_view type, std::size_t style, bool has_value,
                       std::string& value) {
  if (!has_value) return json::string();
  if (type == "s") {
    std::size_t idx = parse_index(trim(value), SIZE_MAX);
    if (idx >= wb.shared.size()) throw UnreadableFile("Damaged workbook: shared string index out of range");
    return json::string(wb.shared[idx]);
  }
  if (type == "inlineStr") return json::string(unescape_ooxml(std::move(value)));
  if (type == "str" || type == "e") return json::string(value);
  if (type == "b") return trim(value) != "0" && !trim(value).empty();
  if (type == "d") {
    auto text = iso_cell_text(trim(value));
    return json::string(text ? *text : value);
  }
  std::string t = trim(value);
  if (t.empty()) return json::string();
  json::value num = number_value(t);
  if (num.is_string()) return num;  // not a number after all: kept as written
  if (style < wb.date_styles.size() && wb.date_styles[style]) {
    double serial = num.is_double() ? num.get_double() : static_cast<double>(num.get_int64());
    if (auto text = serial_text(serial, wb.date1904)) return json::string(*text);
  }
  return num;
}

json::array read_sheet(std::string_view xml, const Workbook& wb) {
  XmlPull p(xml);
  std::vector<json::array> rows;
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
        json::array& row = rows[cell_row - 1];
        if (row.size() < cell_col) row.resize(cell_col, json::string());
        row[cell_col - 1] = cell_value(wb, type, style, has_value, value);
        max_col = std::max(max_col, cell_col);
        if (rows.size() * max_col > MAX_CELLS) throw UnreadableFile("Worksheet too large to extract");
      }
    }
  }
  json::array out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    row.resize(max_col, json::string());
    out.emplace_back(std::move(row));
  }
  return out;
}

json::value extract_workbook(const std::string& file_path) {
  require_regular_file(file_path);
  ZipReader zip(file_path);
  std::string wb_part = "xl/workbook.xml";
  for (const auto& rel : read_relationships(zip, ""))
    if (rel_type_is(rel.type, "officeDocument") && !rel.external) wb_part = rel.target;
  XmlPart wbx;
  load_xml(wbx, zip.read(wb_part), wb_part);
  pugi::xml_node root = wbx.doc.document_element();
  if (local_name(root) != "workbook") throw UnreadableFile("Not a workbook");

  Workbook wb;
  std::string_view d1904 = attr_local(child_local(root, "workbookPr"), "date1904").value();
  wb.date1904 = d1904 == "1" || d1904 == "true";
  std::unordered_map<std::string, Relationship> rels;
  for (auto& rel : read_relationships(zip, wb_part)) {
    if (rel_type_is(rel.type, "sharedStrings")) read_shared_strings(zip, rel.target, wb);
    else if (rel_type_is(rel.type, "styles")) read_styles(zip, rel.target, wb);
    rels.emplace(rel.id, std::move(rel));
  }

  json::array sheets;
  for (pugi::xml_node s : child_local(root, "sheets").children()) {
    if (local_name(s) != "sheet") continue;
    json::object sheet;
    sheet["name"] = s.attribute("name").value();
    auto it = rels.find(attr_local(s, "id").value());
    if (it == rels.end() || it->second.external) throw UnreadableFile("Damaged workbook: sheet part not found");
    // A chart sheet has no cells.
    if (rel_type_is(it->second.type, "chartsheet")) {
      sheet["rows"] = json::array();
    } else {
      std::string xml = zip.read(it->second.target);
      sheet["rows"] = read_sheet(xml, wb);
    }
    sheets.emplace_back(std::move(sheet));
  }
  json::object o;
  o["file_type"] = "xlsx";
  o["sheets"] = std::move(sheets);
  return o;
}

}  // namespace

json::value _extract_xlsx(const std::string& file_path) {
  try {
    return extract_workbook(file_path);
  } catch (const OoxmlError& e) {
    throw UnreadableFile(e.what());
  }
}

}  // namespace tolvane
