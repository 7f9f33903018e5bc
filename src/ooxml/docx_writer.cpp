#include "ooxml/docx_writer.hpp"

#include "text/text.hpp"

#include <stdexcept>

namespace tolvane {

using namespace ooxml_detail;

namespace {

constexpr const char* NS_W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* CT_DOCUMENT =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
constexpr const char* CT_TEMPLATE =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml";
constexpr const char* CT_STYLES = "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml";

const char* NEW_STYLES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="Calibri" w:cs="Calibri"/><w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after="160" w:line="259" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults><w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style></w:styles>)";

// A character that XML 1.0 cannot carry at all; such characters are dropped.
bool xml_forbidden(char32_t cp) {
  return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF ||
         (cp >= 0xD800 && cp <= 0xDFFF);
}

}  // namespace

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

DocxWriter DocxWriter::open(const std::string& path) {
  DocxWriter w;
  w.pkg_ = ZipPackage::read(path);
  w.load();
  return w;
}

void DocxWriter::load() {
  content_types_ = parse_xml(pkg_.get("[Content_Types].xml"), "[Content_Types].xml");
  pugi::xml_document root_rels = parse_xml(pkg_.get("_rels/.rels"), "_rels/.rels");
  pugi::xml_node office = find_rel_by_type(root_rels.document_element(), "/officeDocument");
  if (!office) throw std::runtime_error("Package has no main document");
  doc_part_ = resolve_target("", office.attribute("Target").value());
  document_ = parse_xml(pkg_.get(doc_part_), doc_part_);
  pugi::xml_node root = document_.document_element();
  if (local_name(root.name()) != "document") throw std::runtime_error("Not a Word document");
  std::string qn = root.name();
  prefix_ = qn.substr(0, qn.size() - std::string("document").size());
  for (auto c : root.children())
    if (local_name(c.name()) == "body") body_ = c;
  if (!body_) body_ = root.append_child((prefix_ + "body").c_str());
  for (auto c = body_.last_child(); c; c = c.previous_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (local_name(c.name()) == "sectPr") sect_pr_ = c;
    break;
  }

  // A template saved as a Word template must become a plain document.
  for (auto o : content_types_.document_element().children("Override"))
    if (std::string_view(o.attribute("ContentType").value()) == CT_TEMPLATE)
      o.attribute("ContentType").set_value(CT_DOCUMENT);

  std::string rels_part = rels_part_for(doc_part_);
  if (pkg_.has(rels_part)) {
    doc_rels_ = parse_xml(pkg_.get(rels_part), rels_part);
  } else {
    doc_rels_.load_string(
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>)");
  }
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

// The style id of the title or first-level heading style, found by its
// name (ids are localised in some templates) and defined when missing.
std::string DocxWriter::style_id(int level) {
  std::string& cached = level == 0 ? title_id_ : heading_id_;
  if (!cached.empty()) return cached;
  const std::string wanted = level == 0 ? "title" : "heading 1";
  pugi::xml_node root = styles_.document_element();
  std::string sq = root.name();
  std::string sp = sq.substr(0, sq.size() - std::string("styles").size());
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
  std::string id = level == 0 ? "Title" : "Heading1";
  auto id_taken = [&](const std::string& candidate) {
    for (auto s : root.children())
      if (local_name(s.name()) == "style" && attr(s, "styleId") == candidate) return true;
    return false;
  };
  for (int n = 1; id_taken(id); ++n) id = (level == 0 ? "Title" : "Heading1") + std::to_string(n);
  auto el = [&](pugi::xml_node parent, const char* local) { return parent.append_child((sp + local).c_str()); };
  auto set = [&](pugi::xml_node n, const char* local, const std::string& v) {
    n.append_attribute((sp + local).c_str()).set_value(v.c_str());
  };
  pugi::xml_node s = el(root, "style");
  set(s, "type", "paragraph");
  set(s, "styleId", id);
  set(el(s, "name"), "val", level == 0 ? "Title" : "heading 1");
  if (id_taken("Normal")) {
    set(el(s, "basedOn"), "val", "Normal");
    set(el(s, "next"), "val", "Normal");
  }
  el(s, "qFormat");
  pugi::xml_node ppr = el(s, "pPr");
  pugi::xml_node rpr;
  if (level == 0) {
    pugi::xml_node sp_ = el(ppr, "spacing");
    set(sp_, "after", "300");
    rpr = el(s, "rPr");
    set(el(rpr, "sz"), "val", "56");
    set(el(rpr, "szCs"), "val", "56");
  } else {
    el(ppr, "keepNext");
    pugi::xml_node sp_ = el(ppr, "spacing");
    set(sp_, "before", "480");
    set(sp_, "after", "120");
    set(el(ppr, "outlineLvl"), "val", "0");
    rpr = el(s, "rPr");
    el(rpr, "b");
    set(el(rpr, "sz"), "val", "32");
    set(el(rpr, "szCs"), "val", "32");
  }
  cached = id;
  return cached;
}

pugi::xml_node DocxWriter::new_paragraph() {
  std::string tag = prefix_ + "p";
  return sect_pr_ ? body_.insert_child_before(tag.c_str(), sect_pr_) : body_.append_child(tag.c_str());
}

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
  if (level != 0 && level != 1) throw std::invalid_argument("Heading level must be 0 or 1");
  std::string id = style_id(level);
  pugi::xml_node p = new_paragraph();
  pugi::xml_node ppr = p.append_child((prefix_ + "pPr").c_str());
  ppr.append_child((prefix_ + "pStyle").c_str()).append_attribute((prefix_ + "val").c_str()).set_value(id.c_str());
  if (!text.empty()) add_runs(p, text);
}

void DocxWriter::add_paragraph(const std::string& text) {
  pugi::xml_node p = new_paragraph();
  if (!text.empty()) add_runs(p, text);
}

std::string DocxWriter::to_bytes() {
  pkg_.put(doc_part_, xml_to_string(document_));
  pkg_.put(styles_part_, xml_to_string(styles_));
  pkg_.put(rels_part_for(doc_part_), xml_to_string(doc_rels_));
  pkg_.put("[Content_Types].xml", xml_to_string(content_types_));
  (void)NS_W;
  return pkg_.to_bytes();
}

}  // namespace tolvane
