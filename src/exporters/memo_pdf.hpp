#pragma once
// Layout of the memo PDF, kept apart from the PDF library so that the
// placement of every line (wrapping, justification, page breaks) can be
// checked directly. Lengths are millimetres, y measured down from the top
// edge of the page.
//
// Fonts: text that Windows-1252 holds is set in the core Helvetica fonts (not
// embedded). When the title, a section title or a section text holds a
// character beyond Windows-1252, the whole memo is set in an embedded Unicode
// TrueType font instead (DejaVu Sans and DejaVu Sans Bold), and only what that
// font has no glyph for prints as "?", one per code point.
#include "json/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

struct MemoText {
  int page = 0;             // 0-based
  double x = 0, y = 0;      // start of the baseline
  bool bold = false;
  double size = 10;         // points
  double word_space = 0;    // extra width of each blank, for justified lines (core fonts)
  std::string text;         // Windows-1252 bytes with the core fonts, UTF-8 with the embedded font
};

struct MemoRule {
  int page = 0;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct MemoLayout {
  bool unicode = false;     // set in the embedded font
  int pages = 1;
  std::vector<MemoText> texts;
  std::vector<MemoRule> rules;
};

// Glyph widths of a core font in thousandths of the font size, by
// Windows-1252 byte.
using GlyphWidths = std::array<double, 256>;
const GlyphWidths& helvetica_widths(bool bold);

// The Windows-1252 byte of a code point, or nothing when the code page does
// not hold it. C0 controls map to themselves; C1 controls are not held.
std::optional<unsigned char> cp1252_byte(char32_t cp);
// UTF-8 to Windows-1252 bytes, each code point the code page lacks becoming "?".
std::string to_cp1252(std::string_view utf8);

// What the memo needs of a TrueType font: which code points it has a glyph
// for and their advance widths, read from the font file's cmap and hmtx.
class TrueTypeMetrics {
 public:
  // Nothing when the file is missing or is no TrueType font we can read.
  static std::optional<TrueTypeMetrics> load(const std::string& path);
  static std::optional<TrueTypeMetrics> parse(std::string_view bytes);
  bool has_glyph(char32_t cp) const { return glyph(cp) != 0; }
  // Advance width in thousandths of the font size; the missing-glyph width
  // for a code point without a glyph.
  double width(char32_t cp) const;

 private:
  std::uint16_t glyph(char32_t cp) const;
  std::vector<std::pair<char32_t, std::uint16_t>> cmap_;  // sorted by code point
  std::vector<std::uint16_t> advances_;                  // by glyph id
  double scale_ = 1;                                     // 1000 / unitsPerEm
};

// The embedded fonts, regular and bold; both or neither.
struct MemoFonts {
  const TrueTypeMetrics* regular = nullptr;
  const TrueTypeMetrics* bold = nullptr;
};

// The title, a section title or a section text holds a character beyond
// Windows-1252.
bool memo_needs_unicode(const json::object& analysis);

// With `fonts` given the memo is set in them; otherwise in the core fonts.
MemoLayout layout_memo(const json::object& analysis, const MemoFonts& fonts = {});

// Where the memo's Unicode fonts are looked for: TOLVANE_FONT_DIR, else
// Debian's DejaVu folder.
std::string memo_font_dir();

}  // namespace tolvane
