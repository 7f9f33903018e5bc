/*
 * Builds a Word package in memory, either new or from a template, and appends content to it. A
 * ZipPackage holds the parts, and load parses the main document, its relationships, the content
 * types and the styles into pugixml trees that every add_ method edits. New body content goes in
 * before the body's final sectPr, so the page settings stay last. Heading styles, the numbering
 * part and picture media are created the first time they are needed, each with its relationship
 * and content type. to_bytes writes every edited tree back into its part before zipping, so it
 * comes after all additions.
 */
#include "ooxml/docx_writer.hpp"

#include "text/text.hpp"

#include <algorithm>
#include <stdexcept>

namespace tolvane {

using namespace ooxml_detail;

namespace {

// Namespace for the root of a numbering part that numbering() has to create.
constexpr const char* NS_W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* CT_DOCUMENT =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
constexpr const char* CT_TEMPLATE =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml";
constexpr const char* CT_STYLES = "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml";

// Minimal styles part used by create_new and by templates without one: document defaults and
// Normal only, while Title and Heading styles are added later by style_id.
const char* NEW_STYLES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="Calibri" w:cs="Calibri"/><w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after="160" w:line="259" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults><w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style></w:styles>)";

// A character that XML 1.0 cannot carry at all; such characters are dropped.
bool xml_forbidden(char32_t cp) {
  // Tab, LF and CR are legal in XML 1.0, but other C0 controls, surrogates, U+FFFE and U+FFFF are
  // not; for example U+0007 is dropped while U+0009 passes.
  return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF ||
         (cp >= 0xD800 && cp <= 0xDFFF);
}

}  // namespace

// Writes the five parts of a bare package and then runs load, so a new document and a template get
// their state set up by the same code.
DocxWriter DocxWriter::create_new() {
  DocxWriter w;
  w.pkg_.put("[Content_Types].xml",
             R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/></Types>)");
  w.pkg_.put("_rels/.rels",
             R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)");
  w.pkg_.put("word/document.xml",
             R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:body><w:sectPr><w:pgSz w:w="12240" w:h="15840"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="720" w:footer="720" w:gutter="0"/></w:sectPr></w:body></w:document>)");
  w.pkg_.put("word/_rels/document.xml.rels",
             R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)");
  w.pkg_.put("word/styles.xml", NEW_STYLES);
  w.load();
  return w;
}

// Read failures come from ZipPackage::read; structural failures come from load.
DocxWriter DocxWriter::open(const std::string& path) {
  DocxWriter w;
  w.pkg_ = ZipPackage::read(path);
  w.load();
  return w;
}

