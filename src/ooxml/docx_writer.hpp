#pragma once
// Writes Word (DOCX) documents: a new document, or a template document to
// which paragraphs are appended after its own content.
#include "ooxml/xlsx_writer.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tolvane {

// A stretch of text with one formatting.
struct DocxRun {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool highlight = false;
};
using DocxRuns = std::vector<DocxRun>;

struct DocxTable {
  std::vector<std::vector<DocxRuns>> rows;  // ragged rows are padded with empty cells
  bool header_row = true;                   // the first row is repeated on each page and shaded
  std::vector<bool> right_aligned;          // per column; missing columns are left-aligned
  std::vector<std::pair<std::size_t, std::size_t>> shaded;  // further cells (row, column) to shade
  int font_half_points = 0;                 // 0 keeps the document's size
};

class DocxWriter {
 public:
  // A new, empty document with the Normal, Title and Heading 1 styles.
  static DocxWriter create_new();
  // Loads a template document; throws std::runtime_error when the file is
  // not a readable Word document. Missing Title / Heading 1 styles are
  // defined when first used.
  static DocxWriter open(const std::string& path);

  // Level 0 is the document title (Title style), levels 1 to 9 the
  // Heading 1 to Heading 9 styles.
  void add_heading(const std::string& text, int level);
  void add_heading(const DocxRuns& runs, int level);
  // One paragraph; line feeds become line breaks and tabs become tabs.
  void add_paragraph(const std::string& text);
  void add_paragraph(const DocxRuns& runs, int indent_twips = 0);

  // A new list in the numbering part: one kind per nesting level (true for
  // numbered, false for bullets), numbers counting from `start`. Returns
  // the numId for add_list_item.
  int new_list(const std::vector<bool>& numbered_by_level, int start = 1);
  void add_list_item(const DocxRuns& runs, int num_id, int level);

  void add_table(const DocxTable& table);
  // A horizontal rule: an empty paragraph with a bottom border.
  void add_rule();
  // An inline PNG picture in a paragraph of its own, `width_in` inches wide
  // (the height keeps the aspect ratio); `description` is its alternative text.
  void add_png(const std::string& png, int width_px, int height_px, double width_in,
               const std::string& description);

  std::string to_bytes();

 private:
  DocxWriter() = default;
  void load();
  std::string style_id(int level);
  pugi::xml_node new_paragraph();
  pugi::xml_node new_body_child(const char* local);
  void add_runs(pugi::xml_node p, const std::string& text);
  void add_formatted(pugi::xml_node p, const DocxRuns& runs, int half_points = 0);
  pugi::xml_node el(pugi::xml_node parent, const char* local);
  void set(pugi::xml_node n, const char* local, const std::string& value);
  pugi::xml_node numbering();
  int text_width_twips();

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
  std::map<int, std::string> style_ids_;  // heading level -> style id
  std::string numbering_part_;
  pugi::xml_document numbering_;
  int next_picture_ = 1;
};

}  // namespace tolvane
