/*
 * Reads back OOXML packages for the tests. unzip loads every entry into a name-to-content map,
 * parse turns one part into a pugixml document, and rels_of resolves a part's relationships so
 * parts are found by relationship type rather than by fixed path. read_xlsx fills a Workbook from
 * shared strings, styles and worksheets, and Workbook's helpers follow a cell's style index into
 * its font, fill and number-format tables. read_docx collects body paragraphs with their style
 * ids, plus a map from style id to name. Elements and attributes are matched by local name, so any
 * namespace prefix is ignored.
 */
#pragma once
// A small reader for the tests: unzips a package and reads back cells,
// styles and paragraphs straight from the XML, independently of the
// writers under test.
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <zip.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace readback {

// Each entry is read whole into a string sized from its stat; an empty entry skips the read and
// stays empty. Only a failure to open the archive throws.
inline std::map<std::string, std::string> unzip(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) throw std::runtime_error("not a zip: " + path);
  std::map<std::string, std::string> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (st.size) zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

// Strips a namespace prefix: 'w:p' gives 'p', and a name with no colon comes back unchanged.
inline std::string local(const char* name) {
  std::string s = name;
  auto c = s.find(':');
  return c == std::string::npos ? s : s.substr(c + 1);
}

// Calls f on each direct child whose local name matches, in document order; a null node has no
// children, so f is not called.
template <class F>
void each_child(pugi::xml_node n, const std::string& name, F f) {
  for (auto c : n.children())
    if (local(c.name()) == name) f(c);
}

// Returns the first matching direct child, or a null node. pugixml null nodes give empty names,
// attributes and text, so chains such as child(child(p, "pPr"), "pStyle") yield '' instead of
// failing.
inline pugi::xml_node child(pugi::xml_node n, const std::string& name) {
  for (auto c : n.children())
    if (local(c.name()) == name) return c;
  return {};
}

// Matches by local name, so 'r:id' is found as 'id'; returns '' when there is no such attribute.
inline std::string attr(pugi::xml_node n, const std::string& name) {
  for (auto a : n.attributes())
    if (local(a.name()) == name) return a.value();
  return {};
}

// Returns the folder with its trailing slash: 'xl/workbook.xml' gives 'xl/'. A name without '/'
// gives '', because npos plus one wraps to 0.
inline std::string dir_of(const std::string& part) { return part.substr(0, part.rfind('/') + 1); }

// Decodes the _xHHHH_ escapes of spreadsheet text.
inline std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs the whole seven-character form, with the closing '_' at i + 6; '_x000D_' becomes the
    // byte 0x0D.
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      out += static_cast<char>(std::strtol(s.substr(i + 2, 4).c_str(), nullptr, 16));
      // Skips six more characters here; the loop's ++i then steps past the closing underscore.
      i += 6;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Font {
  bool bold = false;
  std::string size;   // "" when not set
  std::string color;  // rgb attribute
};

// type is 'n' when the c element has no t attribute; for 's' cells, value already holds the
// resolved shared string.
struct Cell {
  std::string type;   // "n", "s", "inlineStr", "b", "str" ...
  std::optional<std::string> value;  // text or number text; nullopt when none
  unsigned style = 0;
};

// cells is keyed by the cell's own reference, such as 'B3'. rows counts cells per row, so an empty
// row element still shows up with 0.
struct Sheet {
  std::string title;
  std::map<std::string, Cell> cells;
  std::map<unsigned, unsigned> rows;  // row number -> cell count
};

// fonts, fill_fg and xfs are indexed by element position in the styles part, matching the fontId,
// fillId and s indices used in the XML.
struct Workbook {
  std::vector<Sheet> sheets;
  unsigned active = 0;
  std::vector<Font> fonts;
  std::vector<std::string> fill_fg;  // "" for no solid fill
  struct Xf {
    unsigned font = 0, fill = 0, numfmt = 0;
  };
  std::vector<Xf> xfs;
  std::map<unsigned, std::string> numfmts;

  const Sheet& sheet(const std::string& title) const {
    for (auto& s : sheets)
      if (s.title == title) return s;
    throw std::runtime_error("no sheet " + title);
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> t;
    for (auto& s : sheets) t.push_back(s.title);
    return t;
  }
  // Follows the cell's style index into xfs and from there into fonts; at() throws when either
  // index is out of range.
  const Font& font(const Cell& c) const { return fonts.at(xfs.at(c.style).font); }
  std::string fill(const Cell& c) const { return fill_fg.at(xfs.at(c.style).fill); }
  // Id 0 is the General format. Ids not declared in numFmts come back as 'builtin' plus the id,
  // e.g. 'builtin14'.
  std::string numfmt(const Cell& c) const {
    unsigned id = xfs.at(c.style).numfmt;
    if (id == 0) return "General";
    auto it = numfmts.find(id);
    return it == numfmts.end() ? "builtin" + std::to_string(id) : it->second;
  }
};

// The search starts at offset 1, so a declaration at the very start is allowed. parse_ws_pcdata
// keeps whitespace-only text nodes, so a text element holding just a space reads back as ' '.
inline pugi::xml_document parse(const std::string& s) {
  // Office applications refuse a part with a second XML declaration.
  if (s.find("<?xml", 1) != std::string::npos) throw std::runtime_error("misplaced XML declaration");
  pugi::xml_document d;
  if (!d.load_buffer(s.data(), s.size(), pugi::parse_default | pugi::parse_ws_pcdata))
    throw std::runtime_error("bad xml");
  return d;
}

inline std::map<std::string, std::string> rels_of(const std::map<std::string, std::string>& z,
                                                  const std::string& part) {
  std::string rp = dir_of(part) + "_rels/" + part.substr(part.rfind('/') + 1) + ".rels";
  std::map<std::string, std::string> out;
  auto d = parse(z.at(rp));
  each_child(d.document_element(), "Relationship", [&](pugi::xml_node r) {
    out[attr(r, "Id")] = dir_of(part) + attr(r, "Target") + "|" + attr(r, "Type");
  });
  return out;
}

// Shared strings are collected while walking the relationships, before any sheet is read, because
// 's' cells index into them.
inline Workbook read_xlsx(const std::string& path) {
  auto z = unzip(path);
  Workbook wb;
  auto rels = rels_of(z, "xl/workbook.xml");
  std::vector<std::string> shared;
  std::string styles_part;
  for (auto& [id, v] : rels) {
    std::string target = v.substr(0, v.find('|')), type = v.substr(v.find('|') + 1);
    if (type.ends_with("/sharedStrings")) {
      auto d = parse(z.at(target));
      each_child(d.document_element(), "si", [&](pugi::xml_node si) {
        std::string t;
        // Joins every t descendant of an si, so rich text split over several runs comes back as
        // one string.
        for (auto n : si.select_nodes(".//*[local-name()='t']")) t += n.node().text().get();
        shared.push_back(unescape(t));
      });
    }
    if (type.ends_with("/styles")) styles_part = target;
  }
  // If no styles relationship was found, styles_part is still '' and at() throws here.
  auto sd = parse(z.at(styles_part));
  auto root = sd.document_element();
  each_child(child(root, "numFmts"), "numFmt", [&](pugi::xml_node n) {
    wb.numfmts[n.attribute("numFmtId").as_uint()] = n.attribute("formatCode").value();
  });
  each_child(child(root, "fonts"), "font", [&](pugi::xml_node f) {
    Font font;
    auto b = child(f, "b");
    // A b element without val counts as bold; a val of '0' or 'false' turns bold off.
    font.bold = b && attr(b, "val") != "0" && attr(b, "val") != "false";
    font.size = attr(child(f, "sz"), "val");
    font.color = attr(child(f, "color"), "rgb");
    wb.fonts.push_back(font);
  });
  each_child(child(root, "fills"), "fill", [&](pugi::xml_node f) {
    auto p = child(f, "patternFill");
    // Pushes one entry per fill, even when the fill is not solid, so fill_fg stays aligned with
    // fillId.
    wb.fill_fg.push_back(attr(p, "patternType") == "solid" ? attr(child(p, "fgColor"), "rgb") : "");
  });
  each_child(child(root, "cellXfs"), "xf", [&](pugi::xml_node x) {
    wb.xfs.push_back({x.attribute("fontId").as_uint(), x.attribute("fillId").as_uint(),
                      x.attribute("numFmtId").as_uint()});
  });

  auto wd = parse(z.at("xl/workbook.xml"));
  auto bv = child(child(wd.document_element(), "bookViews"), "workbookView");
  // activeTab defaults to 0 when bookViews or the attribute is missing, since a null attribute
  // yields the given default.
  wb.active = bv.attribute("activeTab").as_uint(0);
  each_child(child(wd.document_element(), "sheets"), "sheet", [&](pugi::xml_node s) {
    Sheet sheet;
    sheet.title = attr(s, "name");
    // The sheet's relationship id is looked up by local name 'id' and must be in the workbook
    // relationships, or at() throws.
    std::string v = rels.at(attr(s, "id"));
    std::string target = v.substr(0, v.find('|'));
    // Only worksheet targets are parsed; a sheet of any other type is kept by title with no cells
    // or rows.
    if (v.ends_with("/worksheet")) {
      auto d = parse(z.at(target));
      each_child(child(d.document_element(), "sheetData"), "row", [&](pugi::xml_node row) {
        unsigned r = row.attribute("r").as_uint();
        // Registers the row before counting its cells, so a row without c elements still appears
        // with 0.
        sheet.rows[r] = 0;
        each_child(row, "c", [&](pugi::xml_node c) {
          Cell cell;
          cell.type = c.attribute("t") ? c.attribute("t").value() : "n";
          cell.style = c.attribute("s").as_uint(0);
          auto vnode = child(c, "v");
          // Inline strings hold their text in is/t and have no v. The other types read v, and for
          // 's' the v value is an index into shared.
          if (cell.type == "inlineStr") {
            cell.value = unescape(child(child(c, "is"), "t").text().get());
          } else if (vnode) {
            cell.value = vnode.text().get();
            if (cell.type == "s") cell.value = shared.at(std::stoul(*cell.value));
          }
          // A second cell with the same reference replaces the first in cells, though the row
          // count still rises.
          sheet.cells[c.attribute("r").value()] = cell;
          ++sheet.rows[r];
        });
      });
    }
    wb.sheets.push_back(sheet);
  });
  return wb;
}

// ---- docx

struct Paragraph {
  std::string style;  // pStyle id, "" when none
  std::string text;   // <w:br/> as "\n", <w:tab/> as "\t"
};

struct Document {
  std::vector<Paragraph> paragraphs;
  std::map<std::string, std::string> style_names;  // styleId -> name
};

// Reads only the direct p children of body, so paragraphs inside tables are not listed. Within a
// paragraph only direct r children contribute, so runs nested in other elements add no text.
inline Document read_docx(const std::string& path) {
  auto z = unzip(path);
  Document doc;
  auto d = parse(z.at("word/document.xml"));
  auto body = child(d.document_element(), "body");
  each_child(body, "p", [&](pugi::xml_node p) {
    Paragraph para;
    para.style = attr(child(child(p, "pPr"), "pStyle"), "val");
    each_child(p, "r", [&](pugi::xml_node r) {
      for (auto n : r.children()) {
        std::string ln = local(n.name());
        if (ln == "t") para.text += n.text().get();
        else if (ln == "br") para.text += "\n";
        else if (ln == "tab") para.text += "\t";
      }
    });
    doc.paragraphs.push_back(para);
  });
  // Style names come from whichever part the document relationships mark as styles; without one,
  // style_names stays empty.
  for (auto& [id, v] : rels_of(z, "word/document.xml")) {
    if (!v.ends_with("/styles")) continue;
    auto sd = parse(z.at(v.substr(0, v.find('|'))));
    each_child(sd.document_element(), "style", [&](pugi::xml_node s) {
      doc.style_names[attr(s, "styleId")] = attr(child(s, "name"), "val");
    });
  }
  return doc;
}

}  // namespace readback