// Follows the root relationships to the officeDocument target instead of assuming a fixed path, so
// templates with another layout still load.
void DocxWriter::load() {
  content_types_ = parse_xml(pkg_.get("[Content_Types].xml"), "[Content_Types].xml");
  pugi::xml_document root_rels = parse_xml(pkg_.get("_rels/.rels"), "_rels/.rels");
  pugi::xml_node office = find_rel_by_type(root_rels.document_element(), "/officeDocument");
  if (!office) throw std::runtime_error("Package has no main document");
  // An empty base resolves the target against the package root.
  doc_part_ = resolve_target("", office.attribute("Target").value());
  document_ = parse_xml(pkg_.get(doc_part_), doc_part_);
  pugi::xml_node root = document_.document_element();
  // Elements are matched by local name, so any namespace prefix the template uses is accepted.
  if (local_name(root.name()) != "document") throw std::runtime_error("Not a Word document");
  std::string qn = root.name();
  // Strips the local name to keep the prefix: "w:document" gives "w:", and an unprefixed root
  // gives "", so every element added later matches the template's own naming.
  prefix_ = qn.substr(0, qn.size() - std::string("document").size());
  // If there are several body elements, the last one wins.
  for (auto c : root.children())
    if (local_name(c.name()) == "body") body_ = c;
  if (!body_) body_ = root.append_child((prefix_ + "body").c_str());
  // Only the last element child is examined, and comments or text are skipped; if it is not
  // sectPr, sect_pr_ stays null and new content is appended at the end.
  for (auto c = body_.last_child(); c; c = c.previous_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (local_name(c.name()) == "sectPr") sect_pr_ = c;
    break;
  }

  // A template saved as a Word template must become a plain document.
  for (auto o : content_types_.document_element().children("Override"))
    if (std::string_view(o.attribute("ContentType").value()) == CT_TEMPLATE)
      o.attribute("ContentType").set_value(CT_DOCUMENT);

  // A missing relationships part becomes an empty tree, which to_bytes later writes out as a new
  // part.
  std::string rels_part = rels_part_for(doc_part_);
  if (pkg_.has(rels_part)) {
    doc_rels_ = parse_xml(pkg_.get(rels_part), rels_part);
  } else {
    doc_rels_.load_string(
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>)");
  }
  // With no styles relationship, a fresh styles.xml next to the main part is created, linked and
  // given a content-type override.
  pugi::xml_node rel = find_rel_by_type(doc_rels_.document_element(), "/styles");
  if (rel) {
    styles_part_ = resolve_target(doc_part_, rel.attribute("Target").value());
    styles_ = parse_xml(pkg_.get(styles_part_), styles_part_);
  } else {
    styles_part_ = resolve_target(doc_part_, "styles.xml");
    styles_ = parse_xml(NEW_STYLES, styles_part_);
    auto r = doc_rels_.document_element().append_child("Relationship");
    r.append_attribute("Id").set_value(unused_rel_id(doc_rels_.document_element()).c_str());
    r.append_attribute("Type").set_value("http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles");
    r.append_attribute("Target").set_value("styles.xml");
    add_override(content_types_.document_element(), styles_part_, CT_STYLES);
  }
}

// The style id of the title or a heading style, found by its name (ids
// are localised in some templates) and defined when missing.
std::string DocxWriter::style_id(int level) {
  // The reference inserts an empty entry on the first call, so an empty string means this level
  // has not been resolved yet.
  std::string& cached = style_ids_[level];
  if (!cached.empty()) return cached;
  // Names are compared in lower case, so a style named "Heading 1" or "Title" matches.
  const std::string wanted = level == 0 ? "title" : "heading " + std::to_string(level);
  pugi::xml_node root = styles_.document_element();
  std::string sq = root.name();
  // The styles part may use a different prefix from the document, so new style elements use this
  // one.
  std::string sp = sq.substr(0, sq.size() - std::string("styles").size());
  // Matches attributes by local name, so "w:val" and "val" are read alike.
  auto attr = [&](pugi::xml_node n, const char* local) {
    for (auto a : n.attributes())
      if (local_name(a.name()) == local) return std::string(a.value());
    return std::string();
  };
  for (auto s : root.children()) {
    if (local_name(s.name()) != "style" || attr(s, "type") != "paragraph") continue;
    for (auto n : s.children())
      if (local_name(n.name()) == "name" && to_lower(attr(n, "val")) == wanted) {
        cached = attr(s, "styleId");
        return cached;
      }
  }
  // A new id avoids ids already taken: if "Heading1" belongs to a style with another name, the
  // candidates go "Heading11", "Heading12" and so on.
  const std::string base = level == 0 ? "Title" : "Heading" + std::to_string(level);
  std::string id = base;
  auto id_taken = [&](const std::string& candidate) {
    for (auto s : root.children())
      if (local_name(s.name()) == "style" && attr(s, "styleId") == candidate) return true;
    return false;
  };
  for (int n = 1; id_taken(id); ++n) id = base + std::to_string(n);
  auto el = [&](pugi::xml_node parent, const char* local) { return parent.append_child((sp + local).c_str()); };
  auto set = [&](pugi::xml_node n, const char* local, const std::string& v) {
    n.append_attribute((sp + local).c_str()).set_value(v.c_str());
  };
  pugi::xml_node s = el(root, "style");
  set(s, "type", "paragraph");
  set(s, "styleId", id);
  set(el(s, "name"), "val", level == 0 ? "Title" : "heading " + std::to_string(level));
  // basedOn and next point at Normal only when a style with that id exists.
  if (id_taken("Normal")) {
    set(el(s, "basedOn"), "val", "Normal");
    set(el(s, "next"), "val", "Normal");
  }
  el(s, "qFormat");
  pugi::xml_node ppr = el(s, "pPr");
  pugi::xml_node rpr;
  // The title is 56 half-points (28 pt) with 300 twips after it.
  if (level == 0) {
    pugi::xml_node sp_ = el(ppr, "spacing");
    set(sp_, "after", "300");
    rpr = el(s, "rPr");
    set(el(rpr, "sz"), "val", "56");
    set(el(rpr, "szCs"), "val", "56");
  } else {
    // Sizes step down from 16 pt so the outline reads at a glance.
    static const char* const SIZES[] = {"32", "28", "26", "24", "22", "22", "22", "22", "22"};
    // keepNext keeps a heading on the same page as the paragraph after it, and outlineLvl is the
    // level minus one; SIZES is in half-points, so level 1 is 32 (16 pt), level 2 is 28, level 3
    // is 26, level 4 is 24, and levels 5 to 9 are 22.
    el(ppr, "keepNext");
    pugi::xml_node sp_ = el(ppr, "spacing");
    set(sp_, "before", level == 1 ? "480" : "240");
    set(sp_, "after", level == 1 ? "120" : "80");
    set(el(ppr, "outlineLvl"), "val", std::to_string(level - 1));
    rpr = el(s, "rPr");
    el(rpr, "b");
    // Levels 4 and deeper are italic as well as bold.
    if (level >= 4) el(rpr, "i");
    set(el(rpr, "sz"), "val", SIZES[level - 1]);
    set(el(rpr, "szCs"), "val", SIZES[level - 1]);
  }
  cached = id;
  return cached;
}

