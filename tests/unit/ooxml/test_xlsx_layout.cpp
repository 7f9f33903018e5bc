// Sheet layout in the xlsx writer: fitted column widths, frozen panes, page
// setup, print titles and charts, read back from the package's XML. The
// cells themselves must come out exactly as without a layout.
#include "ooxml/xlsx_writer.hpp"
#include "unit/exporters/ooxml_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

// Writes the workbook to a temporary .xlsx named by process id, unzips it into a map from part
// name to part text, and deletes the file. Tests look parts up with at(), which throws if a part
// is absent.
std::map<std::string, std::string> package_of(XlsxWriter& wb) {
  fs::path path = fs::temp_directory_path() / ("tolvane-layout-" + std::to_string(::getpid()) + ".xlsx");
  {
    // The inner scope closes the stream, so every byte is flushed to disk before unzip opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    out << wb.to_bytes();
  }
  auto parts = readback::unzip(path.string());
  fs::remove(path);
  return parts;
}

// Keeps only element children, by local name and in document order, so a test can compare the
// exact sequence the writer emitted, whatever namespace prefixes it used.
std::vector<std::string> child_names(const pugi::xml_node& root) {
  std::vector<std::string> out;
  for (auto c : root.children())
    if (c.type() == pugi::node_element) out.push_back(readback::local(c.name()));
  return out;
}

// Slices the raw text from "<sheetData" up to, not including, "</sheetData>". Comparing text
// rather than a parse also catches changes in attribute order or escaping. No start tag gives an
// empty string; a self-closed <sheetData/> has no end tag, so the slice then runs to the end of
// the part.
std::string sheet_data_xml(const std::string& sheet_xml) {
  auto start = sheet_xml.find("<sheetData");
  auto end = sheet_xml.find("</sheetData>");
  return start == std::string::npos ? std::string() : sheet_xml.substr(start, end - start);
}

// Maps each <col> element's column number to its width. It fails the calling test when a col spans
// more than one column or lacks customWidth="1", so fitted widths are expected one column per
// element.
std::map<unsigned, double> widths_of(const std::string& sheet_xml) {
  pugi::xml_document doc;
  doc.load_string(sheet_xml.c_str());
  std::map<unsigned, double> out;
  readback::each_child(readback::child(doc.document_element(), "cols"), "col", [&](pugi::xml_node c) {
    EXPECT_EQ(c.attribute("min").as_uint(), c.attribute("max").as_uint());
    EXPECT_STREQ(c.attribute("customWidth").value(), "1");
    out[c.attribute("min").as_uint()] = c.attribute("width").as_double();
  });
  return out;
}

// A style carrying only a number format code and boldness; every other field keeps its default.
CellStyle format(const char* code, bool bold = false) {
  CellStyle s;
  s.number_format = code;
  s.bold = bold;
  return s;
}

// The layout every test applies: fitted widths capped at 60, the given counts of frozen rows and
// columns, landscape, and fit to one page wide.
SheetLayout reading_layout(unsigned rows, unsigned cols) {
  SheetLayout l;
  l.fit_columns_max = 60;
  l.freeze_rows = rows;
  l.freeze_cols = cols;
  l.landscape = true;
  l.fit_to_width = true;
  return l;
}

}  // namespace

