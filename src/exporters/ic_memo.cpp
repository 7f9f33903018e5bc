// IC memo (Word) and memo PDF.
#include "exporters/exporter.hpp"
#include "exporters/memo_pdf.hpp"
#include "ooxml/docx_writer.hpp"
#include "text/text.hpp"

#include <hpdf.h>

#include <memory>
#include <stdexcept>

namespace tolvane {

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

fs::path generate_ic_memo(const json::object& analysis, const fs::path& output_dir,
                          const std::optional<fs::path>& template_path) {
  return export_word(analysis, output_dir, template_path);
}

// ---------------------------------------------------------------- PDF

namespace {

constexpr double PAGE_W = 210, PAGE_H = 297;
constexpr double MARGIN = 10, BOTTOM = 20, TEXT_W = 190;
constexpr double CELL_MARGIN = 1;  // inner padding of a cell, left and right
constexpr double PT = 25.4 / 72;   // millimetres per point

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

HpdfDoc::HpdfDoc() {
  doc = HPDF_New(on_hpdf_error, this);
  if (!doc) throw std::runtime_error("Cannot create PDF document");
}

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

struct Cursor {
  MemoLayout* out;
  double y = MARGIN;
  int page = 0;

  void need(double h) {
    if (y + h > PAGE_H - BOTTOM) {
      ++page;
      out->pages = page + 1;
      y = MARGIN;
    }
  }
  // One line of text in a cell of height h, the baseline centred as office
  // PDF writers place it.
  void text_line(const std::string& text, bool bold, double size, double h, double ws = 0) {
    need(h);
    if (!text.empty())
      out->texts.push_back({page, MARGIN + CELL_MARGIN, y + 0.5 * h + 0.3 * size * PT, bold, size, ws, text});
    y += h;
  }
};

// Justified flowing text: wraps at blanks (a word wider than the line is
// cut), honours line feeds and leaves the last line of each paragraph
// left-aligned.
void flow_text(Cursor& cur, const std::string& latin1, double size, double line_h) {
  const GlyphWidths& w = helvetica_widths(false);
  const double wmax = TEXT_W - 2 * CELL_MARGIN;
  std::string s;
  for (char c : latin1)
    if (c != '\r') s += c;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  std::size_t i = 0, j = 0, nb = s.size();
  std::ptrdiff_t sep = -1;
  double l = 0, ls = 0;
  int ns = 0;
  while (i < nb) {
    char c = s[i];
    if (c == '\n') {
      cur.text_line(s.substr(j, i - j), false, size, line_h);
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
    l += w[static_cast<unsigned char>(c)] * size / 1000 * PT;
    if (l > wmax) {
      if (sep == -1) {
        if (i == j) ++i;
        cur.text_line(s.substr(j, i - j), false, size, line_h);
      } else {
        double ws = ns > 1 ? (wmax - ls) / (ns - 1) : 0;
        cur.text_line(s.substr(j, static_cast<std::size_t>(sep) - j), false, size, line_h, ws);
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
  cur.text_line(s.substr(j, i - j), false, size, line_h);
}

}  // namespace

const GlyphWidths& helvetica_widths(bool bold) {
  static const GlyphWidths regular = load_widths(false);
  static const GlyphWidths heavy = load_widths(true);
  return bold ? heavy : regular;
}

std::string to_latin1(std::string_view utf8) {
  std::string out;
  for (char32_t cp : to_u32(utf8)) out += cp <= 0xFF ? static_cast<char>(cp) : '?';
  return out;
}

MemoLayout layout_memo(const json::object& analysis) {
  MemoLayout layout;
  Cursor cur{&layout};
  cur.text_line(to_latin1(property_name_or(analysis, "Deal Summary")), true, 18, 12);
  cur.y += 4;
  for (const auto& kv : sections_of(analysis)) {
    cur.text_line(to_latin1(kv.key()), true, 13, 10);
    layout.rules.push_back({cur.page, MARGIN, cur.y, MARGIN + TEXT_W, cur.y});
    cur.y += 3;
    std::string text = kv.value().is_string() ? std::string(kv.value().get_string()) : py_str(kv.value());
    flow_text(cur, to_latin1(text), 10, 5);
    cur.y += 6;
  }
  return layout;
}

fs::path export_pdf(const json::object& analysis, const fs::path& output_dir) {
  fs::create_directories(output_dir);
  MemoLayout layout = layout_memo(analysis);

  HpdfDoc d;
  HPDF_SetCompressionMode(d.doc, HPDF_COMP_ALL);
  HPDF_Font regular = HPDF_GetFont(d.doc, "Helvetica", "WinAnsiEncoding");
  HPDF_Font bold = HPDF_GetFont(d.doc, "Helvetica-Bold", "WinAnsiEncoding");
  d.check("font loading");
  std::vector<HPDF_Page> pages;
  for (int p = 0; p < layout.pages; ++p) {
    HPDF_Page page = HPDF_AddPage(d.doc);
    HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    pages.push_back(page);
  }
  d.check("page setup");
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
  HPDF_ReadFromStream(d.doc, reinterpret_cast<HPDF_BYTE*>(bytes.data()), &got);
  d.check("saving");
  bytes.resize(got);

  fs::path out = output_dir / (file_stem(property_name_or(analysis, "deal")) + "_memo.pdf");
  write_output(out, bytes);
  return out;
}

}  // namespace tolvane