// Placing the paragraph before sect_pr_ keeps the section properties as the body's last child.
pugi::xml_node DocxWriter::new_paragraph() {
  std::string tag = prefix_ + "p";
  return sect_pr_ ? body_.insert_child_before(tag.c_str(), sect_pr_) : body_.append_child(tag.c_str());
}

// All the text goes into a single run, split into t chunks around br and tab elements: "a\tb\r\nc"
// gives t"a", tab, t"b", br, t"c". xml:space="preserve" keeps leading and trailing spaces.
void DocxWriter::add_runs(pugi::xml_node p, const std::string& text) {
  pugi::xml_node r = p.append_child((prefix_ + "r").c_str());
  std::string chunk;
  auto flush = [&] {
    if (chunk.empty()) return;
    pugi::xml_node t = r.append_child((prefix_ + "t").c_str());
    t.append_attribute("xml:space").set_value("preserve");
    t.text().set(chunk.c_str());
    chunk.clear();
  };
  std::u32string cps = to_u32(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    // A lone CR or a lone LF also makes one break.
    if (cp == '\n' || cp == '\r') {
      if (cp == '\r' && i + 1 < cps.size() && cps[i + 1] == '\n') ++i;  // CR LF is one break
      flush();
      r.append_child((prefix_ + "br").c_str());
    } else if (cp == '\t') {
      flush();
      r.append_child((prefix_ + "tab").c_str());
    } else if (!xml_forbidden(cp)) {
      append_utf8(chunk, cp);
    }
  }
  flush();
}

void DocxWriter::add_heading(const std::string& text, int level) {
  // The range check comes before style_id, so SIZES[level - 1] is never read past its nine
  // entries.
  if (level < 0 || level > 9) throw std::invalid_argument("Heading level must be 0 to 9");
  std::string id = style_id(level);
  pugi::xml_node p = new_paragraph();
  pugi::xml_node ppr = p.append_child((prefix_ + "pPr").c_str());
  ppr.append_child((prefix_ + "pStyle").c_str()).append_attribute((prefix_ + "val").c_str()).set_value(id.c_str());
  // Empty text leaves a paragraph with only its style.
  if (!text.empty()) add_runs(p, text);
}

void DocxWriter::add_paragraph(const std::string& text) {
  pugi::xml_node p = new_paragraph();
  if (!text.empty()) add_runs(p, text);
}

