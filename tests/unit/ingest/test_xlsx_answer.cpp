// The workbook answer written straight from the sheet XML, and the record
// read by the sheet scanner as the part is inflated, must be what the
// generic XML event reader makes, or fail the same way, whatever the sheet's
// layout: the scanner declines what it does not read, and the event reader
// takes over.
#include "ingest/errors.hpp"
#include "ingest/raw_extract.hpp"
#include "unit/ooxml/zip_builder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <typeinfo>

using namespace tolvane;

namespace {

// Relationships namespace: it is the prefix of every relationship Type below, built by appending a
// suffix such as /worksheet, and it is bound to r: so the sheet's r:id attribute resolves.
const char* REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// SpreadsheetML main namespace: the default namespace of the workbook, worksheet, shared strings
// and styles parts, and the namespace the prefixed-names case binds to x: instead.
const char* MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// A one-sheet workbook around the whole worksheet XML given.
std::string workbook(const testutil::TempFile& f, const std::string& sheet_xml, const std::string& shared = "",
                     const std::string& num_fmts = "", const std::string& xfs = R"(<xf numFmtId="0"/>)") {
  // The parts are written to the zip in the order they are pushed here.
  testutil::Members m;
  // Package relationships: the officeDocument type points the reader at xl/workbook.xml, where the
  // chain to the sheet starts.
  m.push_back({"_rels/.rels", std::string(R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)") +
                                  R"(<Relationship Id="r1" Type=")" + REL_NS +
                                  R"(/officeDocument" Target="xl/workbook.xml"/></Relationships>)"});
  // One sheet whose name holds an escaped ampersand, so both readers must unescape it the same
  // way; its r:id of rId1 must match the Id in the workbook relationships below.
  m.push_back({"xl/workbook.xml", std::string("<workbook xmlns=\"") + MAIN_NS + "\" xmlns:r=\"" + REL_NS +
                                      R"("><sheets><sheet name="S &amp; 1" sheetId="1" r:id="rId1"/></sheets></workbook>)"});
  // Targets are relative to xl/, so worksheets/sheet1.xml names the part pushed next; rS and rT
  // tie in the shared strings and styles parts.
  m.push_back({"xl/_rels/workbook.xml.rels",
               std::string(R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)") +
                   R"(<Relationship Id="rId1" Type=")" + REL_NS + R"(/worksheet" Target="worksheets/sheet1.xml"/>)" +
                   R"(<Relationship Id="rS" Type=")" + REL_NS + R"(/sharedStrings" Target="sharedStrings.xml"/>)" +
                   R"(<Relationship Id="rT" Type=")" + REL_NS + R"(/styles" Target="styles.xml"/></Relationships>)"});
  // The sheet XML goes in verbatim, so the broken and cut-short cases reach both readers byte for
  // byte as written.
  m.push_back({"xl/worksheets/sheet1.xml", sheet_xml});
  // With the default empty `shared` the table has no entries, so any t="s" cell points out of
  // range.
  m.push_back({"xl/sharedStrings.xml", std::string("<sst xmlns=\"") + MAIN_NS + "\">" + shared + "</sst>"});
  // The position of each xf in cellXfs is the style index that a cell's s attribute names; the
  // default single xf makes s="0" General.
  m.push_back({"xl/styles.xml", std::string("<styleSheet xmlns=\"") + MAIN_NS + "\"><numFmts>" + num_fmts +
                                    "</numFmts><cellXfs>" + xfs + "</cellXfs></styleSheet>"});
  // The zip is written at f's path, which the function returns so the caller can hand it straight
  // to expect_same.
  testutil::write_zip(f.path(), m);
  return f.path();
}

// Wraps row markup in a namespaced worksheet and one sheetData; cases that need another structure
// around the rows build the worksheet by hand.
std::string sheet(const std::string& data) {
  return std::string("<worksheet xmlns=\"") + MAIN_NS + "\"><sheetData>" + data + "</sheetData></worksheet>";
}

// The answer, or the name of the exception type it failed with.
std::string outcome(const std::function<std::string()>& f) {
  // Any exception derived from std::exception is turned into text, so a failure compares like an
  // answer and never aborts the test.
  try {
    return f();
  } catch (const std::exception& e) {
    // typeid on a polymorphic reference gives the dynamic type, so all three readings must throw
    // the same exception class; the messages are not compared.
    return std::string("threw ") + typeid(e).name();
  }
}

// The event reader's result is the reference; the direct answer text and the dumped value must
// each equal it exactly, or fail with the same exception type.
void expect_same(const std::string& path, const std::string& label) {
  // Reference: the generic XML event reader's value, dumped in the answer form.
  std::string events = outcome([&] { return dump_answer(_extract_xlsx_events(path)); });
  // The answer text written straight from the sheet, with no value built in between.
  std::string direct = outcome([&] { return extract_raw_answer(path); });
  // The value read by extract_raw, dumped in the same form as the reference.
  std::string values = outcome([&] { return dump_answer(extract_raw(path)); });
  // The label names the fixture or layout case in any failure message.
  EXPECT_EQ(direct, events) << label;
  EXPECT_EQ(values, events) << label;
}

}  // namespace

// Every .xlsx fixture under five test directories goes through all three readings.
TEST(XlsxAnswer, SameBytesAsTheValuePathOnEveryFixture) {
  int n = 0;
  for (const auto& dir : {"/ingest", "/parse", "/quickscreen", "/exporters", "/exportroutes"}) {
    // The error_code overload makes a missing directory end the walk quietly instead of throwing;
    // the count check below catches the case where none are found.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(TOLVANE_FIXTURES) + dir, ec)) {
      // Other fixture files in the same directories are skipped.
      if (e.path().extension() != ".xlsx") continue;
      expect_same(e.path().string(), e.path().filename().string());
      ++n;
    }
  }
  // Guards against passing with nothing read, for instance when the fixture root is wrong.
  EXPECT_GE(n, 5);
}

