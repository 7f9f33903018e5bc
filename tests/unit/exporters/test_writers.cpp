// The xlsx and docx writers, read back with an independent reader.
#include "ooxml/docx_writer.hpp"
#include "ooxml/xlsx_writer.hpp"
#include "unit/exporters/ooxml_read.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <cmath>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

// All tests share one per-process folder, which is never removed. Each test uses its own file
// name, so reruns overwrite.
fs::path scratch(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("tolvane-writers-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir / name;
}

void save(const std::string& bytes, const fs::path& p) {
  std::ofstream(p, std::ios::binary) << bytes;
}

const std::string FIX = std::string(TOLVANE_FIXTURES) + "/exporters/";

}  // namespace

TEST(XlsxWriter, TypedCellsRoundTrip) {
  XlsxWriter wb = XlsxWriter::create_new();
  Worksheet& ws = wb.sheet(0);
  struct Case {
    const char* ref;
    unsigned row, col;
    CellValue value;
    const char* type;
    std::optional<std::string> read;
  };
  std::vector<Case> cases = {
      {"A1", 1, 1, CellValue::of_number(950.5), "n", "950.5"},
      {"B1", 1, 2, CellValue::of_integer(-12), "n", "-12"},
      {"C1", 1, 3, CellValue::of_text("=SUM(A1:B1)"), "inlineStr", "=SUM(A1:B1)"},
      {"D1", 1, 4, CellValue::of_bool(true), "b", "1"},
      {"E1", 1, 5, CellValue::of_bool(false), "b", "0"},
      {"F1", 1, 6, CellValue::empty(), "n", std::nullopt},
      {"G1", 1, 7, CellValue::of_text(""), "n", std::nullopt},
      {"AA3", 3, 27, CellValue::of_text("line\r\nnext _x0041_ \x01"), "inlineStr", "line\r\nnext _x0041_ \x01"},
      {"B2", 2, 2, CellValue::of_text("  padded  "), "inlineStr", "  padded  "},
  };
  for (auto& c : cases) ws.set(c.row, c.col, c.value);
  fs::path p = scratch("typed.xlsx");
  save(wb.to_bytes(), p);
  auto back = readback::read_xlsx(p.string());
  const auto& sheet = back.sheet("Sheet");
  for (auto& c : cases) {
    SCOPED_TRACE(c.ref);
    ASSERT_TRUE(sheet.cells.count(c.ref));
    const auto& cell = sheet.cells.at(c.ref);
    EXPECT_EQ(cell.type, c.type);
    EXPECT_EQ(cell.value, c.read);
  }
  // Formulas are never written: text beginning with "=" stays text.
  auto z = readback::unzip(p.string());
  EXPECT_EQ(z.at("xl/worksheets/sheet1.xml").find("<f>"), std::string::npos);
}

