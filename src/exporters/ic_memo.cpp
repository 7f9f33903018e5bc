// IC memo (Word) and memo PDF.
#include "exporters/exporter.hpp"
#include "exporters/memo_pdf.hpp"
#include "ooxml/docx_writer.hpp"
#include "text/text.hpp"

#include <hpdf.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace tolvane {

// The template is used only when the path names an existing regular file; otherwise a fresh
// document is made. The title falls back to "Deal Summary" but the file name to "deal". Each
// section becomes a level-1 heading and one paragraph, in the object's order.
fs::path export_word(const json::object& analysis, const fs::path& output_dir,
                     const std::optional<fs::path>& template_path) {
  fs::create_directories(output_dir);
  bool use_template = template_path && fs::is_regular_file(*template_path);
  DocxWriter doc = use_template ? DocxWriter::open(template_path->string()) : DocxWriter::create_new();
  doc.add_heading(property_name_or(analysis, "Deal Summary"), 0);
  for (const auto& kv : sections_of(analysis)) {
    doc.add_heading(std::string(kv.key()), 1);
    doc.add_paragraph(kv.value().is_string() ? std::string(kv.value().get_string()) : py_str(kv.value()));
  }
  fs::path out = output_dir / (file_stem(property_name_or(analysis, "deal")) + "_memo.docx");
  write_output(out, doc.to_bytes());
  return out;
}

// Writes the same "_memo.docx" file as export_word, so either call replaces the other's output.
fs::path generate_ic_memo(const json::object& analysis, const fs::path& output_dir,
                          const std::optional<fs::path>& template_path) {
  return export_word(analysis, output_dir, template_path);
}

// ---------------------------------------------------------------- PDF

namespace {

constexpr double PAGE_W = 210, PAGE_H = 297;
// Millimetres on A4: text starts 10 mm in from the left and top, and a line reaching past 277 mm
// (297 less the 20 mm bottom) moves to the next page.
constexpr double MARGIN = 10, BOTTOM = 20, TEXT_W = 190;
constexpr double CELL_MARGIN = 1;  // inner padding of a cell, left and right
constexpr double PT = 25.4 / 72;   // millimetres per point

// libharu calls report errors through the handler instead of throwing. Callers make a batch of
// calls, then call check with a step name to turn the first recorded error into an exception.
struct HpdfDoc {
  HPDF_Doc doc = nullptr;
  HPDF_STATUS error = HPDF_OK;
  HPDF_STATUS detail = 0;
  HpdfDoc();
  ~HpdfDoc() {
    if (doc) HPDF_Free(doc);
  }
  void check(const char* what) const {
    if (error != HPDF_OK)
      throw std::runtime_error(std::string("PDF writer failed in ") + what + " (error " + std::to_string(error) +
                               ", " + std::to_string(detail) + ")");
  }
};

void on_hpdf_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user) {
  auto* d = static_cast<HpdfDoc*>(user);
  if (d->error == HPDF_OK) {  // keep the first failure; later ones follow from it
    d->error = error_no;
    d->detail = detail_no;
  }
}

// The handler receives this object's address, so the object must stay where it was built for the
// document's lifetime.
HpdfDoc::HpdfDoc() {
  doc = HPDF_New(on_hpdf_error, this);
  if (!doc) throw std::runtime_error("Cannot create PDF document");
}

// Widths of all 256 WinAnsi byte codes in 1/1000 em. A throwaway document suffices because only
// the numbers are kept.
GlyphWidths load_widths(bool bold) {
  HpdfDoc d;
  HPDF_Font font = HPDF_GetFont(d.doc, bold ? "Helvetica-Bold" : "Helvetica", "WinAnsiEncoding");
  d.check("font loading");
  GlyphWidths w{};
  for (int b = 0; b < 256; ++b) {
    HPDF_BYTE ch = static_cast<HPDF_BYTE>(b);
    w[static_cast<std::size_t>(b)] = HPDF_Font_TextWidth(font, &ch, 1).width;
  }
  d.check("font metrics");
  return w;
}

