// Word extraction: the body's own paragraphs and tables, in body order.
#include "ingest/file_io.hpp"
#include "ingest/raw_extract.hpp"
#include "ooxml/xml_util.hpp"
#include "text/text.hpp"

#include <map>

namespace tolvane {

namespace {

// Subtrees whose text is not the paragraph's visible text: properties (a
// <w:tab> there is a tab stop), deleted revisions, field codes, text boxes.
bool skipped(std::string_view n) {
  return n == "pPr" || n == "rPr" || n == "del" || n == "moveFrom" || n == "instrText" ||
         n == "delText" || n == "delInstrText" || n == "txbxContent" || n == "drawing" ||
         n == "pict" || n == "object" || n == "fldData" || n == "footnoteReference" ||
         n == "endnoteReference";
}

// Walks without recursion: a document is outside input and may nest deeply.
std::string paragraph_text(const pugi::xml_node& p) {
  std::string out;
  pugi::xml_node n = p.first_child();
  while (n) {
    bool descend = false;
    if (n.type() == pugi::node_element) {
      std::string_view name = local_name(n);
      if (name == "t") {
        out += n.text().get();
      } else if (name == "tab" || name == "ptab") {
        out += '\t';
      } else if (name == "br" || name == "cr") {
        out += '\n';
      } else if (name == "noBreakHyphen") {
        out += '-';
      } else if (!skipped(name)) {
        descend = true;
      }
    }
    if (descend && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != p && !n.next_sibling()) n = n.parent();
    if (!n || n == p) break;
    n = n.next_sibling();
  }
  return out;
}

json::array table_rows(const pugi::xml_node& tbl, int depth);

// A cell's paragraphs joined by line feeds. A table nested in the cell
// contributes one line per row (cells joined by tabs) where it stands, so
// documents laid out in nested tables do not lose their text.
std::string cell_text_of(const pugi::xml_node& tc, int depth) {
  std::string out;
  bool first = true;
  auto add = [&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    out += line;
  };
  for (pugi::xml_node c = tc.first_child(); c; c = c.next_sibling()) {
    std::string_view n = local_name(c);
    if (n == "p") {
      add(paragraph_text(c));
    } else if (n == "tbl" && depth < 16) {
      for (const auto& row : table_rows(c, depth + 1)) {
        std::string line;
        for (const auto& cell : row.get_array()) {
          if (&cell != &row.get_array().front()) line += '\t';
          line += cell.get_string();
        }
        add(line);
      }
    }
  }
  return out;
}

// Row children that are cells, looking through content-control wrappers.
void collect_cells(const pugi::xml_node& parent, std::vector<pugi::xml_node>& out, int depth = 0) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    std::string_view n = local_name(c);
    if (n == "tc") out.push_back(c);
    else if ((n == "sdt" || n == "sdtContent" || n == "customXml") && depth < 8)
      collect_cells(c, out, depth + 1);
  }
}

// Rows of cell texts; a cell spanning columns repeats its text in each, and a
// vertically merged continuation shows the text of the cell above it.
json::array table_rows(const pugi::xml_node& tbl, int depth) {
  json::array rows;
  std::map<std::size_t, std::string> above;  // grid column -> text of the row above
  for (pugi::xml_node tr = tbl.first_child(); tr; tr = tr.next_sibling()) {
    if (local_name(tr) != "tr") continue;
    std::vector<pugi::xml_node> cells;
    collect_cells(tr, cells);
    json::array row;
    std::map<std::size_t, std::string> current;
    std::size_t grid = 0;
    for (const auto& tc : cells) {
      pugi::xml_node pr = child_local(tc, "tcPr");
      long span = attr_local(child_local(pr, "gridSpan"), "val").as_int(1);
      if (span < 1 || span > 1000) span = 1;
      pugi::xml_node vm = child_local(pr, "vMerge");
      std::string_view vm_val = attr_local(vm, "val").value();
      std::string text;
      auto it = above.find(grid);
      if (vm && vm_val != "restart" && it != above.end()) text = it->second;
      else text = cell_text_of(tc, depth);
      for (long k = 0; k < span; ++k) {
        current[grid] = text;
        row.emplace_back(json::string(text));
        ++grid;
      }
    }
    above = std::move(current);
    rows.emplace_back(std::move(row));
  }
  return rows;
}

json::value extract_document(const std::string& file_path) {
  require_regular_file(file_path);
  ZipReader zip(file_path);
  std::string main_part = "word/document.xml";
  for (const auto& rel : read_relationships(zip, ""))
    if (rel_type_is(rel.type, "officeDocument") && !rel.external) main_part = rel.target;
  XmlPart x;
  load_xml(x, zip.read(main_part), main_part);
  pugi::xml_node root = x.doc.document_element();
  if (local_name(root) != "document") throw UnreadableFile("Not a Word document");
  pugi::xml_node body = child_local(root, "body");
  json::array paragraphs, tables;
  for (pugi::xml_node c = body.first_child(); c; c = c.next_sibling()) {
    std::string_view n = local_name(c);
    if (n == "p") {
      std::string text = paragraph_text(c);
      if (!trim(text).empty()) paragraphs.emplace_back(json::string(text));
    } else if (n == "tbl") {
      tables.emplace_back(table_rows(c, 0));
    }
  }
  json::object o;
  o["file_type"] = "docx";
  o["paragraphs"] = std::move(paragraphs);
  o["tables"] = std::move(tables);
  return o;
}

}  // namespace

json::value _extract_docx(const std::string& file_path) {
  try {
    return extract_document(file_path);
  } catch (const OoxmlError& e) {
    throw UnreadableFile(e.what());
  }
}

}  // namespace tolvane