// Each case puts a value in row 2 of its own column and checks the fitted width against the length
// n of the text a spreadsheet shows, between n + 1 and 1.5n + 3. For "$1,234,567", n is 10, so the
// width must lie in [11, 18]; for the two-line text only the longer line counts, n = 25, giving
// [26, 40.5]. The first two cases are both 20 characters long, so only weight and case separate
// them.
TEST(XlsxLayout, ColumnsFitTheirLongestShownValueUpToTheCap) {
  struct Case {
    CellValue value;
    CellStyle style;
    std::string shown;  // what a spreadsheet shows, which must fit
  };
  const std::vector<Case> cases = {
      {CellValue::of_text("Gross potential rent"), {}, "Gross potential rent"},
      {CellValue::of_text("NET OPERATING INCOME"), format("General", true), "NET OPERATING INCOME"},
      {CellValue::of_number(1234567.4), format("$#,##0"), "$1,234,567"},
      {CellValue::of_formula("B2-B3", -305668.2), format("$#,##0"), "-$305,668"},
      {CellValue::of_number(0.0551), format("0.00%"), "5.51%"},
      {CellValue::of_formula("B2/B3", 1.8549), format("0.00\"x\""), "1.85x"},
      {CellValue::of_number(0.123456789012345), {}, "0.123456789"},
      {CellValue::of_integer(2026), {}, "2026"},
      {CellValue::of_text("short\na much longer second line"), {}, "a much longer second line"},
  };
  XlsxWriter wb = XlsxWriter::create_new();
  Worksheet& ws = wb.sheet(wb.append_sheet("Fitted"));
  // Row first, then column: case i goes to column i + 1, which is its key in the width map.
  for (unsigned i = 0; i < cases.size(); ++i) ws.set(2, i + 1, cases[i].value, &cases[i].style);
  ws.set(1, 1, CellValue::of_text("A"));  // a short header does not narrow the column
  // With nine cases these are columns 10 and 11.
  const unsigned capped = cases.size() + 1, empty_formula = cases.size() + 2;
  // 200 characters would need a width above 200, so this column must stop at fit_columns_max.
  ws.set(2, capped, CellValue::of_text(std::string(200, 'x')));
  // A formula whose cached value is NaN shows nothing, so its column must get no <col> at all.
  ws.set(2, empty_formula, CellValue::of_formula("IF(1>2,1,\"\")", NAN));  // nothing to show
  ws.set_layout(reading_layout(0, 0));
  auto parts = package_of(wb);
  // The appended sheet is the workbook's second, after the sheet create_new starts with.
  auto widths = widths_of(parts.at("xl/worksheets/sheet2.xml"));
  for (unsigned i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].shown);
    ASSERT_TRUE(widths.count(i + 1));
    const double n = static_cast<double>(cases[i].shown.size());
    EXPECT_GE(widths[i + 1], n + 1);        // the whole value with some room
    EXPECT_LE(widths[i + 1], 1.5 * n + 3);  // and not much more
  }
  EXPECT_DOUBLE_EQ(widths[capped], 60);
  EXPECT_FALSE(widths.count(empty_formula));
  // Bold and capitals take more room than plain lower case of one length.
  EXPECT_GT(widths[2], widths[1]);
}

// Fills the package's sheet and an appended sheet with the same cells, once plain and once with a
// layout, and requires each sheet's <sheetData> text to match byte for byte between the runs. The
// text with & and < shows that escaping does not change either.
TEST(XlsxLayout, CellsAreTheSameWithOrWithoutALayout) {
  auto fill = [](Worksheet& ws) {
    CellStyle money = format("$#,##0"), bold = format("General", true);
    ws.set(1, 1, CellValue::of_text("Year"), &bold);
    ws.set(1, 2, CellValue::of_integer(1), &bold);
    ws.set(2, 1, CellValue::of_text("NOI & more <x>"));
    ws.set(2, 2, CellValue::of_formula("Inputs!$B$2*2", 344221.5), &money);
    ws.set(3, 2, CellValue::of_bool(true));
  };
  // Index 0 holds the package's sheet and index 1 the appended one; one array per run.
  std::string plain_sheets[2], laid_out_sheets[2];
  // Each run builds a fresh workbook, so nothing from the plain run reaches the laid-out one.
  for (bool layout : {false, true}) {
    XlsxWriter wb = XlsxWriter::create_new();
    fill(wb.sheet(0));  // read from the package: edited as XML
    std::size_t added = wb.append_sheet("New");
    fill(wb.sheet(added));  // written straight from the cells
    if (layout) {
      wb.sheet(0).set_layout(reading_layout(1, 1));
      wb.sheet(added).set_layout(reading_layout(1, 1));
    }
    auto parts = package_of(wb);
    (layout ? laid_out_sheets : plain_sheets)[0] = sheet_data_xml(parts.at("xl/worksheets/sheet1.xml"));
    (layout ? laid_out_sheets : plain_sheets)[1] = sheet_data_xml(parts.at("xl/worksheets/sheet2.xml"));
  }
  for (int i = 0; i < 2; ++i) {
    // An empty slice would make the equality pass trivially, so each must hold something.
    EXPECT_FALSE(plain_sheets[i].empty());
    EXPECT_EQ(plain_sheets[i], laid_out_sheets[i]);
  }
}

