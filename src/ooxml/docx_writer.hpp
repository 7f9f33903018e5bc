#pragma once
// Writes Word (DOCX) documents: a new document, or a template document to
// which paragraphs are appended after its own content.
#include "ooxml/xlsx_writer.hpp"

#include <string>

namespace tolvane {

class DocxWriter {
 public:
  // A new, empty document with the Normal, Title and Heading 1 styles.
  static DocxWriter create_new();
  // Loads a template document; throws std::runtime_error when the file is
  // not a readable Word document. Missing Title / Heading 1 styles are
  // defined when first used.
  static DocxWriter open(const std::string& path);

  // Level 0 is the document title (Title style), level 1 a first-level
  // heading (Heading 1 style).
  void add_heading(const std::string& text, int level);
  // One paragraph; line feeds become line breaks and tabs become tabs.
  void add_paragraph(const std::string& text);

  std::string to_bytes();

 private:
  DocxWriter() = default;
  void load();
  std::string style_id(int level);
  pugi::xml_node new_paragraph();
  void add_runs(pugi::xml_node p, const std::string& text);

  ZipPackage pkg_;
  std::string doc_part_;
  std::string styles_part_;
  std::string prefix_;  // the namespace prefix of the document, "w:"
  pugi::xml_document document_;
  pugi::xml_document styles_;
  pugi::xml_document doc_rels_;
  pugi::xml_document content_types_;
  pugi::xml_node body_;
  pugi::xml_node sect_pr_;  // body's final section properties, kept last
  std::string title_id_, heading_id_;
};

}  // namespace tolvane
