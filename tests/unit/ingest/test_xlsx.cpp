/*
 * Tests workbook reading, both from zips assembled in memory and from real fixture workbooks. Book
 * writes the part chain a reader follows. The package relationship points at xl/workbook.xml,
 * which lists sheets by relationship id. The workbook relationships then lead to each worksheet,
 * the shared strings and the styles. Tests fill in sheetData, shared strings, number formats and
 * cell styles, then check the rows extract_raw returns and their text through raw_to_text.
 */
#include "ingest/raw_extract.hpp"
#include "ingest/xlsx_values.hpp"
#include "unit/ooxml/zip_builder.hpp"

#include <gtest/gtest.h>

using namespace tolvane;

static const std::string FIX = std::string(TOLVANE_FIXTURES) + "/ingest/";

namespace {

// Serves both as the r: attribute namespace and as the prefix of every relationship Type written
// below.
const char* REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A workbook zipped from XML strings: sheets as (name, state, sheetData XML).
struct Book {
  // A sheet's state is written as an attribute only when it is non-empty, so an empty string means
  // a visible sheet.
  std::vector<std::tuple<std::string, std::string, std::string>> sheets;
  std::string shared;    // <si> items
  std::string num_fmts;  // <numFmt> items
  // A cell's s attribute indexes this cellXfs list, and that xf's numFmtId decides whether a
  // number reads as a date. The default holds only style 0, with format 0.
  std::string xfs = R"(<xf numFmtId="0"/>)";
  bool date1904 = false;

  // Sheet i, counted from 0, becomes sheet{i+1}.xml under relationship rId{i+1} with sheetId i+1,
  // so three sheets give rId1 to rId3.
  std::string write(const testutil::TempFile& f) const {
    testutil::Members m;
    m.push_back({"_rels/.rels",
                 std::string(R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)") +
                     R"(<Relationship Id="r1" Type=")" + REL_NS + R"(/officeDocument" Target="xl/workbook.xml"/></Relationships>)"});
    std::string wb = std::string(R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r=")") +
                     REL_NS + R"("><workbookPr)" + (date1904 ? R"( date1904="1")" : "") + "/><sheets>";
    std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      auto& [name, state, data] = sheets[i];
      std::string id = "rId" + std::to_string(i + 1);
      wb += R"(<sheet name=")" + name + R"(" sheetId=")" + std::to_string(i + 1) + R"(" r:id=")" + id + "\"" +
            (state.empty() ? "" : R"( state=")" + state + "\"") + "/>";
      rels += R"(<Relationship Id=")" + id + R"(" Type=")" + REL_NS + R"(/worksheet" Target="worksheets/sheet)" +
              std::to_string(i + 1) + R"(.xml"/>)";
      m.push_back({"xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
                   R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
                       data + "</sheetData></worksheet>"});
    }
    wb += "</sheets></workbook>";
    rels += R"(<Relationship Id="rS" Type=")" + std::string(REL_NS) + R"(/sharedStrings" Target="sharedStrings.xml"/>)";
    // The styles target is absolute while the others are relative to xl/, so both target forms are
    // exercised.
    rels += R"(<Relationship Id="rT" Type=")" + std::string(REL_NS) + R"(/styles" Target="/xl/styles.xml"/>)";
    rels += "</Relationships>";
    m.push_back({"xl/workbook.xml", wb});
    m.push_back({"xl/_rels/workbook.xml.rels", rels});
    m.push_back({"xl/sharedStrings.xml", "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + shared + "</sst>"});
    m.push_back({"xl/styles.xml", "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><numFmts>" +
                                      num_fmts + "</numFmts><cellXfs>" + xfs + "</cellXfs></styleSheet>"});
    testutil::write_zip(f.path(), m);
    return f.path();
  }
};

// Dumps one sheet's rows as JSON, from the first sheet unless told otherwise.
std::string rows_of(const json::value& raw, std::size_t sheet = 0) {
  return dump_answer(raw.at("sheets").at(sheet).at("rows"));
}

}  // namespace