// el and set apply the document's prefix and are meant for main-document elements only; the styles
// and numbering parts build names with their own prefixes.
pugi::xml_node DocxWriter::el(pugi::xml_node parent, const char* local) {
  return parent.append_child((prefix_ + local).c_str());
}

void DocxWriter::set(pugi::xml_node n, const char* local, const std::string& value) {
  n.append_attribute((prefix_ + local).c_str()).set_value(value.c_str());
}

// Same placement rule as new_paragraph, for any body element such as a table.
pugi::xml_node DocxWriter::new_body_child(const char* local) {
  std::string tag = prefix_ + local;
  return sect_pr_ ? body_.insert_child_before(tag.c_str(), sect_pr_) : body_.append_child(tag.c_str());
}

// add_runs appends exactly one run, which is found as the sibling after the old last child, or as
// the first child when the paragraph was empty. A nonzero half_points sizes every run.
void DocxWriter::add_formatted(pugi::xml_node p, const DocxRuns& runs, int half_points) {
  for (const DocxRun& run : runs) {
    if (run.text.empty()) continue;
    pugi::xml_node before = p.last_child();
    add_runs(p, run.text);
    pugi::xml_node r = before ? before.next_sibling() : p.first_child();
    // A run with no formatting and no size gets no rPr.
    if (!r || !(run.bold || run.italic || run.highlight || half_points)) continue;
    // rPr leads the run.
    pugi::xml_node rpr = r.prepend_child((prefix_ + "rPr").c_str());
    if (run.bold) el(rpr, "b");
    if (run.italic) el(rpr, "i");
    if (half_points) {
      set(el(rpr, "sz"), "val", std::to_string(half_points));
      set(el(rpr, "szCs"), "val", std::to_string(half_points));
    }
    if (run.highlight) set(el(rpr, "highlight"), "val", "yellow");
  }
}

// Makes an empty styled heading and then finds it again: it is the node just before sect_pr_, or
// the body's last child when there is no sectPr.
void DocxWriter::add_heading(const DocxRuns& runs, int level) {
  add_heading(std::string(), level);
  pugi::xml_node p = sect_pr_ ? sect_pr_.previous_sibling() : body_.last_child();
  add_formatted(p, runs);
}

void DocxWriter::add_paragraph(const DocxRuns& runs, int indent_twips) {
  pugi::xml_node p = new_paragraph();
  // Only positive indents are written, in twips; 720 is half an inch.
  if (indent_twips > 0) set(el(el(p, "pPr"), "ind"), "left", std::to_string(indent_twips));
  add_formatted(p, runs);
}

