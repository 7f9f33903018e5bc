#pragma once
// The Markdown that analyses are written in, read into blocks and rendered
// as Word: headings, paragraphs, bold and italic, bulleted and numbered
// lists (real Word lists, nested by indent), pipe tables and rules. Every
// word of the text is kept in order; only the marks go.
#include "ooxml/docx_writer.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::markdown {

enum class BlockKind { Heading, Paragraph, Quote, ListItem, Table, Rule };

struct Block {
  BlockKind kind = BlockKind::Paragraph;
  int level = 0;          // heading: 1 to 6; list item: nesting depth from 0
  bool numbered = false;  // list item: "1." rather than "-", "*" or "+"
  int number = 1;         // list item: the number it was written with
  int list = 0;           // list item: the list it belongs to (from 1)
  DocxRuns runs;          // heading, paragraph, quote, list item
  std::vector<std::vector<DocxRuns>> rows;  // table: the header row first, padded to one width
  std::vector<bool> right_aligned;          // table: per column, from the delimiter row
};

// Emphasis, code spans, escapes, links and <br> of one stretch of text.
// A "**" that is never closed is dropped; a lone "*" or "_" stays as text.
DocxRuns parse_inline(std::string_view text);
std::vector<Block> parse_blocks(std::string_view text);

// The text of runs as a reader sees it.
std::string plain_text(const DocxRuns& runs);

// A sentence to highlight where it stands (its text without marks), with a
// note written after the paragraph or item that holds it.
struct Flag {
  std::string sentence;
  std::string note;
  bool placed = false;  // set when the sentence was found and highlighted
};

struct RenderOptions {
  int heading_offset = 0;     // "#" becomes Heading 1 + offset
  int table_half_points = 0;  // font size in table cells; 0 keeps the document's
  std::vector<Flag>* flags = nullptr;
};

// The runs with bytes [from, from + length) of their text highlighted,
// runs split where the range cuts them.
DocxRuns highlight_range(const DocxRuns& runs, std::size_t from, std::size_t length);

void render_markdown(DocxWriter& doc, std::string_view text, const RenderOptions& options = {});

}  // namespace tolvane::markdown