// Windows-1252 bytes 0x80-0x9F; 0 where the code page defines nothing.
constexpr char16_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// One weight of the font in use: the core font's byte widths or the embedded
// font's metrics.
struct Face {
  // When tt is set it decides widths, encoding and coverage; layout_memo sets core always and tt
  // only for a Unicode layout.
  const GlyphWidths* core = nullptr;
  const TrueTypeMetrics* tt = nullptr;

  double units(char32_t c) const {
    if (tt) return tt->width(c);
    // Dereferences cp1252_byte, so core-font text must first pass through printable, which leaves
    // only mappable code points.
    return (*core)[*cp1252_byte(c)];
  }
  double width_mm(std::u32string_view s, double size) const {
    double u = 0;
    for (char32_t c : s) u += units(c);
    // Example: 2500 units at size 10 give 2500 × 10 / 1000 × 0.3528 ≈ 8.8 mm.
    return u * size / 1000 * PT;
  }
  std::string encode(std::u32string_view s) const {
    // Embedded fonts take UTF-8, matching the UTF-8 encoder export_pdf selects for them.
    if (tt) return to_utf8(s);
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) out += static_cast<char>(*cp1252_byte(c));
    return out;
  }
  // The text as the font can print it: one "?" per code point it cannot.
  std::u32string printable(std::string_view utf8) const {
    std::u32string out;
    for (char32_t c : to_u32(utf8)) {
      if (c == '\n' || c == '\r') {
        out += c;
      } else if (c < 0x20 || c == 0x7F) {
        out += U' ';  // a control has no glyph (and a NUL would end the line): a blank keeps its place
      } else if (!tt) {
        out += cp1252_byte(c) ? c : U'?';
      } else {
        out += tt->has_glyph(c) ? c : U'?';
      }
    }
    return out;
  }
};

// Lays lines out top-down in millimetres, recording text runs and rules with their page index into
// the MemoLayout. Nothing is drawn here, so the page count is known before any page is made.
struct Cursor {
  MemoLayout* out;
  double y = MARGIN;
  int page = 0;

  void need(double h) {
    // Example: at y = 270 a 10 mm line would reach 280, past 277, so it starts the next page at y
    // = 10.
    if (y + h > PAGE_H - BOTTOM) {
      ++page;
      out->pages = page + 1;
      y = MARGIN;
    }
  }
  // Cell middle plus 0.3 of the font size: size 10 in a 5 mm cell puts the baseline about 2.5 +
  // 1.06 mm below y.
  double baseline(double size, double h) const { return y + 0.5 * h + 0.3 * size * PT; }
  // One line of text in a cell of height h, the baseline centred as office
  // PDF writers place it.
  void text_line(const std::string& text, bool bold, double size, double h, double ws = 0) {
    need(h);
    // An empty line records no text but still takes its height, so blank lines keep their spacing.
    if (!text.empty()) out->texts.push_back({page, MARGIN + CELL_MARGIN, baseline(size, h), bold, size, ws, text});
    y += h;
  }
  // A justified line in the embedded font, whose two-byte codes take no word
  // spacing from the PDF: each word is placed where the spacing puts it.
  void spread_line(const Face& f, std::u32string_view line, double size, double h, double ws) {
    need(h);
    double x = MARGIN + CELL_MARGIN, base = baseline(size, h);
    std::size_t i = 0;
    while (i < line.size()) {
      std::size_t blank = line.find(U' ', i);
      if (blank == std::u32string_view::npos) blank = line.size();
      if (blank > i) out->texts.push_back({page, x, base, false, size, 0, f.encode(line.substr(i, blank - i))});
      x += f.width_mm(line.substr(i, blank - i), size);
      // Consecutive blanks give empty words that record nothing but still move x by a blank plus
      // ws.
      if (blank < line.size()) x += f.width_mm(U" ", size) + ws;
      i = blank + 1;
    }
    y += h;
  }
};