// Freezes panes on the package's sheet and on an appended one, then checks that both worksheets
// list their children in one fixed order, sheetPr first and pageSetup after pageMargins, and that
// pane and page setup carry the layout's values.
TEST(XlsxLayout, PanesAndPageSetupInTheSchemasOrder) {
  struct Case {
    unsigned rows, cols;
    const char* top_left;
    const char* active;
  };
  // The top-left cell is the first unfrozen one, at column cols + 1 and row rows + 1: with no rows
  // and two columns that is C1. The active pane is bottomLeft for rows only, topRight for columns
  // only and bottomRight for both.
  for (const Case& c : {Case{1, 0, "A2", "bottomLeft"}, Case{1, 1, "B2", "bottomRight"}, Case{0, 2, "C1", "topRight"}}) {
    SCOPED_TRACE(c.top_left);
    XlsxWriter wb = XlsxWriter::create_new();
    wb.sheet(0).set(1, 1, CellValue::of_text("Summary"));
    std::size_t added = wb.append_sheet("Rows");
    wb.sheet(added).set(1, 1, CellValue::of_text("Unit"));
    wb.sheet(0).set_layout(reading_layout(c.rows, c.cols));
    wb.sheet(added).set_layout(reading_layout(c.rows, c.cols));
    auto parts = package_of(wb);
    for (const char* part : {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"}) {
      SCOPED_TRACE(part);
      pugi::xml_document doc;
      ASSERT_TRUE(doc.load_string(parts.at(part).c_str()));
      pugi::xml_node root = doc.document_element();
      EXPECT_EQ(child_names(root), (std::vector<std::string>{"sheetPr", "dimension", "sheetViews", "cols", "sheetData",
                                                             "pageMargins", "pageSetup"}));
      // Fitting to width shows up twice: the fitToPage flag under sheetPr here, and the fitToWidth
      // and fitToHeight counts in pageSetup below.
      EXPECT_STREQ(readback::child(readback::child(root, "sheetPr"), "pageSetUpPr").attribute("fitToPage").value(), "1");
      pugi::xml_node pane = readback::child(readback::child(readback::child(root, "sheetViews"), "sheetView"), "pane");
      EXPECT_STREQ(pane.attribute("state").value(), "frozen");
      EXPECT_STREQ(pane.attribute("topLeftCell").value(), c.top_left);
      EXPECT_STREQ(pane.attribute("activePane").value(), c.active);
      // A zero split may be left out; pugixml's as_uint returns 0 for a missing attribute, so the
      // check holds either way.
      EXPECT_EQ(pane.attribute("ySplit").as_uint(), c.rows);
      EXPECT_EQ(pane.attribute("xSplit").as_uint(), c.cols);
      pugi::xml_node setup = readback::child(root, "pageSetup");
      EXPECT_STREQ(setup.attribute("orientation").value(), "landscape");
      EXPECT_STREQ(setup.attribute("fitToWidth").value(), "1");
      // fitToHeight 0 leaves the page count in height open while the width is held to one page.
      EXPECT_STREQ(setup.attribute("fitToHeight").value(), "0");
    }
  }
}

// Builds a package whose first sheet already fixes column A at width 7 and freezes three rows,
// reopens it, writes a long label and applies a layout freezing one row. The sheet's own width and
// pane must stay, while page setup from the layout is still added.
TEST(XlsxLayout, ASheetsOwnWidthsAndPaneStay) {
  XlsxWriter wb = XlsxWriter::create_new();
  std::string with_own =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><dimension ref="A1"/><sheetViews><sheetView workbookViewId="0"><pane ySplit="3" topLeftCell="A4" activePane="bottomLeft" state="frozen"/></sheetView></sheetViews><cols><col min="1" max="1" width="7" customWidth="1"/></cols><sheetData/></worksheet>)";
  // A template's sheet: what it says about widths and panes is the firm's.
  fs::path path = fs::temp_directory_path() / ("tolvane-layout-tpl-" + std::to_string(::getpid()) + ".xlsx");
  {
    // Starts from a complete new package and swaps in the hand-written sheet, so every other part
    // that opening needs is present.
    auto parts = package_of(wb);
    parts["xl/worksheets/sheet1.xml"] = with_own;
    ZipPackage pkg;
    for (const auto& [name, data] : parts) pkg.put(name, data);
    // The temporary stream is closed at the end of this statement, before open reads the path.
    std::ofstream(path, std::ios::binary) << pkg.to_bytes();
  }
  XlsxWriter tpl = XlsxWriter::open(path.string());
  fs::remove(path);
  tpl.sheet(0).set(1, 1, CellValue::of_text("A much longer label than seven"));
  tpl.sheet(0).set_layout(reading_layout(1, 0));
  auto parts = package_of(tpl);
  const std::string& xml = parts.at("xl/worksheets/sheet1.xml");
  // The 30-character label would be fitted to at least 31, so a width of exactly 7 shows that
  // fitting left this column alone.
  EXPECT_EQ(widths_of(xml), (std::map<unsigned, double>{{1, 7.0}}));
  EXPECT_NE(xml.find("ySplit=\"3\""), std::string::npos);
  // The layout's one-row split must neither replace nor join the sheet's three-row one.
  EXPECT_EQ(xml.find("ySplit=\"1\""), std::string::npos);
  EXPECT_NE(xml.find("orientation=\"landscape\""), std::string::npos);
}

