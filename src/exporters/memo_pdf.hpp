#pragma once
// Layout of the memo PDF, kept apart from the PDF library so that the
// placement of every line (wrapping, justification, page breaks) can be
// checked directly. Lengths are millimetres, y measured down from the top
// edge of the page.
#include "json/json.hpp"

#include <array>
#include <string>
#include <vector>

namespace tolvane {

struct MemoText {
  int page = 0;             // 0-based
  double x = 0, y = 0;      // start of the baseline
  bool bold = false;
  double size = 10;         // points
  double word_space = 0;    // extra width of each blank, for justified lines
  std::string text;         // Latin-1 bytes
};

struct MemoRule {
  int page = 0;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct MemoLayout {
  int pages = 1;
  std::vector<MemoText> texts;
  std::vector<MemoRule> rules;
};

// Glyph widths of a font in thousandths of the font size, by Latin-1 byte.
using GlyphWidths = std::array<double, 256>;
const GlyphWidths& helvetica_widths(bool bold);

// UTF-8 to Latin-1 bytes, each code point beyond U+00FF becoming "?".
std::string to_latin1(std::string_view utf8);

MemoLayout layout_memo(const json::object& analysis);

}  // namespace tolvane