// A shared string joins all of its runs and skips the phonetic run. Escapes such as _x000D_ and
// _x0041_ are decoded, and error cells keep their text. Numbers stay numbers, with 120.0 distinct
// from 120. A formula with no cached value reads as an empty string, and a cell of unknown type
// still reads its number. Padded values are trimmed before parsing, a blank value reads as empty,
// and entities decode in whichever run holds them.
TEST(Xlsx, CellKindsAndTheirText) {
  Book b;
  b.shared = "<si><t>plain</t></si><si><t>ab</t><r><rPr><b/></rPr><t>cd</t></r><rPh><t>yomi</t></rPh></si>"
             "<si><t>line_x000D_end</t></si>";
  b.sheets.push_back({"Data", "",
                      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="inlineStr"><is><t>in &amp; line</t></is></c>)"
                      R"(<c r="D1" t="s"><v>2</v></c></row>)"
                      R"(<row r="2"><c r="A2"><v>0.05</v></c><c r="B2"><v>120</v></c><c r="C2"><v>120.0</v></c><c r="D2"><v>1E-5</v></c></row>)"
                      R"(<row r="3"><c r="A3" t="b"><v>1</v></c><c r="B3" t="b"><v>0</v></c><c r="C3" t="e"><v>#DIV/0!</v></c><c r="D3" t="str"><f>A1</f><v>plain</v></c></row>)"
                      R"(<row r="4"><c r="A4"><f>1/0</f></c><c r="B4"><v>-42</v></c><c r="C4" t="str"><f>""</f><v></v></c><c r="D4"/></row>)"
                      R"(<row r="5"><c r="A5" t="d"><v>2024-01-31T10:00:00</v></c><c r="B5" t="x"><v>7</v></c>)"
                      R"(<c r="C5" t="inlineStr"><is><t>a_x0041_b</t></is></c><c r="D5" t="b"><v> 0 </v></c></row>)"
                      // Numbers and string indexes with white space around them (a no-break space too).
                      "<row r=\"6\"><c r=\"A6\"><v> 12\t</v></c><c r=\"B6\" t=\"s\"><v> 0 </v></c>"
                      "<c r=\"C6\"><v>\xc2\xa0" "5" "\xc2\xa0</v></c><c r=\"D6\"><v> </v></c></row>"
                      // Texts in several runs, with entities in the first, a later or none of them.
                      R"(<row r="7"><c r="A7" t="inlineStr"><is><r><t>A</t></r><r><t>&amp;B</t></r></is></c>)"
                      R"(<c r="B7" t="inlineStr"><is><r><t>x&lt;</t></r><r><t>y</t></r></is></c>)"
                      R"(<c r="C7" t="inlineStr"><is><r><t>one</t></r><r><rPr><b/></rPr><t></t></r><r><t>two</t></r></is></c>)"
                      R"(<c r="D7" t="str"><v>a &amp; b &gt; c</v></c></row>)"});
  testutil::TempFile f("kinds.xlsx");
  json::value raw = extract_raw(b.write(f));
  EXPECT_EQ(rows_of(raw),
            R"([["plain","abcd","in & line","line\rend"],[0.05,120,120.0,1e-05],)"
            R"([true,false,"#DIV/0!","plain"],["",-42,"",""],["2024-01-31 10:00:00",7,"aAb",false],[12,"plain",5,""],)"
            R"(["A&B","x<y","onetwo","a & b > c"]])");
  // In text, booleans print as True and False, and empty values print as empty fields, so row 4
  // begins with a tab.
  EXPECT_EQ(raw_to_text(raw),
            "Sheet: Data\nplain\tabcd\tin & line\tline\rend\n0.05\t120\t120.0\t1e-05\nTrue\tFalse\t#DIV/0!\tplain\n\t-42\t\t\n"
            "2024-01-31 10:00:00\t7\taAb\tFalse\n12\tplain\t5\t\nA&B\tx<y\tonetwo\ta & b > c");
}