// Sheets are 0 (named Sheet by create_new), 1 and 2. set_print_titles takes rows then columns: two
// rows and one column become $A:$A,$1:$2, columns first, and set_print_columns(0, 2) becomes a
// print area of $A:$B. Each name is tied to its sheet by localSheetId, and definedNames must come
// before calcPr.
TEST(XlsxLayout, PrintTitlesAreSheetLocalNamesBeforeTheCalculationSettings) {
  XlsxWriter wb = XlsxWriter::create_new();
  std::size_t a = wb.append_sheet("Rent Roll"), b = wb.append_sheet("Owner's Pro Forma");
  wb.set_print_titles(a, 1, 0);
  wb.set_print_titles(b, 2, 1);
  wb.set_print_columns(0, 2);
  // The rename follows the titles, yet the reference must say 'Units', so names are built from
  // sheet names as they stand when the package is written.
  wb.rename_sheet(a, "Units");  // names follow the final titles
  wb.recalculate_on_load();
  auto parts = package_of(wb);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(parts.at("xl/workbook.xml").c_str()));
  EXPECT_EQ(child_names(doc.document_element()),
            (std::vector<std::string>{"bookViews", "sheets", "definedNames", "calcPr"}));
  // A sheet name's apostrophe is doubled inside the quotes, as in 'Owner''s Pro Forma'.
  std::map<std::string, std::string> names;
  readback::each_child(readback::child(doc.document_element(), "definedNames"), "definedName", [&](pugi::xml_node n) {
    // Keyed by name plus localSheetId, since more than one sheet holds a Print_Titles.
    names[std::string(n.attribute("name").value()) + " " + n.attribute("localSheetId").value()] = n.text().get();
  });
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {"_xlnm.Print_Area 0", "'Sheet'!$A:$B"},
                       {"_xlnm.Print_Titles 1", "'Units'!$1:$1"},
                       {"_xlnm.Print_Titles 2", "'Owner''s Pro Forma'!$A:$A,'Owner''s Pro Forma'!$1:$2"}}));
}