// Justified flowing text: wraps at blanks (a word wider than the line is
// cut), honours line feeds and leaves the last line of each paragraph
// left-aligned.
void flow_text(Cursor& cur, const Face& f, std::u32string s, double size, double line_h) {
  // 188 mm: the 190 mm text width less the padding on both sides.
  const double wmax = TEXT_W - 2 * CELL_MARGIN;
  std::erase(s, U'\r');
  // Carriage returns are dropped, and one trailing line feed is removed so it does not add an
  // empty last line.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  auto line = [&](std::size_t from, std::size_t to, double ws) {
    std::u32string_view piece = std::u32string_view(s).substr(from, to - from);
    if (f.tt && ws > 0)
      cur.spread_line(f, piece, size, line_h, ws);
    else
      cur.text_line(f.encode(piece), false, size, line_h, ws);
  };
  // i scans and j starts the current line. l is the line's width so far in mm, sep its last blank
  // and ls the width before that blank. ns counts the blanks seen on the line.
  std::size_t i = 0, j = 0, nb = s.size();
  std::ptrdiff_t sep = -1;
  double l = 0, ls = 0;
  int ns = 0;
  while (i < nb) {
    char32_t c = s[i];
    // A line feed ends the line unjustified.
    if (c == '\n') {
      line(j, i, 0);
      ++i;
      sep = -1;
      j = i;
      l = 0;
      ns = 0;
      continue;
    }
    if (c == ' ') {
      sep = static_cast<std::ptrdiff_t>(i);
      ls = l;
      ++ns;
    }
    l += f.units(c) * size / 1000 * PT;
    // The character at i made the line too wide. Without a blank, the line is cut before i; with
    // one, it ends at the blank and scanning resumes after it.
    if (l > wmax) {
      if (sep == -1) {
        // A single character wider than the line is emitted alone so the loop always advances.
        if (i == j) ++i;
        line(j, i, 0);
      } else {
        // Slack goes to the ns - 1 blanks inside the line, the one at sep being the break.
        // Example: ls = 180 and ns = 5 give (188 - 180) / 4 = 2 mm per blank.
        double ws = ns > 1 ? (wmax - ls) / (ns - 1) : 0;
        line(j, static_cast<std::size_t>(sep), ws);
        i = static_cast<std::size_t>(sep) + 1;
      }
      sep = -1;
      j = i;
      l = 0;
      ns = 0;
    } else {
      ++i;
    }
  }
  // The remainder is the paragraph's last line, left-aligned.
  line(j, i, 0);
}

// Big-endian reads, bounds-checked: the font file is read as untrusted.
struct Be {
  std::string_view b;
  // off is checked first so that off + n cannot overflow.
  bool ok(std::size_t off, std::size_t n) const { return off <= b.size() && n <= b.size() - off; }
  std::uint16_t u16(std::size_t off) const {
    if (!ok(off, 2)) throw std::out_of_range("font");
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[off]) << 8) | static_cast<unsigned char>(b[off + 1]));
  }
  std::uint32_t u32(std::size_t off) const { return (std::uint32_t{u16(off)} << 16) | u16(off + 2); }
};

}  // namespace

// Loaded once per weight on first use.
const GlyphWidths& helvetica_widths(bool bold) {
  static const GlyphWidths regular = load_widths(false);
  static const GlyphWidths heavy = load_widths(true);
  return bold ? heavy : regular;
}

std::optional<unsigned char> cp1252_byte(char32_t cp) {
  // Code points 0x00-0x7F and 0xA0-0xFF are their own byte (U+00E9 gives 0xE9); 0x80-0x9F only
  // through the table, whose zero entries are skipped.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<unsigned char>(cp);
  for (int i = 0; i < 32; ++i)
    if (CP1252_HIGH[i] != 0 && CP1252_HIGH[i] == cp) return static_cast<unsigned char>(0x80 + i);
  return std::nullopt;
}