// The grid is counted from A1 even when the first used cell is lower, so Shown pads out to three
// rows of three fields. Hidden and very hidden sheets are still read, in workbook order, and an
// empty sheet gives no rows.
TEST(Xlsx, RectangleStartsAtA1AndSheetsKeepWorkbookOrder) {
  Book b;
  b.sheets.push_back({"Shown", "", R"(<row r="2"><c r="B2"><v>1</v></c></row><row r="3"><c r="C3"><v>2</v></c></row>)"});
  b.sheets.push_back({"Hidden", "hidden", R"(<row r="1"><c r="A1" t="inlineStr"><is><t>h</t></is></c></row>)"});
  b.sheets.push_back({"Empty", "veryHidden", ""});
  // Cells without references follow the one before them.
  b.sheets.push_back({"Implied", "", R"(<row><c><v>1</v></c><c><v>2</v></c></row><row><c r="B2"><v>3</v></c><c><v>4</v></c></row>)"});
  testutil::TempFile f("rect.xlsx");
  json::value raw = extract_raw(b.write(f));
  // In Implied, the unreferenced cell after B2 lands in C2.
  EXPECT_EQ(raw_to_text(raw),
            "Sheet: Shown\n\t\t\n\t1\t\n\t\t2\nSheet: Hidden\nh\nSheet: Empty\nSheet: Implied\n1\t2\t\n\t3\t4");
  EXPECT_EQ(rows_of(raw, 2), "[]");
}

// Built-in format 14 and the custom yyyy-mm-dd code both make dates, while the days format and the
// colour-section format stay plain numbers. A fraction under a time-only format prints as a time
// of day. Serial 1.5 under [h]:mm prints as 1900-01-01 12:00:00, and serial 59 prints as
// 1900-02-28. Inline t="d" values keep a bare time, and a bare date gains 00:00:00. Serial
// 45322.0000001 carries 0.00864 s, which prints rounded as .009000.
TEST(Xlsx, DatesFromBuiltInAndCustomFormats) {
  Book b;
  b.num_fmts = R"(<numFmt numFmtId="164" formatCode="yyyy\-mm\-dd"/>)"
               R"(<numFmt numFmtId="165" formatCode="#,##0 &quot;days&quot;"/>)"
               R"(<numFmt numFmtId="166" formatCode="[Red]0.00;[Blue]\-0.00"/>)"
               R"(<numFmt numFmtId="167" formatCode="hh:mm:ss"/>)"
               R"(<numFmt numFmtId="168" formatCode="[h]:mm"/>)";
  b.xfs = R"(<xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="166"/><xf numFmtId="167"/><xf numFmtId="22"/><xf numFmtId="168"/>)";
  b.sheets.push_back({"D", "",
                      R"(<row r="1"><c r="A1" s="1"><v>45322</v></c><c r="B1" s="2"><v>45322.5</v></c><c r="C1" s="3"><v>45322</v></c><c r="D1" s="4"><v>45322</v></c></row>)"
                      R"(<row r="2"><c r="A2" s="5"><v>0.5868055555555556</v></c><c r="B2" s="6"><v>45322.58680555555</v></c><c r="C2" s="7"><v>1.5</v></c><c r="D2" s="1"><v>59</v></c></row>)"
                      R"(<row r="3"><c r="A3" t="d"><v>2021-01-01T10:10:10</v></c><c r="B3" t="d"><v>10:10:10</v></c><c r="C3" t="d"><v>2021-01-01</v></c><c r="D3" s="6"><v>45322.0000001</v></c></row>)"});
  testutil::TempFile f("dates.xlsx");
  json::value raw = extract_raw(b.write(f));
  EXPECT_EQ(raw_to_text(raw),
            "Sheet: D\n2024-01-31 00:00:00\t2024-01-31 12:00:00\t45322\t45322\n"
            "14:05:00\t2024-01-31 14:05:00\t1900-01-01 12:00:00\t1900-02-28 00:00:00\n"
            "2021-01-01 10:10:10\t10:10:10\t2021-01-01 00:00:00\t2024-01-31 00:00:00.009000");
  // Under the 1904 date system the same serial 45322 lands 1462 days later, on 2028-02-01 instead
  // of 2024-01-31.
  b.date1904 = true;
  testutil::TempFile g("dates1904.xlsx");
  EXPECT_EQ(dump_answer(extract_raw(b.write(g)).at("sheets").at(0).at("rows").at(0).at(0)), R"("2028-02-01 00:00:00")");
}