// Puts two series on one appended sheet and follows the chain of parts: the sheet's <drawing>
// points through its relationships to drawing1.xml, the drawing's relationships to chart1.xml, and
// both are registered in [Content_Types].xml. The last field of a series picks its group: false
// lands in barChart, true in lineChart, as the formula and cache checks below show.
TEST(XlsxLayout, AChartIsADrawingPartWithItsRelationshipsAndCaches) {
  XlsxWriter wb = XlsxWriter::create_new();
  std::size_t pf = wb.append_sheet("Pro Forma");
  Worksheet& ws = wb.sheet(pf);
  ws.set(1, 2, CellValue::of_integer(1));
  ws.set(1, 3, CellValue::of_integer(2));
  ws.set(2, 1, CellValue::of_text("Net operating income"));
  ws.set(2, 2, CellValue::of_formula("1+1", 2));
  ws.set(2, 3, CellValue::of_formula("B2*2", 4));
  Chart chart;
  chart.title = "NOI & cash flow";
  chart.categories_ref = "'Pro Forma'!$B$1:$C$1";
  chart.categories = {"1", "2"};
  chart.number_format = "$#,##0";
  chart.series.push_back({"Net operating income", "'Pro Forma'!$A$2", "'Pro Forma'!$B$2:$C$2", {2, 4}, false});
  // NAN leaves a gap at the first category.
  chart.series.push_back({"Cash flow", "'Pro Forma'!$A$3", "'Pro Forma'!$B$3:$C$3", {NAN, -1.5}, true});
  wb.add_chart(pf, chart);
  EXPECT_THROW(wb.add_chart(pf, chart), std::runtime_error);  // one per sheet
  EXPECT_THROW(wb.add_chart(0, chart), std::runtime_error);   // not on a sheet read from a package
  auto parts = package_of(wb);

  // The drawing is the sheet's last element and its only relationship, rId1.
  EXPECT_NE(parts.at("xl/worksheets/sheet2.xml").find("<drawing r:id=\"rId1\"/></worksheet>"), std::string::npos);
  auto sheet_rels = readback::parse(parts.at("xl/worksheets/_rels/sheet2.xml.rels"));
  pugi::xml_node rel = sheet_rels.document_element().first_child();
  EXPECT_STREQ(rel.attribute("Target").value(), "../drawings/drawing1.xml");
  auto drawing_rels = readback::parse(parts.at("xl/drawings/_rels/drawing1.xml.rels"));
  EXPECT_STREQ(drawing_rels.document_element().first_child().attribute("Target").value(), "../charts/chart1.xml");
  const std::string& types = parts.at("[Content_Types].xml");
  EXPECT_NE(types.find("/xl/drawings/drawing1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.drawing+xml"),
            std::string::npos);
  EXPECT_NE(types.find("/xl/charts/chart1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.drawingml.chart+xml"),
            std::string::npos);

  auto doc = readback::parse(parts.at("xl/charts/chart1.xml"));
  pugi::xml_node plot = doc.select_node("//*[local-name()='plotArea']").node();
  // The bar group precedes the line group, and one catAx and one valAx follow both.
  EXPECT_EQ(child_names(plot), (std::vector<std::string>{"layout", "barChart", "lineChart", "catAx", "valAx"}));
  pugi::xml_node bar_ser = readback::child(readback::child(plot, "barChart"), "ser");
  // Bar series carry invertIfNegative where line series carry marker and a trailing smooth.
  EXPECT_EQ(child_names(bar_ser),
            (std::vector<std::string>{"idx", "order", "tx", "spPr", "invertIfNegative", "cat", "val"}));
  pugi::xml_node line_ser = readback::child(readback::child(plot, "lineChart"), "ser");
  EXPECT_EQ(child_names(line_ser),
            (std::vector<std::string>{"idx", "order", "tx", "spPr", "marker", "cat", "val", "smooth"}));
  EXPECT_STREQ(bar_ser.select_node(".//*[local-name()='val']//*[local-name()='f']").node().text().get(),
               "'Pro Forma'!$B$2:$C$2");
  // The gap is left out of the cache; the count still covers it.
  pugi::xml_node cache = line_ser.select_node(".//*[local-name()='val']//*[local-name()='numCache']").node();
  EXPECT_STREQ(readback::child(cache, "ptCount").attribute("val").value(), "2");
  std::vector<std::pair<std::string, std::string>> points;
  readback::each_child(cache, "pt", [&](pugi::xml_node p) {
    points.emplace_back(p.attribute("idx").value(), readback::child(p, "v").text().get());
  });
  EXPECT_EQ(points, (std::vector<std::pair<std::string, std::string>>{{"1", "-1.5"}}));
  // The & in the title must be escaped in the chart XML.
  EXPECT_NE(parts.at("xl/charts/chart1.xml").find("NOI &amp; cash flow"), std::string::npos);
}