std::string to_cp1252(std::string_view utf8) {
  std::string out;
  for (char32_t cp : to_u32(utf8)) {
    auto b = cp1252_byte(cp);
    out += b ? static_cast<char>(*b) : '?';
  }
  return out;
}

std::optional<TrueTypeMetrics> TrueTypeMetrics::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse(bytes);
}

// Reads units per em, advance widths and the BMP character map. Any read past the buffer throws
// out_of_range inside Be and ends as nullopt.
std::optional<TrueTypeMetrics> TrueTypeMetrics::parse(std::string_view bytes) {
  try {
    Be f{bytes};
    std::uint32_t version = f.u32(0);
    if (version != 0x00010000 && version != 0x74727565) return std::nullopt;  // TrueType outlines only
    std::size_t head = 0, hhea = 0, hmtx = 0, cmap = 0;
    // The table count is at byte 4 and the records start at byte 12, each 16 bytes: tag, checksum,
    // offset, length. An offset of 0 counts as missing.
    for (std::uint16_t t = 0, n = f.u16(4); t < n; ++t) {
      std::size_t rec = 12 + 16 * std::size_t{t};
      std::string_view tag = f.ok(rec, 4) ? bytes.substr(rec, 4) : std::string_view{};
      std::size_t off = f.u32(rec + 8);
      if (tag == "head") head = off;
      else if (tag == "hhea") hhea = off;
      else if (tag == "hmtx") hmtx = off;
      else if (tag == "cmap") cmap = off;
    }
    if (!head || !hhea || !hmtx || !cmap) return std::nullopt;
    TrueTypeMetrics m;
    std::uint16_t per_em = f.u16(head + 18);
    if (per_em == 0) return std::nullopt;
    // unitsPerEm, 18 bytes into head. scale_ maps to 1000-unit em: 2048 per em gives about 0.488.
    m.scale_ = 1000.0 / per_em;
    std::uint16_t metrics = f.u16(hhea + 34);
    if (metrics == 0) return std::nullopt;
    // numberOfHMetrics sits at hhea + 34; each hmtx record is 4 bytes, the advance first.
    for (std::uint16_t g = 0; g < metrics; ++g) m.advances_.push_back(f.u16(hmtx + 4 * std::size_t{g}));

    // The Unicode BMP subtable (Windows platform, format 4): the PDF writer
    // addresses glyphs by 16-bit code, so code points beyond it have none.
    std::size_t sub = 0;
    for (std::uint16_t t = 0, n = f.u16(cmap + 2); t < n; ++t) {
      std::size_t rec = cmap + 4 + 8 * std::size_t{t};
      std::uint16_t platform = f.u16(rec), encoding = f.u16(rec + 2);
      std::size_t off = cmap + f.u32(rec + 4);
      if (f.u16(off) != 4) continue;
      // Only format-4 subtables count; Windows Unicode BMP (3, 1) always wins, while platform 0 is
      // taken only when none is chosen yet.
      if ((platform == 3 && encoding == 1) || (platform == 0 && !sub)) sub = off;
    }
    if (!sub) return std::nullopt;
    std::size_t segs = f.u16(sub + 6) / 2;
    // End codes start at +14, and a two-byte pad precedes the start codes; deltas and range
    // offsets follow, 2 bytes per segment each.
    std::size_t ends = sub + 14, starts = ends + 2 * segs + 2, deltas = starts + 2 * segs, ranges = deltas + 2 * segs;
    for (std::size_t i = 0; i < segs; ++i) {
      std::uint32_t end = f.u16(ends + 2 * i), start = f.u16(starts + 2 * i);
      std::uint16_t delta = f.u16(deltas + 2 * i), range = f.u16(ranges + 2 * i);
      for (std::uint32_t c = start; c <= end && c != 0xFFFF; ++c) {
        std::uint16_t g;
        if (range == 0) {
          // Deltas add modulo 65536: code 0x41 with delta 0xFFE3 gives glyph 0x24.
          g = static_cast<std::uint16_t>(c + delta);
        } else {
          // A range offset counts bytes from its own slot, plus two per code past start; a slot
          // outside the file ends the segment.
          std::size_t at = ranges + 2 * i + range + 2 * (c - start);
          if (!f.ok(at, 2)) break;
          g = f.u16(at);
          if (g != 0) g = static_cast<std::uint16_t>(g + delta);
        }
        // Glyph 0 is never stored, so glyph() returning 0 means no glyph.
        if (g != 0) m.cmap_.emplace_back(static_cast<char32_t>(c), g);
      }
    }
    std::sort(m.cmap_.begin(), m.cmap_.end());
    return m;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

std::uint16_t TrueTypeMetrics::glyph(char32_t cp) const {
  auto it = std::lower_bound(cmap_.begin(), cmap_.end(), std::pair<char32_t, std::uint16_t>{cp, 0});
  return it != cmap_.end() && it->first == cp ? it->second : 0;
}

double TrueTypeMetrics::width(char32_t cp) const {
  std::uint16_t g = glyph(cp);
  // Glyphs past numberOfHMetrics share the last advance, as hmtx defines; advances_ is never empty
  // because parse refuses a zero count.
  std::uint16_t adv = g < advances_.size() ? advances_[g] : advances_.back();
  return adv * scale_;
}

// Checks exactly the texts layout_memo prints, with the same title fallback.
bool memo_needs_unicode(const json::object& analysis) {
  auto beyond = [](std::string_view s) {
    for (char32_t c : to_u32(s))
      if (!cp1252_byte(c)) return true;
    return false;
  };
  if (beyond(property_name_or(analysis, "Deal Summary"))) return true;
  for (const auto& kv : sections_of(analysis)) {
    if (beyond(kv.key())) return true;
    if (beyond(kv.value().is_string() ? std::string(kv.value().get_string()) : py_str(kv.value()))) return true;
  }
  return false;
}

std::string memo_font_dir() {
  const char* dir = std::getenv("TOLVANE_FONT_DIR");
  return dir && *dir ? dir : "/usr/share/fonts/truetype/dejavu";
}

MemoLayout layout_memo(const json::object& analysis, const MemoFonts& fonts) {
  MemoLayout layout;
  // Both weights must be present; otherwise both faces use Helvetica, so measuring and drawing
  // agree.
  layout.unicode = fonts.regular && fonts.bold;
  Face regular{&helvetica_widths(false), layout.unicode ? fonts.regular : nullptr};
  Face bold{&helvetica_widths(true), layout.unicode ? fonts.bold : nullptr};
  Cursor cur{&layout};
  // The title is 18 pt in a 12 mm cell. Each section then gets a 13 pt bold heading, a rule under
  // it that takes no height, and its 10 pt text on 5 mm lines.
  cur.text_line(bold.encode(bold.printable(property_name_or(analysis, "Deal Summary"))), true, 18, 12);
  cur.y += 4;
  for (const auto& kv : sections_of(analysis)) {
    cur.text_line(bold.encode(bold.printable(kv.key())), true, 13, 10);
    layout.rules.push_back({cur.page, MARGIN, cur.y, MARGIN + TEXT_W, cur.y});
    cur.y += 3;
    std::string text = kv.value().is_string() ? std::string(kv.value().get_string()) : py_str(kv.value());
    flow_text(cur, regular, regular.printable(text), 10, 5);
    cur.y += 6;
  }
  return layout;
}

// Measures first, then replays the layout with libharu: it creates exactly layout.pages A4 pages,
// strokes the rules, then draws each text run.
fs::path export_pdf(const json::object& analysis, const fs::path& output_dir) {
  fs::create_directories(output_dir);
  std::optional<TrueTypeMetrics> tt_regular, tt_bold;
  std::string regular_path = (fs::path(memo_font_dir()) / "DejaVuSans.ttf").string();
  std::string bold_path = (fs::path(memo_font_dir()) / "DejaVuSans-Bold.ttf").string();
  if (memo_needs_unicode(analysis)) {
    tt_regular = TrueTypeMetrics::load(regular_path);
    tt_bold = TrueTypeMetrics::load(bold_path);
    if (!tt_regular || !tt_bold) {
      // Names the regular font's path unless only the bold one failed.
      std::string line = "memo PDF: no Unicode font at " + (tt_regular ? bold_path : regular_path) +
                         "; characters beyond Windows-1252 print as ?\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  MemoLayout layout = layout_memo(analysis, {tt_regular ? &*tt_regular : nullptr, tt_bold ? &*tt_bold : nullptr});

  HpdfDoc d;
  HPDF_SetCompressionMode(d.doc, HPDF_COMP_ALL);
  HPDF_Font regular, bold;
  if (layout.unicode) {
    // UTF-8 must be enabled before HPDF_GetFont can use it; HPDF_TRUE embeds the fonts in the
    // file.
    HPDF_UseUTFEncodings(d.doc);
    const char* regular_name = HPDF_LoadTTFontFromFile(d.doc, regular_path.c_str(), HPDF_TRUE);
    const char* bold_name = HPDF_LoadTTFontFromFile(d.doc, bold_path.c_str(), HPDF_TRUE);
    d.check("font loading");
    regular = HPDF_GetFont(d.doc, regular_name, "UTF-8");
    bold = HPDF_GetFont(d.doc, bold_name, "UTF-8");
  } else {
    regular = HPDF_GetFont(d.doc, "Helvetica", "WinAnsiEncoding");
    bold = HPDF_GetFont(d.doc, "Helvetica-Bold", "WinAnsiEncoding");
  }
  d.check("font loading");
  std::vector<HPDF_Page> pages;
  for (int p = 0; p < layout.pages; ++p) {
    HPDF_Page page = HPDF_AddPage(d.doc);
    HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    pages.push_back(page);
  }
  d.check("page setup");
  // Layout positions are millimetres from the top, while PDF positions are points from the bottom:
  // y = 10 mm becomes 287 / 0.3528 ≈ 813.5 pt.
  auto to_pt = [](double mm) { return static_cast<HPDF_REAL>(mm / PT); };
  for (const MemoRule& r : layout.rules) {
    HPDF_Page page = pages.at(static_cast<std::size_t>(r.page));
    HPDF_Page_SetRGBStroke(page, 59.0f / 255, 130.0f / 255, 246.0f / 255);
    HPDF_Page_SetLineWidth(page, to_pt(0.2));
    HPDF_Page_MoveTo(page, to_pt(r.x1), to_pt(PAGE_H - r.y1));
    HPDF_Page_LineTo(page, to_pt(r.x2), to_pt(PAGE_H - r.y2));
    HPDF_Page_Stroke(page);
  }
  for (const MemoText& t : layout.texts) {
    HPDF_Page page = pages.at(static_cast<std::size_t>(t.page));
    HPDF_Page_BeginText(page);
    HPDF_Page_SetFontAndSize(page, t.bold ? bold : regular, static_cast<HPDF_REAL>(t.size));
    // Set on every run so one justified line's spacing does not carry into the next.
    HPDF_Page_SetWordSpace(page, to_pt(t.word_space));
    HPDF_Page_TextOut(page, to_pt(t.x), to_pt(PAGE_H - t.y), t.text.c_str());
    HPDF_Page_EndText(page);
  }
  d.check("drawing");
  (void)PAGE_W;
  HPDF_SaveToStream(d.doc);
  d.check("saving");
  HPDF_UINT32 size = HPDF_GetStreamSize(d.doc);
  std::string bytes(size, '\0');
  HPDF_UINT32 got = size;
  // got returns the bytes actually read, and the buffer is trimmed to it.
  HPDF_ReadFromStream(d.doc, reinterpret_cast<HPDF_BYTE*>(bytes.data()), &got);
  d.check("saving");
  bytes.resize(got);

  fs::path out = output_dir / (file_stem(property_name_or(analysis, "deal")) + "_memo.pdf");
  write_output(out, bytes);
  return out;
}

}  // namespace tolvane