// Six-digit colours read back with an "FF" alpha prefix. A style without a font size keeps the
// workbook's 11.
TEST(XlsxWriter, StylesFontsFillsAndNumberFormat) {
  XlsxWriter wb = XlsxWriter::create_new();
  Worksheet& ws = wb.sheet(0);
  CellStyle title;
  title.bold = true;
  title.font_size = 14;
  CellStyle header;
  header.bold = true;
  header.font_color = "FFFFFF";
  header.fill_color = "4472C4";
  CellStyle money;
  money.number_format = "$#,##0";
  ws.set(1, 1, CellValue::of_text("T"), &title);
  ws.set(2, 1, CellValue::of_text("H"), &header);
  ws.set(3, 1, CellValue::of_number(950), &money);
  ws.set(4, 1, CellValue::of_number(960), &money);
  ws.set(5, 1, CellValue::empty(), &money);
  // A style applied over an existing one keeps the other fields.
  ws.set(6, 1, CellValue::of_number(1), &money);
  ws.set_style(6, 1, title);

  fs::path p = scratch("styles.xlsx");
  save(wb.to_bytes(), p);
  auto back = readback::read_xlsx(p.string());
  const auto& s = back.sheet("Sheet");
  auto cell = [&](const char* r) { return s.cells.at(r); };

  EXPECT_TRUE(back.font(cell("A1")).bold);
  EXPECT_EQ(back.font(cell("A1")).size, "14");
  EXPECT_EQ(back.fill(cell("A1")), "");
  EXPECT_TRUE(back.font(cell("A2")).bold);
  EXPECT_EQ(back.font(cell("A2")).color, "FFFFFFFF");
  EXPECT_EQ(back.font(cell("A2")).size, "11");  // the workbook default
  EXPECT_EQ(back.fill(cell("A2")), "FF4472C4");
  EXPECT_EQ(back.numfmt(cell("A3")), "$#,##0");
  EXPECT_FALSE(back.font(cell("A3")).bold);
  // Identical styles share one style index instead of each adding a new one.
  EXPECT_EQ(cell("A3").style, cell("A4").style);  // one format, shared
  EXPECT_EQ(back.numfmt(cell("A5")), "$#,##0");
  EXPECT_FALSE(cell("A5").value.has_value());
  EXPECT_EQ(back.numfmt(cell("A6")), "$#,##0");
  EXPECT_TRUE(back.font(cell("A6")).bold);
}

TEST(XlsxWriter, SheetsRenamedAndAppendedInOrder) {
  XlsxWriter wb = XlsxWriter::create_new();
  wb.rename_sheet(0, "Summary");
  std::size_t a = wb.append_sheet("Rent Roll");
  // A duplicate title gets the suffix "1" rather than an error, and the new index points at the
  // renamed sheet.
  std::size_t b = wb.append_sheet("Rent Roll");  // titles stay unique
  wb.sheet(a).set(1, 1, CellValue::of_text("a"));
  wb.sheet(b).set(1, 1, CellValue::of_text("b"));
  fs::path p = scratch("sheets.xlsx");
  save(wb.to_bytes(), p);
  auto back = readback::read_xlsx(p.string());
  EXPECT_EQ(back.titles(), (std::vector<std::string>{"Summary", "Rent Roll", "Rent Roll1"}));
  EXPECT_EQ(back.sheet("Rent Roll1").cells.at("A1").value, "b");
}

TEST(XlsxWriter, TemplateKeepsSheetsCellsAndStyles) {
  auto before = readback::read_xlsx(FIX + "poi-InlineStrings.xlsx");
  XlsxWriter wb = XlsxWriter::open(FIX + "poi-InlineStrings.xlsx");
  ASSERT_EQ(wb.sheet_count(), 3u);
  std::size_t active = wb.active_index();
  EXPECT_EQ(active, 0u);
  wb.rename_sheet(active, "Summary");
  CellStyle bold;
  bold.bold = true;
  bold.font_size = 14;
  wb.sheet(active).set(1, 1, CellValue::of_text("Oak Park"), &bold);
  // Writing below the template's last row must add rows without disturbing those already there.
  wb.sheet(active).set(9, 2, CellValue::of_number(7));  // below the template's rows
  wb.append_sheet("Analysis");
  fs::path p = scratch("template.xlsx");
  save(wb.to_bytes(), p);

  auto back = readback::read_xlsx(p.string());
  EXPECT_EQ(back.titles(), (std::vector<std::string>{"Summary", "Sheet2", "Sheet3", "Analysis"}));
  const auto& s = back.sheet("Summary");
  EXPECT_EQ(s.cells.at("A1").value, "Oak Park");
  EXPECT_TRUE(back.font(s.cells.at("A1")).bold);
  EXPECT_EQ(s.cells.at("B9").value, "7");
  // Every other template cell is as it was, its style included.
  const auto& old = before.sheet("Sheet1");
  for (const auto& [ref, cell] : old.cells) {
    if (ref == "A1") continue;
    SCOPED_TRACE(ref);
    ASSERT_TRUE(s.cells.count(ref));
    EXPECT_EQ(s.cells.at(ref).value, cell.value);
    EXPECT_EQ(s.cells.at(ref).style, cell.style);
  }
  // The template's own fonts, fills and formats are still there, first.
  ASSERT_GE(back.fonts.size(), before.fonts.size());
  for (std::size_t i = 0; i < before.fonts.size(); ++i) EXPECT_EQ(back.fonts[i].size, before.fonts[i].size);
  // Exactly one style record is added, for the bold 14-point A1. B9 adds none because it has no
  // style.
  EXPECT_EQ(back.xfs.size(), before.xfs.size() + 1);
  for (const auto& [id, code] : before.numfmts) EXPECT_EQ(back.numfmts.at(id), code);
}

