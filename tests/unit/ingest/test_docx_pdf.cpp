/*
 * Tests text and table extraction from Word documents and PDFs built in memory, plus real fixture
 * files. write_docx zips a body fragment into word/document.xml, and write_pdf assembles a minimal
 * PDF by hand with one content stream per page, so each test controls exactly which words land
 * where. extract_raw turns a path into a JSON record, and raw_to_text flattens that record to tab-
 * and newline-separated text. find_tables is also called directly on TextBox lists, which tests
 * column detection without a PDF.
 */
#include "ingest/pdf_tables.hpp"
#include "ingest/raw_extract.hpp"
#include "text/text.hpp"
#include "unit/ooxml/zip_builder.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace tolvane;

static const std::string FIX = std::string(TOLVANE_FIXTURES) + "/ingest/";

namespace {

// Only word/document.xml is written, and the body is wrapped in the WordprocessingML namespace so
// the reader finds a w:document with a w:body.
std::string write_docx(const testutil::TempFile& f, const std::string& body) {
  testutil::write_zip(
      f.path(),
      {{"word/document.xml",
        R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
            body + "</w:body></w:document>"}});
  return f.path();
}

// A PDF with Helvetica text items per page (x, y from the bottom left).
struct Item {
  int x, y;
  std::string text;
};
// Objects are numbered from 1 in the order they are pushed: 1 is the catalog, 2 the page tree and
// 3 the font. Page i then takes number 4+2i, and its content stream takes 5+2i. That is why the
// Kids list and the /Contents reference use these formulas; for two pages the kids are 4 and 6 and
// the streams are 5 and 7.
std::string write_pdf(const testutil::TempFile& f, const std::vector<std::vector<Item>>& pages) {
  std::vector<std::string> objs;
  std::string kids;
  const std::size_t n = pages.size();
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < n; ++i) {
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                   std::to_string(5 + 2 * i) + " 0 R >>");
    std::string content;
    for (const auto& it : pages[i])
      content += "BT /F1 10 Tf " + std::to_string(it.x) + " " + std::to_string(it.y) + " Td (" + it.text + ") Tj ET\n";
    // /Length must equal the byte count of the content, which is measured before the content is
    // wrapped in stream and endstream.
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    // Each object's byte offset is recorded before the object is appended, so the cross-reference
    // table can point at its start.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  // The xref table has one entry per object plus the free entry for object 0, hence objs.size()+1.
  // Each in-use entry is exactly 20 bytes: a ten-digit zero-padded offset, a space, generation
  // 00000, a space, n, a space and a newline.
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    pdf += buf;
  }
  // startxref carries the offset of the xref keyword, which was taken before the table was
  // appended.
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  testutil::write_bytes(f.path(), pdf);
  return f.path();
}

}  // namespace