// A code counts as a date when a date or time token stands outside quotes, backslash escapes and
// bracketed colour or locale tags, and a bracketed elapsed token such as [h] or [ss] also counts.
// Only the first section is judged, so 0;dd/mm/yy is not a date.
TEST(Xlsx, DateFormatRecognition) {
  struct Case {
    const char* code;
    bool date;
  } cases[] = {
      {"General", false},          {"0.00", false},          {"#,##0 \"days\"", false}, {"[Red]0.00", false},
      {"0.0%", false},             {"0.00E+00", false},      {"_(* #,##0_)", false},    {"\\d0", false},
      {"yyyy-mm-dd", true},        {"mmmm\" \"yyyy", true},  {"[$-409]d-mmm", true},    {"h:mm AM/PM", true},
      {"[h]:mm:ss", true},         {"0;dd/mm/yy", false},    {"\"m\"0", false},         {"[ss]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_date_format(c.code), c.date) << c.code;
}

// Fixture workbooks confirm date reading in both date systems. Every sheet is listed by name in
// workbook order, including the one named Chart. A formula with no cached value reads as an empty
// string, next to a boolean false at index 18.
TEST(Xlsx, RealWorkbooks) {
  EXPECT_EQ(raw_to_text(extract_raw(FIX + "calamine-date.xlsx")),
            "Sheet: Sheet1\n2021-01-01 00:00:00\t15\n2021-01-02 00:00:00\t16\n1900-01-10 15:10:10\t17");
  EXPECT_EQ(raw_to_text(extract_raw(FIX + "calamine-date_1904.xlsx")),
            "Sheet: Sheet1\n2021-01-01 00:00:00\t15\n2021-01-02 00:00:00\t16\n1904-01-11 15:10:10\t17");
  json::value any = extract_raw(FIX + "calamine-any_sheets.xlsx");
  std::vector<std::string> names;
  for (const auto& s : any.at("sheets").as_array()) names.emplace_back(s.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Visible", "Hidden", "VeryHidden", "Chart"}));
  // Leading empty rows and columns stay; the first used cell is C3.
  std::string header = raw_to_text(extract_raw(FIX + "calamine-header-row.xlsx"));
  EXPECT_TRUE(header.starts_with("Sheet: Sheet1\n\t\t\t\n\t\t\t\n\t\tNote 1\t\n")) << header;
  // Formulas without a cached value read as empty cells.
  json::value poi = extract_raw(FIX + "poi-bug60858.xlsx");
  const auto& row2 = poi.at("sheets").at(0).at("rows").at(1).as_array();
  EXPECT_EQ(row2.at(0), json::value(""));
  EXPECT_EQ(row2.at(18), json::value(false));
}

// A password-protected workbook, dangling shared-string indexes, malformed or out-of-range
// references, truncated or broken XML, rows past the limit, and a zip with no workbook each throw
// UnreadableFile instead of giving partial rows.
TEST(Xlsx, UnreadableWorkbooksFail) {
  EXPECT_THROW(extract_raw(FIX + "calamine-pass_protected.xlsx"), UnreadableFile);
  struct Case {
    const char* sheet_xml;
  } cases[] = {
      {R"(<row r="1"><c r="A1" t="s"><v>7</v></c></row>)"},   // no such shared string
      {R"(<row r="1"><c r="1A"><v>1</v></c></row>)"},         // not a reference
      {R"(<row r="1"><c r="XFE1"><v>1</v></c></row>)"},       // beyond the last column
      {R"(<row r="1"><c r="A1"><v>1</v></c>)"},               // cut off after a cell
      {R"(<row r="1"><c r="A1"><v>1)"},                       // cut off inside a tag's content
      {R"(<row r="1"><c r="A1" t="s></c></row>)"},            // broken attribute
      {R"(<row r="2000000"><c><v>1</v></c></row>)"},          // beyond the last row
  };
  for (const auto& c : cases) {
    Book b;
    b.sheets.push_back({"S", "", c.sheet_xml});
    testutil::TempFile f("bad.xlsx");
    EXPECT_THROW(extract_raw(b.write(f)), UnreadableFile) << c.sheet_xml;
  }
  // A cell at the far corner would ask for billions of cells: refused, not built.
  Book huge;
  // XFD1048576 would make the A1-anchored grid 16384 columns by 1048576 rows, over 17 billion
  // cells, so it is refused before anything is allocated.
  huge.sheets.push_back({"S", "", R"(<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>)"});
  testutil::TempFile h("huge.xlsx");
  EXPECT_THROW(extract_raw(huge.write(h)), UnreadableFile);
  testutil::TempFile z("zip.xlsx");
  // The package relationships point at nothing, so no workbook part can be found.
  testutil::write_zip(z.path(), {{"_rels/.rels", "<Relationships/>"}});
  EXPECT_THROW(extract_raw(z.path()), UnreadableFile);
}