TEST(XlsxWriter, FormulaCellsCarryTheirComputedValue) {
  // New workbooks write cells straight out; template sheets go through the
  // DOM. Both must store the formula, its cached value and the style.
  for (bool from_template : {false, true}) {
    SCOPED_TRACE(from_template ? "template" : "new");
    XlsxWriter wb = from_template ? XlsxWriter::open(FIX + "poi-InlineStrings.xlsx") : XlsxWriter::create_new();
    Worksheet& ws = wb.sheet(from_template ? wb.active_index() : 0);
    CellStyle money;
    money.number_format = "$#,##0";
    ws.set(20, 1, CellValue::of_number(2));
    ws.set(20, 2, CellValue::of_formula("A20*3&\"<x>\"", 6), &money);
    // A NaN cached value means the formula is written without a <v> element.
    ws.set(20, 3, CellValue::of_formula("IFERROR(1/0,\"\")", std::nan("")));  // no cached value
    wb.recalculate_on_load();
    fs::path p = scratch(from_template ? "formula-template.xlsx" : "formula-new.xlsx");
    save(wb.to_bytes(), p);

    auto z = readback::unzip(p.string());
    auto back = readback::read_xlsx(p.string());
    std::string part;
    for (const auto& [name, data] : z)
      if (name.rfind("xl/worksheets/", 0) == 0 && data.find("A20*3") != std::string::npos) part = name;
    ASSERT_FALSE(part.empty());
    pugi::xml_document doc = readback::parse(z.at(part));
    std::map<std::string, pugi::xml_node> cells;
    for (auto row : doc.select_nodes("//*[local-name()='c']")) cells[readback::attr(row.node(), "r")] = row.node();
    ASSERT_TRUE(cells.count("B20") && cells.count("C20"));
    // Quotes and "<x>" in the formula must be escaped in the XML and read back identical.
    EXPECT_EQ(std::string(readback::child(cells["B20"], "f").text().get()), "A20*3&\"<x>\"");
    EXPECT_EQ(std::string(readback::child(cells["B20"], "v").text().get()), "6");
    // A numeric cached result is written with no t attribute.
    EXPECT_EQ(readback::attr(cells["B20"], "t"), "");  // a numeric result
    EXPECT_EQ(std::string(readback::child(cells["C20"], "f").text().get()), "IFERROR(1/0,\"\")");
    EXPECT_FALSE(readback::child(cells["C20"], "v"));
    std::string sheet_title = from_template ? "Sheet1" : "Sheet";
    EXPECT_EQ(back.numfmt(back.sheet(sheet_title).cells.at("B20")), "$#,##0");
    // The workbook asks to be recalculated when opened.
    pugi::xml_document book = readback::parse(z.at("xl/workbook.xml"));
    auto calc = book.select_node("//*[local-name()='calcPr']").node();
    ASSERT_TRUE(calc);
    EXPECT_EQ(readback::attr(calc, "fullCalcOnLoad"), "1");
    // fullCalcOnLoad is set on a single calcPr element, never a second one.
    EXPECT_EQ(book.select_nodes("//*[local-name()='calcPr']").size(), 1u);
  }
}