// The expected record shows the reader's rules. A w:tab becomes a tab and w:br a newline, and
// leading spaces are kept. Whitespace-only and empty paragraphs are dropped. A gridSpan cell
// repeats its text across both columns, and a vMerge continuation repeats the restart cell's text.
// A cell's paragraphs join with newlines. Inserted text is kept, while deleted text and field
// instructions are left out.
TEST(Docx, ParagraphsAndTablesInBodyOrder) {
  testutil::TempFile f("memo.docx");
  const std::string body =
      R"(<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs></w:pPr><w:r><w:t>Rent</w:t></w:r><w:r><w:tab/><w:t xml:space="preserve"> roll</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:t xml:space="preserve">   </w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:t xml:space="preserve">  indented</w:t><w:br/><w:t>next</w:t></w:r></w:p>)"
      R"(<w:p/>)"
      R"(<w:tbl><w:tr><w:tc><w:tcPr><w:gridSpan w:val="2"/></w:tcPr><w:p><w:r><w:t>Unit</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>Rent</w:t></w:r></w:p></w:tc></w:tr>)"
      R"(<w:tr><w:tc><w:tcPr><w:vMerge w:val="restart"/></w:tcPr><w:p><w:r><w:t>A</w:t></w:r></w:p><w:p><w:r><w:t>B</w:t></w:r></w:p></w:tc><w:tc><w:p/></w:tc><w:tc><w:p><w:r><w:t>1,200</w:t></w:r></w:p></w:tc></w:tr>)"
      R"(<w:tr><w:tc><w:tcPr><w:vMerge/></w:tcPr><w:p/></w:tc><w:tc><w:p/></w:tc><w:tc><w:p><w:r><w:t>900</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"
      R"(<w:p><w:ins><w:r><w:t>added</w:t></w:r></w:ins><w:del><w:r><w:delText>gone</w:delText></w:r></w:del>)"
      R"(<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText>HYPERLINK "x"</w:instrText></w:r><w:r><w:t xml:space="preserve"> link</w:t></w:r></w:p>)";
  json::value raw = extract_raw(write_docx(f, body));
  EXPECT_EQ(dump_answer(raw),
            R"({"file_type":"docx","paragraphs":["Rent\t roll","  indented\nnext","added link"],)"
            R"("tables":[[["Unit","Unit","Rent"],["A\nB","","1,200"],["A\nB","","900"]]]})");
  // raw_to_text gives paragraphs first, then each table row tab-separated, one row per line.
  // Newlines inside a cell are not escaped, so a multi-line cell spreads its row over several
  // lines.
  EXPECT_EQ(raw_to_text(raw), "Rent\t roll\n  indented\nnext\nadded link\nUnit\tUnit\tRent\nA\nB\t\t1,200\nA\nB\t\t900");
}