TEST(XlsxAnswer, SameBytesAsTheValuePathOnEveryLayout) {
  // Shared strings 0, 1 and 2 are plain text, text whose spaces are preserved, and two rich runs;
  // the cases refer to these indexes, and 7 falls out of range.
  const std::string shared = "<si><t>plain</t></si><si><t xml:space=\"preserve\"> sp </t></si>"
                             "<si><r><t>ri</t></r><r><rPr><b/></rPr><t>ch</t></r></si>";
  // A custom date format under id 164, the first id the cases use outside the built-in range.
  const std::string dates = R"(<numFmt numFmtId="164" formatCode="yyyy-mm-dd"/>)";
  // Style indexes: s="0" is General, s="1" the custom date format 164, s="2" the built-in format
  // 21.
  const std::string xfs = R"(<xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="21"/>)";
  struct Case {
    const char* label;
    std::string xml;
  } cases[] = {
      {"gaps: leading rows, missing rows and columns, short rows padded",
       sheet(R"(<row r="3"><c r="B3"><v>1</v></c><c r="D3"><v>2</v></c></row><row r="6"><c r="A6" t="s"><v>0</v></c></row>)"
             R"(<row r="7"></row><row r="8"><c r="F8"/></row>)")},
      {"every kind of value",
       sheet(R"(<row r="1"><c r="A1" t="s"><v>1</v></c><c r="B1" t="s"><v>2</v></c><c r="C1" t="b"><v>1</v></c>)"
             R"(<c r="D1" t="b"><v> 0 </v></c><c r="E1" t="e"><v>#N/A</v></c><c r="F1" t="str"><f>A1</f><v>x</v></c>)"
             R"(<c r="G1" t="d"><v>2024-01-31T10:00:00</v></c><c r="H1" s="1"><v>45322</v></c><c r="I1" s="2"><v>0.5</v></c>)"
             R"(<c r="J1"><v>1e5</v></c><c r="K1"><v>+3</v></c><c r="L1"><v> 12 </v></c><c r="M1"><v>-0</v></c>)"
             R"(<c r="N1"><v>1.5e400</v></c><c r="O1"><v>0x1p3</v></c><c r="P1"><v>12abc</v></c><c r="Q1"><v>99999999999999999999</v></c>)"
             R"(<c r="R1"><v>.5</v></c><c r="S1"><v>0.1000000000000000055511151231257827</v></c></row>)")},
      {"inline and rich text, entities and escapes",
       sheet(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a &amp; b &#233;&#x41; &lt;x&gt;</t></is></c>)"
             R"(<c r="B1" t="inlineStr"><is><r><rPr><b/><sz val="11"/><rFont val="Calibri"/></rPr><t>bo</t></r><r><t xml:space="preserve"> ld </t></r></is></c>)"
             R"(<c r="C1" t="inlineStr"><is><t>line_x000D_end_x005F_x0041_</t></is></c><c r="D1"><is><t>no type</t></is></c>)"
             R"(<c r="E1" t="inlineStr"><v>7</v><is><t>both</t></is></c><c r="F1" t="inlineStr"><is/></c>)"
             R"(<c r="G1" t="inlineStr"><is><t/></is></c><c r="H1"><v/></c><c r="I1" t="s"><v>0</v></c></row>)")},
      {"formulas, self-closing and empty cells",
       sheet(R"(<row r="1"><c r="A1"><f>1+1</f><v>2</v></c><c r="B1"><f t="shared" si="0"/></c><c r="C1" s="1"/>)"
             R"(<c r="D1" t="str"><f>""</f><v></v></c></row><row r="2"/>)")},
      {"cells and rows without references",
       sheet(R"(<row><c><v>1</v></c><c><v>2</v></c><c r="E1"><v>3</v></c><c><v>4</v></c></row><row><c><v>5</v></c></row>)"
             R"(<row r="9"><c><v>6</v></c></row>)")},
      {"a cell placed in another row than its row element", sheet(R"(<row r="2"><c r="A4"><v>1</v></c></row>)")},
      {"white space, single quotes, other attributes",
       sheet("<row r='1' spans='1:2' ht=\"15\">\n  <c r='A1' s='0' t='n' cm=\"1\">\n   <v>1</v>\n  </c>\n</row>\n")},
      {"cells out of order", sheet(R"(<row r="2"><c r="A2"><v>1</v></c></row><row r="1"><c r="A1"><v>2</v></c></row>)")},
      {"columns out of order", sheet(R"(<row r="1"><c r="C1"><v>1</v></c><c r="A1"><v>2</v></c></row>)")},
      {"the same cell twice", sheet(R"(<row r="1"><c r="A1"><v>1</v></c><c r="A1"><v>2</v></c></row>)")},
      {"comment and CDATA inside the sheet data",
       sheet(R"(<row r="1"><!-- note --><c r="A1"><v><![CDATA[12]]></v></c><c r="B1"><v>1<!-- x -->2</v></c></row>)")},
      {"prefixed names",
       std::string("<x:worksheet xmlns:x=\"") + MAIN_NS + R"("><x:sheetData><x:row r="1"><x:c r="A1" x:t="s"><x:v>0</x:v></x:c></x:row></x:sheetData></x:worksheet>)"},
      {"cells outside the sheet data",
       std::string("<worksheet xmlns=\"") + MAIN_NS + R"("><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData><extLst><c r="B1"><v>9</v></c></extLst></worksheet>)"},
      {"two sheet data elements",
       std::string("<worksheet xmlns=\"") + MAIN_NS + R"("><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData><sheetData><row r="2"><c r="A2"><v>2</v></c></row></sheetData></worksheet>)"},
      {"a phonetic reading", sheet(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>kan</t><rPh sb="0" eb="1"><t>ka</t></rPh></is></c></row>)")},
      {"unknown elements in a cell", sheet(R"(<row r="1"><c r="A1"><v>1</v><extLst><x>2</x></extLst></c></row>)")},
      {"end tags with other names", sheet(R"(<row r="1"><c r="A1"><v>1</w></c></row>)")},
      {"empty sheet data", std::string("<worksheet xmlns=\"") + MAIN_NS + "\"><sheetData/></worksheet>"},
      {"no sheet data", std::string("<worksheet xmlns=\"") + MAIN_NS + "\"/>"},
      {"a row number out of range", sheet(R"(<row r="1048577"><c><v>1</v></c></row>)")},
      {"a broken reference", sheet(R"(<row r="1"><c r="1A"><v>1</v></c></row>)")},
      {"a shared string index out of range", sheet(R"(<row r="1"><c r="A1" t="s"><v>7</v></c></row>)")},
      {"an element left open", std::string("<worksheet xmlns=\"") + MAIN_NS + R"("><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>)"},
      {"a cut tag", sheet(R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="2")")},
      {"a document type declaration", std::string("<!DOCTYPE x><worksheet xmlns=\"") + MAIN_NS + "\"><sheetData/></worksheet>"},
      {"more cells than allowed", sheet(R"(<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>)")},
  };
  // Each case gets a fresh workbook, so no case can read another's parts.
  for (const auto& c : cases) {
    testutil::TempFile f("layout.xlsx");
    expect_same(workbook(f, c.xml, shared, dates, xfs), c.label);
  }
}

// 3000 rows whose lengths vary, checked against the reference and then for the size of the table.
TEST(XlsxAnswer, WideAndLongSheet) {
  // Rows of different lengths over many rows: padding is applied once, at the end.
  std::string data;
  // Row r holds 1 + r % 7 cells: from 1 cell when r is a multiple of 7 up to 7 cells when r % 7 is
  // 6.
  for (int r = 1; r <= 3000; ++r) {
    data += "<row r=\"" + std::to_string(r) + "\">";
    // Cells sit in every other column (A, C, E and so on), leaving gaps to pad; 7 cells reach 'A'
    // + 12, column M, the 13th.
    for (int c = 0; c < 1 + r % 7; ++c)
      data += "<c r=\"" + std::string(1, static_cast<char>('A' + c * 2)) + std::to_string(r) + "\" t=\"inlineStr\"><is><t>v" +
              std::to_string(r * c) + "</t></is></c>";
    data += "</row>";
  }
  testutil::TempFile f("wide.xlsx");
  std::string path = workbook(f, sheet(data));
  expect_same(path, "wide");
  // Beyond matching the reference, the shape of the table is checked directly.
  json::value raw = extract_raw(path);
  // One row per row element, with no leading or missing rows.
  EXPECT_EQ(raw.at("sheets").at(0).at("rows").as_array().size(), 3000u);
  // Row 1 holds only A1 and C1 (1 + 1 % 7 = 2 cells), yet it has 13 entries: it is padded to the
  // widest row, whose last column is M.
  EXPECT_EQ(raw.at("sheets").at(0).at("rows").at(0).as_array().size(), 13u);
}

TEST(XlsxAnswer, SheetsReadInPiecesWithTrapsAnywhere) {
  // Sheets of several inflated pieces (128 KB), with what could mislead a
  // reader that cuts the text at row ends placed early, late and across
  // piece boundaries.
  auto rows = [](int from, int to) {
    // Each row has inline text in A and a number in C (r * 7 followed by ".25", so row 3 gives
    // 21.25), leaving B as a gap.
    std::string d;
    for (int r = from; r <= to; ++r)
      d += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"inlineStr\"><is><t>unit " +
           std::to_string(r) + "</t></is></c><c r=\"C" + std::to_string(r) + "\"><v>" + std::to_string(r * 7) +
           ".25</v></c></row>";
    return d;
  };
  // The opening tag alone, for cases that put markup before or after sheetData, or leave the
  // document unfinished.
  const std::string head = std::string("<worksheet xmlns=\"") + MAIN_NS + "\">";
  struct Case {
    const char* label;
    std::string xml;
  } cases[] = {
      {"plain, many pieces", sheet(rows(1, 6000))},
      {"a long row over several pieces",
       [&] {
         // The row's cells carry no references, so their columns follow their order: 3000 columns
         // in one row.
         std::string wide = "<row r=\"2\">";
         // About 200 KB in one row: every row is padded to its width, so few rows.
         for (int c = 1; c <= 3000; ++c)
           wide += "<c t=\"inlineStr\"><is><t>a long cell text number " + std::to_string(c) + "</t></is></c>";
         // Rows 1 and 3 to 12 are short, so their padding to 3000 columns is most of the sheet.
         return sheet(rows(1, 1) + wide + "</row>" + rows(3, 12));
       }()},
      {"end tags inside a comment before the sheet data",
       head + "<!-- <sheetData></row></sheetData> -->" + "<sheetData>" + rows(1, 4000) + "</sheetData></worksheet>"},
      {"a comment holding a row end deep in the sheet data",
       sheet(rows(1, 2500) + "<!-- </row> -->" + rows(2501, 5000))},
      {"CDATA holding a row end deep in the sheet data",
       sheet(rows(1, 3000) + "<row r=\"3001\"><c><v><![CDATA[</row>1]]></v></c></row>" + rows(3002, 4000))},
      {"text after the sheet data", head + "<sheetData>" + rows(1, 3000) +
                                        "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"A1:B1\"/></mergeCells>"
                                        "<pageMargins left=\"0.7\"/></worksheet>"},
      {"a row after the sheet data", head + "<sheetData>" + rows(1, 3000) + "</sheetData><row r=\"9\"><c><v>1</v></c></row></worksheet>"},
      {"cut short deep in the sheet data", head + "<sheetData>" + rows(1, 4000) + "<row r=\"4001\"><c><v>1</v>"},
      {"cut short after the rows", head + "<sheetData>" + rows(1, 4000)},
      {"a damaged cell deep in the sheet data", sheet(rows(1, 3000) + "<row r=\"3001\"><c r=\"A0\"><v>1</v></c></row>")},
      {"rows out of order across pieces", sheet(rows(1, 3000) + rows(5, 6))},
      // Row numbers left out, far apart, or given twice, over many pieces.
      {"no row or cell says its number", [&] {
         // Neither rows nor cells give numbers, so positions come only from order; the middle cell
         // is an empty self-closing element.
         std::string d;
         for (int r = 1; r <= 6000; ++r)
           d += "<row><c t=\"inlineStr\"><is><t>unit " + std::to_string(r) + "</t></is></c><c/><c><v>" +
                std::to_string(r) + "</v></c></row>";
         return sheet(d);
       }()},
      {"every other row without its number", [&] {
         std::string d;
         // Odd rows carry r, even rows do not (r % 2 is nonzero only for odd r), so the numbering
         // alternates between stated and inferred.
         for (int r = 1; r <= 6000; ++r)
           d += (r % 2 ? "<row r=\"" + std::to_string(r) + "\">" : std::string("<row>")) +
                "<c t=\"inlineStr\"><is><t>unit " + std::to_string(r) + "</t></is></c><c><v>" + std::to_string(r) +
                "</v></c></row>";
         return sheet(d);
       }()},
      {"rows far apart", sheet(rows(1, 2500) + rows(40000, 42500) + rows(900000, 901000))},
      {"a row named again far on", sheet(rows(1, 3000) + "<row r=\"3000\"><c r=\"E3000\"><v>5</v></c></row>" + rows(3001, 4000))},
      {"every row named twice, its second part the longer", [&] {
         // Most pieces end between the two parts of a row.
         std::string d;
         // Each number appears in two row elements: the first holds A as a number, the second a
         // longer inline text in C.
         for (int r = 1; r <= 4000; ++r) {
           const std::string n = std::to_string(r);
           // The first part is much shorter than the second, so most piece boundaries fall inside
           // the second part.
           d += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c></row><row r=\"" + n + "\"><c r=\"C" + n +
                "\" t=\"inlineStr\"><is><t>the second part of row " + n + ", written by a second row element</t></is></c></row>";
         }
         return sheet(d);
       }()},
      {"a row named again at once", sheet(rows(1, 3000) + "<row r=\"3000\"><c r=\"E3000\"><v>5</v></c></row>")},
      {"a shared string out of range deep in the sheet data",
       sheet(rows(1, 4000) + "<row r=\"4001\"><c r=\"A4001\" t=\"s\"><v>99</v></c></row>" + rows(4002, 5000))},
      {"too many cells only with the last row", sheet("<row r=\"1\"><c r=\"XFD1\"><v>1</v></c></row>" + rows(2, 3000) +
                                                     "<row r=\"1048576\"><c r=\"A1048576\"><v>1</v></c></row>")},
  };
  // These workbooks take the defaults: no shared strings and a single General style.
  for (const auto& c : cases) {
    testutil::TempFile f("pieces.xlsx");
    expect_same(workbook(f, c.xml), c.label);
  }
}