// The numbering part, created (with its relationship and content type) the
// first time a list needs it.
pugi::xml_node DocxWriter::numbering() {
  // The tree is loaded or created once and reused by every later list.
  if (numbering_.document_element()) return numbering_.document_element();
  pugi::xml_node rel = find_rel_by_type(doc_rels_.document_element(), "/numbering");
  if (rel) {
    numbering_part_ = resolve_target(doc_part_, rel.attribute("Target").value());
    // When the relationship exists but its part does not, control falls through and an empty part
    // is created at that path, with a content-type override.
    if (pkg_.has(numbering_part_)) {
      numbering_ = parse_xml(pkg_.get(numbering_part_), numbering_part_);
      return numbering_.document_element();
    }
  } else {
    numbering_part_ = resolve_target(doc_part_, "numbering.xml");
    auto r = doc_rels_.document_element().append_child("Relationship");
    r.append_attribute("Id").set_value(unused_rel_id(doc_rels_.document_element()).c_str());
    r.append_attribute("Type").set_value(
        "http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering");
    r.append_attribute("Target").set_value("numbering.xml");
  }
  // A created root always uses the "w:" prefix bound to NS_W.
  numbering_ = parse_xml(std::string(R"(<w:numbering xmlns:w=")") + NS_W + R"("/>)", numbering_part_);
  add_override(content_types_.document_element(), numbering_part_,
               "application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml");
  return numbering_.document_element();
}

// Picks ids past those in use: abstractNumIds 0 and 3 with numIds 1 and 2 give abstract_id 4 and
// num_id 3.
int DocxWriter::new_list(const std::vector<bool>& numbered_by_level, int start) {
  pugi::xml_node root = numbering();
  std::string rq = root.name();
  std::string np = rq.substr(0, rq.size() - std::string("numbering").size());
  auto add = [&](pugi::xml_node parent, const char* local) { return parent.append_child((np + local).c_str()); };
  auto put = [&](pugi::xml_node n, const char* local, const std::string& v) {
    n.append_attribute((np + local).c_str()).set_value(v.c_str());
  };
  int abstract_id = 0, num_id = 0;
  pugi::xml_node first_num;
  for (auto c : root.children()) {
    for (auto a : c.attributes()) {
      std::string an = local_name(a.name());
      if (local_name(c.name()) == "abstractNum" && an == "abstractNumId")
        abstract_id = std::max(abstract_id, a.as_int() + 1);
      if (local_name(c.name()) == "num" && an == "numId") num_id = std::max(num_id, a.as_int());
    }
    // The first num is remembered so the new abstractNum can be inserted ahead of all num
    // elements.
    if (!first_num && local_name(c.name()) == "num") first_num = c;
  }
  ++num_id;
  // Every abstractNum precedes every num in the part.
  pugi::xml_node abs = first_num ? root.insert_child_before((np + "abstractNum").c_str(), first_num)
                                 : add(root, "abstractNum");
  put(abs, "abstractNumId", std::to_string(abstract_id));
  put(add(abs, "multiLevelType"), "val", "hybridMultilevel");
  static const char* const BULLETS[] = {"\u2022", "\u25E6", "\u25AA"};
  static const char* const FORMATS[] = {"decimal", "lowerLetter", "lowerRoman"};
  // All nine levels are always defined; levels past the end of numbered_by_level are bullets.
  for (int lvl = 0; lvl < 9; ++lvl) {
    bool numbered = lvl < static_cast<int>(numbered_by_level.size()) ? numbered_by_level[static_cast<std::size_t>(lvl)]
                                                                    : false;
    pugi::xml_node l = add(abs, "lvl");
    put(l, "ilvl", std::to_string(lvl));
    // Only level 0 uses start, and a negative start becomes 0; deeper levels restart at 1.
    put(add(l, "start"), "val", std::to_string(lvl == 0 ? std::max(start, 0) : 1));
    // Formats and bullets cycle every three levels: level 0 decimal, 1 lowerLetter, 2 lowerRoman,
    // 3 decimal again. Level 0's text is "%1.".
    put(add(l, "numFmt"), "val", numbered ? FORMATS[lvl % 3] : "bullet");
    put(add(l, "lvlText"), "val", numbered ? "%" + std::to_string(lvl + 1) + "." : BULLETS[lvl % 3]);
    put(add(l, "lvlJc"), "val", "left");
    pugi::xml_node ind = add(add(l, "pPr"), "ind");
    // Level 0 indents 720 twips and level 2 indents 2160, with a 360-twip hanging indent for the
    // marker.
    put(ind, "left", std::to_string(720 * (lvl + 1)));
    put(ind, "hanging", "360");
  }
  pugi::xml_node num = add(root, "num");
  put(num, "numId", std::to_string(num_id));
  put(add(num, "abstractNumId"), "val", std::to_string(abstract_id));
  return num_id;
}

// The level is clamped to 0 to 8 to match the nine defined levels; num_id is written as given,
// normally a value returned by new_list.
void DocxWriter::add_list_item(const DocxRuns& runs, int num_id, int level) {
  pugi::xml_node p = new_paragraph();
  pugi::xml_node ppr = el(p, "pPr");
  pugi::xml_node numpr = el(ppr, "numPr");
  set(el(numpr, "ilvl"), "val", std::to_string(std::clamp(level, 0, 8)));
  set(el(numpr, "numId"), "val", std::to_string(num_id));
  set(el(ppr, "spacing"), "after", "60");
  // Items get 60 twips after them instead of the default spacing, so list entries sit close
  // together.
  add_formatted(p, runs);
}

// The defaults are 12240 twips (8.5 in) wide with 1440-twip margins; pgSz and pgMar in the final
// section override them.
int DocxWriter::text_width_twips() {
  int width = 12240, left = 1440, right = 1440;
  auto attr_local = [](pugi::xml_node n, std::string_view local) {
    for (auto a : n.attributes())
      if (local_name(a.name()) == local) return a;
    return pugi::xml_attribute();
  };
  if (sect_pr_) {
    for (auto c : sect_pr_.children()) {
      if (local_name(c.name()) == "pgSz")
        if (auto a = attr_local(c, "w")) width = a.as_int(width);
      if (local_name(c.name()) == "pgMar") {
        if (auto a = attr_local(c, "left")) left = a.as_int(left);
        if (auto a = attr_local(c, "right")) right = a.as_int(right);
      }
    }
  }
  // 12240 - 1440 - 1440 gives 9360; a result of 1440 or less falls back to 9360 (6.5 in).
  int w = width - left - right;
  return w > 1440 ? w : 9360;
}

// Sizes the columns from the cell text, then writes a fixed-layout table before sectPr, followed
// by a spacer paragraph.
void DocxWriter::add_table(const DocxTable& table) {
  std::size_t cols = 0;
  for (const auto& row : table.rows) cols = std::max(cols, row.size());
  // A table with no rows, or with only empty rows, adds nothing.
  if (table.rows.empty() || cols == 0) return;
  // Each column first gets room for its longest word, so figures never
  // wrap; the rest of the text width goes where cells are long.
  const double char_twips = (table.font_half_points ? table.font_half_points : 22) * 6.6;
  // Character width is estimated at 6.6 twips per half-point: the 22 half-point default gives
  // 145.2 twips per character.
  std::vector<double> need(cols, 0), want(cols, 0);
  for (const auto& row : table.rows)
    for (std::size_t c = 0; c < row.size(); ++c) {
      std::u32string text;
      for (const DocxRun& r : row[c]) text += to_u32(r.text);
      double longest = 0, word = 0;
      for (char32_t ch : text) {
        // Words are counted in code points and end only at a space or LF; a tab does not end a
        // word.
        word = (ch == ' ' || ch == '\n') ? 0 : word + 1;
        longest = std::max(longest, word);
      }
      // need is capped at 24 characters and want at 48, so one long cell cannot take the whole
      // width.
      need[c] = std::max(need[c], std::min(longest, 24.0));
      want[c] = std::max(want[c], std::min<double>(static_cast<double>(text.size()), 48));
    }
  const int width = text_width_twips();
  std::vector<double> share(cols);
  double needed = 0, extra_weight = 0;
  for (std::size_t c = 0; c < cols; ++c) {
    // Converts characters to twips plus 220 of padding: a 10-character word at 22 half-points
    // needs 10 × 145.2 + 220 = 1672.
    need[c] = need[c] * char_twips + 220;
    needed += need[c];
    extra_weight += std::max(0.0, want[c] * char_twips + 220 - need[c]);
  }
  for (std::size_t c = 0; c < cols; ++c) {
    // If the needs fill the width, they are scaled down in proportion. Otherwise the leftover goes
    // by each column's want beyond its need, or equally if no column wants more. With width 9360,
    // needs 2000 and 1000, and extra weights 3000 and 0, column 0 gets 8360 and column 1 gets
    // 1000.
    if (needed >= width)
      share[c] = width * need[c] / needed;
    else if (extra_weight > 0)
      share[c] = need[c] + (width - needed) * std::max(0.0, want[c] * char_twips + 220 - need[c]) / extra_weight;
    else
      share[c] = need[c] + (width - needed) / static_cast<double>(cols);
  }
  std::vector<int> twips(cols);
  // Truncating to int can leave the sum a few twips below the table width.
  for (std::size_t c = 0; c < cols; ++c) twips[c] = static_cast<int>(share[c]);

  pugi::xml_node tbl = new_body_child("tbl");
  pugi::xml_node pr = el(tbl, "tblPr");
  pugi::xml_node tw = el(pr, "tblW");
  set(tw, "w", std::to_string(width));
  set(tw, "type", "dxa");
  pugi::xml_node borders = el(pr, "tblBorders");
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    pugi::xml_node b = el(borders, side);
    set(b, "val", "single");
    set(b, "sz", "4");
    set(b, "space", "0");
    set(b, "color", "A6A6A6");
  }
  set(el(pr, "tblLayout"), "type", "fixed");
  // Left and right cell margins are 80 twips.
  pugi::xml_node mar = el(pr, "tblCellMar");
  for (const char* side : {"left", "right"}) {
    pugi::xml_node m = el(mar, side);
    set(m, "w", "80");
    set(m, "type", "dxa");
  }
  pugi::xml_node grid = el(tbl, "tblGrid");
  for (int w : twips) set(el(grid, "gridCol"), "w", std::to_string(w));

  // The header row is always shaded; other cells are shaded only if their (row, column) pair is
  // listed.
  auto is_shaded = [&](std::size_t r, std::size_t c) {
    if (table.header_row && r == 0) return true;
    for (const auto& [sr, sc] : table.shaded)
      if (sr == r && sc == c) return true;
    return false;
  };
  // Every row gets cols cells, so a short row is padded with empty cells that still carry width,
  // borders and paragraph settings.
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    pugi::xml_node tr = el(tbl, "tr");
    pugi::xml_node trpr = el(tr, "trPr");
    el(trpr, "cantSplit");
    // tblHeader repeats the first row at the top of each page.
    if (table.header_row && r == 0) el(trpr, "tblHeader");
    for (std::size_t c = 0; c < cols; ++c) {
      pugi::xml_node tc = el(tr, "tc");
      pugi::xml_node tcpr = el(tc, "tcPr");
      pugi::xml_node tcw = el(tcpr, "tcW");
      set(tcw, "w", std::to_string(twips[c]));
      set(tcw, "type", "dxa");
      // The header fill differs from the fill used for the listed cells.
      if (is_shaded(r, c)) {
        pugi::xml_node shd = el(tcpr, "shd");
        set(shd, "val", "clear");
        set(shd, "color", "auto");
        set(shd, "fill", table.header_row && r == 0 ? "D9E2F3" : "FFF2CC");
      }
      pugi::xml_node p = el(tc, "p");
      pugi::xml_node ppr = el(p, "pPr");
      // A short table stays on one page: each row keeps with the next.
      if (table.rows.size() <= 24 && r + 1 < table.rows.size()) el(ppr, "keepNext");
      // Tight 20-twip spacing is used in cells instead of the document's default.
      pugi::xml_node spacing = el(ppr, "spacing");
      set(spacing, "before", "20");
      set(spacing, "after", "20");
      // right_aligned is read per column; missing entries are left-aligned.
      bool right = c < table.right_aligned.size() && table.right_aligned[c];
      if (right) set(el(ppr, "jc"), "val", "right");
      if (c < table.rows[r].size()) {
        // A copy, so bolding the header does not touch the caller's table.
        DocxRuns runs = table.rows[r][c];
        if (table.header_row && r == 0)
          for (DocxRun& run : runs) run.bold = true;
        add_formatted(p, runs, table.font_half_points);
      }
    }
  }
  // A paragraph after the table keeps the next table from merging into it.
  pugi::xml_node after = new_paragraph();
  set(el(el(after, "pPr"), "spacing"), "after", "60");
}