TEST(Docx, RealDocuments) {
  EXPECT_EQ(raw_to_text(extract_raw(FIX + "python-docx-tbl-cell-access.docx")),
            "1\t2\t3\n4\t5\t6\n7\t8\t9\n1\t2\t3\n4\t4\t6\n7\t8\t9\n1\t2\t3\n4\t5\t6\n7\t5\t9\n1\t2\t3\n4\t4\t6\n4\t4\t9");
  // Runs split mid-sentence with space-only runs between them; deletions left out.
  std::string delins = raw_to_text(extract_raw(FIX + "poi-delins.docx"));
  EXPECT_TRUE(delins.starts_with("Tika can be:\nA Nepalese name for Tilaka\n")) << delins.substr(0, 80);
  // A password-protected document is reported as unreadable rather than read as an empty body.
  EXPECT_THROW(extract_raw(FIX + "poi-bug53475-password-is-pass.docx"), UnreadableFile);
  testutil::TempFile f("evil.docx");
  testutil::write_zip(f.path(), {{"word/document.xml",
                                  R"(<!DOCTYPE d [<!ENTITY x SYSTEM "file:///etc/hostname">]><w:document xmlns:w="w"><w:body><w:p><w:r><w:t>&x;</w:t></w:r></w:p></w:body></w:document>)"}});
  // A document whose DOCTYPE declares an external entity is refused outright instead of having the
  // entity expanded into its text.
  EXPECT_THROW(extract_raw(f.path()), UnreadableFile);
}

// Page 3 has no text, so it never appears in text_pages. Reported numbers are the document's own,
// not positions within the range. A range running past the end is clipped, so 4-9 gives 4 and 5,
// and a reversed range such as 3-2 selects nothing. A single page beyond the last page, or a range
// missing its start, throws InvalidPageRange.
TEST(Pdf, PageRangesKeepTruePageNumbers) {
  testutil::TempFile f("five.pdf");
  std::vector<std::vector<Item>> pages;
  for (int i = 1; i <= 5; ++i) pages.push_back({{72, 700, "Page " + std::to_string(i) + " text"}});
  pages[2].clear();  // page 3 is blank
  write_pdf(f, pages);
  struct Case {
    std::optional<std::string> range;
    std::vector<std::int64_t> pages;
  } cases[] = {{std::nullopt, {1, 2, 4, 5}}, {"2", {2}}, {"4-9", {4, 5}}, {"3-2", {}}, {"2-4", {2, 4}}};
  for (const auto& c : cases) {
    json::value raw = extract_raw(f.path(), c.range);
    std::vector<std::int64_t> got;
    for (const auto& p : raw.at("text_pages").as_array()) {
      got.push_back(p.at("page").to_number<std::int64_t>());
      // Each page's text must name its own page number, which proves the text came from that page
      // and not from a neighbour.
      EXPECT_EQ(trim(std::string(p.at("text").as_string())), "Page " + std::to_string(got.back()) + " text");
    }
    EXPECT_EQ(got, c.pages) << c.range.value_or("(all)");
  }
  EXPECT_THROW(extract_raw(f.path(), std::string("6")), InvalidPageRange);
  EXPECT_THROW(extract_raw(f.path(), std::string("-3")), InvalidPageRange);
}

// Three rows whose words align at x 72, 200 and 350 make one table. The missing Tenant on row 102
// is null in the table but an empty field in the text, and the prose line far below stays out of
// the table.
TEST(Pdf, AlignedWordsMakeATable) {
  testutil::TempFile f("table.pdf");
  write_pdf(f, {{{72, 700, "Unit"}, {200, 700, "Tenant"}, {350, 700, "Rent"},
                 {72, 686, "101"}, {200, 686, "Acme Co"}, {350, 686, "1,200"},
                 {72, 672, "102"}, {350, 672, "950"},
                 {72, 600, "A line of ordinary prose that stands alone below the table."}}});
  json::value raw = extract_raw(f.path());
  EXPECT_EQ(dump_answer(raw.at("tables")),
            R"([[["Unit","Tenant","Rent"],["101","Acme Co","1,200"],["102",null,"950"]]])");
  EXPECT_TRUE(raw_to_text(raw).starts_with("Unit\tTenant\tRent\n101\tAcme Co\t1,200\n102\t\t950\n")) << raw_to_text(raw);
}

// "Deposit" ends a few points before "Lease From" begins, so the header is
// one run of words; the values keep the columns apart, though only one row
// of nine holds a deposit (too few for the columns most rows agree on).
TEST(Pdf, CrowdedHeaderSplitsWhereTheValuesDo) {
  testutil::TempFile f("crowded.pdf");
  std::vector<Item> items = {{40, 700, "Unit"}, {100, 700, "Rent"}, {160, 700, "Deposit"}, {198, 700, "Lease From"}};
  std::string want = R"([[["Unit","Rent","Deposit","Lease From"])";
  for (int i = 1; i <= 9; ++i) {
    // Rows step down 14 points from the header at 700, so row 9 sits at 574.
    const int y = 700 - 14 * i;
    const std::string unit = std::to_string(100 + i), rent = std::to_string(900 + 25 * i) + ".00";
    const std::string start = "0" + std::to_string(i) + "/01/2024";
    items.push_back({40, y, unit});
    items.push_back({100, y, rent});
    // Only row 4 gets a deposit, which lies slightly right of the Deposit header; every other row
    // must read null in that column.
    if (i == 4) items.push_back({162, y, "500.00"});
    items.push_back({210, y, start});
    // want is built alongside items, so the expected JSON mirrors exactly the rows written, with
    // null for each missing deposit.
    want += ",[\"" + unit + "\",\"" + rent + "\"," + (i == 4 ? "\"500.00\"" : "null") + ",\"" + start + "\"]";
  }
  write_pdf(f, {items});
  EXPECT_EQ(dump_answer(extract_raw(f.path()).at("tables")), want + "]]");
}

// Words a word space apart stay one cell where the other rows show no
// boundary between them: cells that run under both words, or none beside.
TEST(Pdf, CellsStayWholeWithoutABoundaryBelow) {
  // Words of 5 points a character, 3 points apart; columns 12 or more apart.
  auto line = [](double y, std::vector<std::pair<double, std::string>> cells) {
    std::vector<TextBox> out;
    for (auto& [x, text] : cells) {
      double at = x;
      std::istringstream words(text);
      // Each word gets a box 5 points wide per character, and the next word starts 3 points after
      // the previous box's right edge (x1). For example, "Lease From" at 40 spans 40 to 65 and
      // then 68 to 88.
      for (std::string w; words >> w; at = out.back().x1 + 3)
        out.push_back({at, at + 5.0 * static_cast<double>(w.size()), y, y + 10, w});
    }
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<std::pair<double, std::string>>> lines;
    const char* table;
  } cases[] = {
      {"a two-word header over longer values",
       {{{0, "Unit"}, {40, "Lease From"}}, {{0, "101"}, {40, "12/01/2024"}}, {{0, "102"}, {40, "03/15/2024"}}},
       R"([["Unit","Lease From"],["101","12/01/2024"],["102","03/15/2024"]])"},
      {"names of different lengths",
       {{{0, "Unit"}, {40, "Tenant"}, {160, "Rent"}},
        {{0, "101"}, {40, "Ann Lee"}, {160, "1000"}},
        {{0, "102"}, {40, "Marisol Quarrington"}, {160, "950"}},
        {{0, "103"}, {40, "Bo Li"}, {160, "900"}}},
       R"([["Unit","Tenant","Rent"],["101","Ann Lee","1000"],["102","Marisol Quarrington","950"],)"
       R"(["103","Bo Li","900"]])"},
      {"a column no row fills",
       {{{0, "Unit"}, {40, "Move In Move Out"}}, {{0, "101"}, {40, "12/01/2024"}}, {{0, "102"}, {40, "03/15/2024"}}},
       R"([["Unit","Move In Move Out"],["101","12/01/2024"],["102","03/15/2024"]])"},
  };
  for (const auto& c : cases) {
    std::vector<TextBox> boxes;
    double y = 100;
    for (const auto& l : c.lines) {
      for (auto& b : line(y, l)) boxes.push_back(std::move(b));
      // Each line sits 14 points after the one before, and boxes are 10 high, which leaves a
      // 4-point gap between lines.
      y += 14;
    }
    // These boxes go straight to find_tables, so the test covers column splitting alone, with no
    // PDF parsing involved.
    auto tables = find_tables(boxes);
    ASSERT_EQ(tables.size(), 1u) << c.what;
    EXPECT_EQ(dump_answer(tables[0]), c.table) << c.what;
  }
}

// Two blocks of prose, each six lines of eight evenly spaced words, line up word for word down the
// page, yet they must not be taken as a table.
TEST(Pdf, ProseColumnsAreNoTable) {
  std::vector<TextBox> boxes;
  const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dogs"};
  for (int line = 0; line < 6; ++line)
    for (int col = 0; col < 2; ++col) {
      double x = col ? 320 : 40;
      for (int w = 0; w < 8; ++w) {
        double y = 100 + line * 12;
        boxes.push_back({x, x + 25, y, y + 10, words[w]});
        x += 30;
      }
    }
  EXPECT_TRUE(find_tables(boxes).empty());
}

// An encrypted PDF, and bytes that only begin like a PDF, both throw UnreadableFile. A scanned
// file with no text layer gives an empty text_pages list. The spanning-cells file's first table
// must keep its second row as six separate cells.
TEST(Pdf, RealDocuments) {
  EXPECT_THROW(extract_raw(FIX + "tabula-encrypted.pdf"), UnreadableFile);
  // Scanned pages without a text layer give no text entries.
  json::value scanned = extract_raw(FIX + "pdfplumber-issue-203-decimalize.pdf");
  EXPECT_TRUE(scanned.at("text_pages").as_array().empty());
  json::value spanning = extract_raw(FIX + "tabula-spanning_cells.pdf");
  ASSERT_FALSE(spanning.at("tables").as_array().empty());
  EXPECT_EQ(dump_answer(spanning.at("tables").at(0).at(1)), R"(["Server closets","1,505","1,580","1,643","1,673","1,689"])");
  testutil::TempFile f("junk.pdf");
  testutil::write_bytes(f.path(), "%PDF-1.4\nnot really a pdf at all\n");
  EXPECT_THROW(extract_raw(f.path()), UnreadableFile);
}