TEST(XlsxWriter, UnreadableTemplateFails) {
  fs::path p = scratch("not-a-workbook.xlsx");
  save("plain text", p);
  EXPECT_THROW(XlsxWriter::open(p.string()), std::runtime_error);
  // Both a file that is not a zip and a zip that holds no workbook throw std::runtime_error.
  EXPECT_THROW(XlsxWriter::open(FIX + "python-docx-default.docx"), std::runtime_error);
}

TEST(DocxWriter, NewDocumentTitleHeadingsAndBreaks) {
  DocxWriter doc = DocxWriter::create_new();
  doc.add_heading("Oak Park", 0);
  doc.add_heading("Red Flags", 1);
  doc.add_paragraph("1. **Rent** roll\n- bullet\tcol\r\nlast\x01");
  doc.add_paragraph("");
  fs::path p = scratch("new.docx");
  save(doc.to_bytes(), p);
  auto back = readback::read_docx(p.string());
  ASSERT_EQ(back.paragraphs.size(), 4u);
  // Heading level 0 maps to the Title style and level 1 to "heading 1", with names looked up
  // through the style table.
  EXPECT_EQ(back.style_names.at(back.paragraphs[0].style), "Title");
  EXPECT_EQ(back.paragraphs[0].text, "Oak Park");
  EXPECT_EQ(back.style_names.at(back.paragraphs[1].style), "heading 1");
  EXPECT_EQ(back.paragraphs[1].text, "Red Flags");
  EXPECT_EQ(back.paragraphs[2].style, "");
  // Newlines and tabs come back as they were, "\r\n" reads back as "\n", and the control byte is
  // dropped. The "**" markers are not treated as formatting.
  EXPECT_EQ(back.paragraphs[2].text, "1. **Rent** roll\n- bullet\tcol\nlast");
  // An empty string still adds a paragraph.
  EXPECT_EQ(back.paragraphs[3].text, "");
}

TEST(DocxWriter, TemplatesKeepContentAndGainMissingStyles) {
  for (const char* file : {"python-docx-default.docx", "python-docx-blk-paras-and-tables.docx"}) {
    SCOPED_TRACE(file);
    auto before = readback::read_docx(FIX + file);
    DocxWriter doc = DocxWriter::open(FIX + file);
    doc.add_heading("Memo", 0);
    doc.add_heading("Income", 1);
    doc.add_paragraph("text");
    fs::path p = scratch(std::string("tpl-") + file);
    save(doc.to_bytes(), p);
    auto back = readback::read_docx(p.string());
    // The new paragraphs are appended after all of the template's paragraphs, whose texts are
    // unchanged.
    ASSERT_EQ(back.paragraphs.size(), before.paragraphs.size() + 3);
    for (std::size_t i = 0; i < before.paragraphs.size(); ++i)
      EXPECT_EQ(back.paragraphs[i].text, before.paragraphs[i].text);
    const auto* tail = &back.paragraphs[before.paragraphs.size()];
    // Title and "heading 1" resolve whether or not the template defined them.
    EXPECT_EQ(back.style_names.at(tail[0].style), "Title");
    EXPECT_EQ(back.style_names.at(tail[1].style), "heading 1");
    EXPECT_EQ(tail[2].text, "text");
    // Every style the template defined is still defined.
    for (const auto& [id, name] : before.style_names) EXPECT_EQ(back.style_names.at(id), name);
    // The section properties stay the body's last element.
    auto z = readback::unzip(p.string());
    const std::string& xml = z.at("word/document.xml");
    // The new paragraphs go in before sectPr, so the last plain "<w:p>" tag comes before the last
    // "<w:sectPr".
    EXPECT_GT(xml.rfind("<w:sectPr"), xml.rfind("<w:p>"));
  }
}