// An empty paragraph whose bottom border draws the line.
void DocxWriter::add_rule() {
  pugi::xml_node p = new_paragraph();
  pugi::xml_node bottom = el(el(el(p, "pPr"), "pBdr"), "bottom");
  set(bottom, "val", "single");
  set(bottom, "sz", "6");
  set(bottom, "space", "1");
  set(bottom, "color", "A6A6A6");
}

void DocxWriter::add_png(const std::string& png, int width_px, int height_px, double width_in,
                         const std::string& description) {
  // n numbers the picture. If media/picture3.png already exists, names like picture3_4.png are
  // tried, with next_picture_ advancing on each try.
  const int n = next_picture_++;
  std::string media = "media/picture" + std::to_string(n) + ".png";
  std::string part = resolve_target(doc_part_, media);
  while (pkg_.has(part)) {
    media = "media/picture" + std::to_string(n) + "_" + std::to_string(next_picture_++) + ".png";
    part = resolve_target(doc_part_, media);
  }
  pkg_.put(part, png);
  // The relationship id comes from the current relationships, so it cannot clash with the
  // template's ids.
  std::string rid = unused_rel_id(doc_rels_.document_element());
  auto rel = doc_rels_.document_element().append_child("Relationship");
  rel.append_attribute("Id").set_value(rid.c_str());
  rel.append_attribute("Type").set_value("http://schemas.openxmlformats.org/officeDocument/2006/relationships/image");
  rel.append_attribute("Target").set_value(media.c_str());
  pugi::xml_node types = content_types_.document_element();
  bool has_png = false;
  // The png Default is added once, matched case-insensitively.
  for (auto d : types.children("Default"))
    if (to_lower(d.attribute("Extension").value()) == "png") has_png = true;
  if (!has_png) {
    auto d = types.prepend_child("Default");
    d.append_attribute("Extension").set_value("png");
    d.append_attribute("ContentType").set_value("image/png");
  }

  // 914400 EMU per inch: 6 in at 800×600 px gives cx 5486400 and cy 4114800. A zero pixel width
  // falls back to half the width for the height.
  const long long cx = static_cast<long long>(width_in * 914400);
  const long long cy = width_px > 0 ? cx * height_px / width_px : cx / 2;
  const std::string ext = "cx=\"" + std::to_string(cx) + "\" cy=\"" + std::to_string(cy) + "\"";
  // The description is set on a throwaway element and serialised so pugixml escapes it; the quoted
  // attribute is then spliced into docPr.
  pugi::xml_document alt;
  pugi::xml_node descr = alt.append_child("d");
  descr.append_attribute("descr").set_value(description.c_str());
  std::string escaped;
  {
    // The alternative text as an attribute value, escaped by the XML writer.
    struct Sink : pugi::xml_writer {
      std::string out;
      void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
    } sink;
    descr.print(sink, "", pugi::format_raw);
    escaped = sink.out.substr(3, sink.out.size() - 3 - 2);  // <d descr="..."/> -> descr="..."
  }
  // The same 1000 + n id is used for docPr and cNvPr.
  const std::string id = std::to_string(1000 + n);
  std::string inline_xml =
      R"(<wp:inline distT="0" distB="0" distL="0" distR="0" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      "<wp:extent " + ext + "/><wp:docPr id=\"" + id + "\" name=\"Picture " + id + "\" " + escaped +
      R"(/><wp:cNvGraphicFramePr><a:graphicFrameLocks noChangeAspect="1"/></wp:cNvGraphicFramePr><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic><pic:nvPicPr><pic:cNvPr id=")" +
      id + "\" name=\"picture" + std::to_string(n) + R"(.png"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed=")" +
      rid + R"("/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext )" +
      ext + R"(/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline>)";
  // The fragment is parsed so malformed markup throws here instead of producing a broken document;
  // it is then copied into a drawing inside a new run.
  pugi::xml_document frag;
  if (!frag.load_string(inline_xml.c_str())) throw std::runtime_error("picture markup is not well-formed");
  pugi::xml_node p = new_paragraph();
  pugi::xml_node drawing = el(el(p, "r"), "drawing");
  drawing.append_copy(frag.document_element());
}

// Each tree is written back into its part before zipping, which also adds a document relationships
// part that did not exist before. The numbering part is written only if a list created or loaded
// it.
std::string DocxWriter::to_bytes() {
  pkg_.put(doc_part_, xml_to_string(document_));
  pkg_.put(styles_part_, xml_to_string(styles_));
  pkg_.put(rels_part_for(doc_part_), xml_to_string(doc_rels_));
  if (numbering_.document_element()) pkg_.put(numbering_part_, xml_to_string(numbering_));
  pkg_.put("[Content_Types].xml", xml_to_string(content_types_));
  (void)NS_W;
  return pkg_.to_bytes();
}

}  // namespace tolvane
