// IC memo, executive summary and memo PDF.
#include "exporters/exporter.hpp"
#include "exporters/memo_pdf.hpp"
#include "text/text.hpp"
#include "unit/exporters/ooxml_read.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

// Each test gets a folder named from the process id and the test name, emptied before and after,
// so reruns and parallel runs start clean.
class Memos : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tolvane-memo-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

json::object obj(const std::string& text) { return parse_json(text).as_object(); }

// Pairs each paragraph from index 'from' onward with its style's display name, or '' when
// unstyled. at() throws if a style id has no definition, so such a paragraph fails the test.
std::vector<std::pair<std::string, std::string>> styled(const readback::Document& d, std::size_t from = 0) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = from; i < d.paragraphs.size(); ++i) {
    const auto& p = d.paragraphs[i];
    out.emplace_back(p.style.empty() ? "" : d.style_names.at(p.style), p.text);
  }
  return out;
}

using Paras = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// Sections come out in the order the JSON gives them, with their text verbatim: '**', '##' and
// table pipes are not interpreted. An empty section still gets its heading and an empty paragraph.
TEST_F(Memos, IcMemoCarriesEverySectionInOrder) {
  json::object a = obj(R"({"deal_data": {"property_name": "Oak Park / West"},
    "sections": {"Red Flags": "1. **Rents**\n- bullet", "Executive Summary": "", "Income Analysis": "## x\n|a|b|"}})");
  fs::path p = generate_ic_memo(a, dir / "exports");
  EXPECT_EQ(p, dir / "exports" / "Oak_Park_-_West_memo.docx");
  EXPECT_EQ(styled(readback::read_docx(p.string())),
            (Paras{{"Title", "Oak Park / West"},
                   {"heading 1", "Red Flags"},
                   {"", "1. **Rents**\n- bullet"},
                   {"heading 1", "Executive Summary"},
                   {"", ""},
                   {"heading 1", "Income Analysis"},
                   {"", "## x\n|a|b|"}}));
}

// Without property_name, files use 'deal' and the memo title is 'Deal Summary'. An empty name
// gives files starting with '_' and an empty title. Backslash and slash become '-' and spaces '_'
// in file names only; titles keep the name as written.
TEST_F(Memos, NamesAndTitles) {
  struct Case {
    const char* deal_data;
    const char* memo_file;
    const char* memo_title;
    const char* exec_file;
    const char* exec_title;
    const char* pdf_file;
  };
  std::vector<Case> cases = {
      {"{}", "deal_memo.docx", "Deal Summary", "deal_Executive_Summary.docx",
       "deal \xE2\x80\x94 Executive Summary", "deal_memo.pdf"},
      {R"({"property_name": ""})", "_memo.docx", "", "_Executive_Summary.docx",
       " \xE2\x80\x94 Executive Summary", "_memo.pdf"},
      {R"({"property_name": "A\\B C/D"})", "A-B_C-D_memo.docx", "A\\B C/D", "A-B_C-D_Executive_Summary.docx",
       "A\\B C/D \xE2\x80\x94 Executive Summary", "A-B_C-D_memo.pdf"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.deal_data);
    json::object a = obj(std::string(R"({"deal_data": )") + c.deal_data + "}");
    fs::path memo = generate_ic_memo(a, dir);
    EXPECT_EQ(memo.filename(), c.memo_file);
    EXPECT_EQ(styled(readback::read_docx(memo.string())), (Paras{{"Title", c.memo_title}}));
    fs::path exec = generate_exec_summary(a, dir);
    EXPECT_EQ(exec.filename(), c.exec_file);
    EXPECT_EQ(styled(readback::read_docx(exec.string())), (Paras{{"Title", c.exec_title}}));
    EXPECT_EQ(export_pdf(a, dir).filename(), c.pdf_file);
  }
}

// The template's own paragraphs stay first, and the title, heading and body are appended after
// them: three more paragraphs here.
TEST_F(Memos, IcMemoAppendsToTemplate) {
  std::optional<fs::path> tpl = fs::path(TOLVANE_FIXTURES) / "exporters" / "python-docx-blk-paras-and-tables.docx";
  auto before = readback::read_docx(tpl->string());
  ASSERT_FALSE(before.paragraphs.empty());
  fs::path p = generate_ic_memo(obj(R"({"deal_data": {"property_name": "Oak"}, "sections": {"Risks": "r"}})"),
                                dir, tpl);
  auto back = readback::read_docx(p.string());
  ASSERT_EQ(back.paragraphs.size(), before.paragraphs.size() + 3);
  EXPECT_EQ(back.paragraphs[0].text, before.paragraphs[0].text);
  EXPECT_EQ(styled(back, before.paragraphs.size()), (Paras{{"Title", "Oak"}, {"heading 1", "Risks"}, {"", "r"}}));
}

// The Key Metrics Table gets 45 lines, odd ones ending in CRLF (i = 1 gives 'm1\r\n', i = 2 gives
// 'm2\n'). Only the first 30 lines come back, joined with '\n' and with no CR, under the heading
// 'Key Metrics'. Red Flags does not appear in the summary.
TEST_F(Memos, ExecutiveSummaryParts) {
  std::string metrics;
  for (int i = 1; i <= 45; ++i) metrics += "m" + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  json::object a = obj(R"({"deal_data": {"property_name": "Oak", "address": "1 Main", "units": 120,
      "asking_price": 1234567.5},
    "sections": {"Red Flags": "x", "Key Metrics Table": "", "Executive Summary": "Buy.\nNow."}})");
  // Set after parsing, so the CR bytes go in as they are, without JSON escapes.
  a["sections"].as_object()["Key Metrics Table"] = metrics;
  fs::path p = generate_exec_summary(a, dir);
  std::string head;
  for (int i = 1; i <= 30; ++i) head += "m" + std::to_string(i) + (i < 30 ? "\n" : "");
  // 1234567.5 is shown as '$1,234,568': rounded to whole dollars and grouped by thousands.
  EXPECT_EQ(styled(readback::read_docx(p.string())),
            (Paras{{"Title", "Oak \xE2\x80\x94 Executive Summary"},
                   {"", "Address: 1 Main\nUnits: 120\nAsking Price: $1,234,568"},
                   {"heading 1", "Executive Summary"},
                   {"", "Buy.\nNow."},
                   {"heading 1", "Key Metrics"},
                   {"", head}}));
}

TEST_F(Memos, ExecutiveSummaryDetailsLines) {
  struct Case {
    const char* deal_data;
    std::string details;  // "" means no details paragraph
  };
  // 2.5 gives $2 but 3.5 gives $4, as rounding half to even does. A zero price, zero or null units
  // and an empty address are left out. Units keep their JSON number text, so 12.0 shows as '12.0'.
  std::vector<Case> cases = {
      {R"({"asking_price": 2.5})", "Asking Price: $2"},
      {R"({"asking_price": 3.5, "units": 0})", "Asking Price: $4"},
      {R"({"asking_price": 0, "units": null, "address": ""})", ""},
      {R"({"units": 12.0, "address": "X"})", "Address: X\nUnits: 12.0"},
      {R"({"asking_price": 999.4})", "Asking Price: $999"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.deal_data);
    json::object a = obj(std::string(R"({"deal_data": )") + c.deal_data + R"(, "sections": {"Other": "x"}})");
    auto paras = styled(readback::read_docx(generate_exec_summary(a, dir).string()));
    // With no details line, only the title paragraph is expected.
    if (c.details.empty()) {
      EXPECT_EQ(paras.size(), 1u);
    } else {
      ASSERT_EQ(paras.size(), 2u);
      EXPECT_EQ(paras[1], (std::pair<std::string, std::string>{"", c.details}));
    }
  }
}

TEST(MemoPdfLayout, TitleHeadingsRulesAndWindows1252) {
  json::object a = obj(R"({"deal_data": {"property_name": "Caf\u00e9 \u2014 One \u2192"},
    "sections": {"Risks \u201cA\u201d": "short", "Empty": ""}})");
  // Called without fonts, the layout reports unicode false; the arrow, which has no Windows-1252
  // byte, becomes '?'.
  MemoLayout l = layout_memo(a);
  EXPECT_FALSE(l.unicode);
  ASSERT_EQ(l.pages, 1);
  ASSERT_EQ(l.texts.size(), 4u);  // an empty section text draws nothing
  EXPECT_EQ(l.texts[0].text, "Caf\xE9 \x97 One ?");
  EXPECT_TRUE(l.texts[0].bold);
  EXPECT_EQ(l.texts[0].size, 18);
  EXPECT_NEAR(l.texts[0].x, 11, 1e-9);  // margin plus cell padding
  EXPECT_EQ(l.texts[1].text, "Risks \x93" "A\x94");
  EXPECT_EQ(l.texts[1].size, 13);
  EXPECT_EQ(l.texts[2].text, "short");
  EXPECT_FALSE(l.texts[2].bold);
  EXPECT_EQ(l.texts[3].text, "Empty");
  ASSERT_EQ(l.rules.size(), 2u);
  // Title cell 12 + 4 space, heading cell 10: the first rule at y = 36.
  EXPECT_NEAR(l.rules[0].y1, 36, 1e-9);
  // Rules run from x 10 to x 200, 190 mm wide. Text starts 1 mm in at x 11, which leaves 188 mm
  // for a line.
  EXPECT_NEAR(l.rules[0].x1, 10, 1e-9);
  EXPECT_NEAR(l.rules[0].x2, 200, 1e-9);
  // 3 space + one 5 mm line + 6 space + 10 heading cell.
  EXPECT_NEAR(l.rules[1].y1, 36 + 3 + 5 + 6 + 10, 1e-9);
}

TEST(MemoPdfLayout, WrapsJustifiesAndBreaksPages) {
  std::string para;
  for (int i = 0; i < 60; ++i) para += "word" + std::to_string(i) + " ";
  para += "end";
  std::string text = para + "\n\nlast";
  json::object a = obj(R"({"deal_data": {}, "sections": {"S": ""}})");
  a["sections"].as_object()["S"] = text;
  MemoLayout l = layout_memo(a);
  std::vector<const MemoText*> body;
  for (auto& t : l.texts)
    if (!t.bold) body.push_back(&t);
  ASSERT_GE(body.size(), 4u);
  const GlyphWidths& w = helvetica_widths(false);
  // Recomputes a line's width in mm from Helvetica units at 10 pt: units * 10 / 1000 gives points,
  // * 25.4 / 72 converts to mm, then word_space is added per blank.
  auto width = [&](const MemoText& t) {
    double units = 0;
    int blanks = 0;
    for (unsigned char c : t.text) {
      units += w[c];
      blanks += c == ' ';
    }
    return units * 10 / 1000 * 25.4 / 72 + blanks * t.word_space;
  };
  // Every wrapped line but the paragraph's last fills the 188 mm exactly.
  std::size_t last_of_para = body.size() - 2;
  for (std::size_t i = 0; i < last_of_para; ++i) {
    EXPECT_NEAR(width(*body[i]), 188, 1e-6) << i;
    EXPECT_GT(body[i]->word_space, 0);
  }
  // A paragraph's last line is not justified and keeps word_space 0.
  EXPECT_EQ(body[last_of_para]->word_space, 0);
  EXPECT_EQ(body.back()->text, "last");
  // The empty line between the paragraphs still takes its 5 mm.
  EXPECT_NEAR(body.back()->y - body[last_of_para]->y, 10, 1e-9);

  // Enough lines to run over the first page.
  std::string many;
  // Eighty 'line' rows overflow one page; no text may sit below y 277.
  for (int i = 0; i < 80; ++i) many += "line\n";
  a["sections"].as_object()["S"] = many;
  MemoLayout m = layout_memo(a);
  EXPECT_EQ(m.pages, 2);
  for (auto& t : m.texts) EXPECT_LE(t.y, 277.0);
  const MemoText* first_p2 = nullptr;
  for (auto& t : m.texts)
    if (t.page == 1 && !first_p2) first_p2 = &t;
  ASSERT_NE(first_p2, nullptr);
  // 10 + 2.5 + 0.3 * 10 pt in mm (about 1.058) gives about 13.558 mm for the first text on page 2.
  EXPECT_NEAR(first_p2->y, 10 + 2.5 + 0.3 * 10 * 25.4 / 72, 1e-9);
}

// A 400-character word without blanks is wider than a line, so it is cut across several lines;
// joining the non-bold texts must give back every character.
TEST(MemoPdfLayout, LongWordIsCut) {
  json::object a = obj(R"({"deal_data": {}, "sections": {"S": ""}})");
  a["sections"].as_object()["S"] = std::string(400, 'W');
  MemoLayout l = layout_memo(a);
  std::string joined;
  int lines = 0;
  for (auto& t : l.texts)
    if (!t.bold) {
      joined += t.text;
      ++lines;
    }
  EXPECT_EQ(joined, std::string(400, 'W'));
  EXPECT_GT(lines, 1);
}

// The em dash and é are both in Windows-1252, so core Helvetica is used with no embedded font
// file. 80 lines fill two pages, hence '/Count 2'. The em dash stays in the file name as UTF-8
// while spaces become '_'.
TEST_F(Memos, PdfFileIsWritten) {
  std::string many;
  for (int i = 0; i < 80; ++i) many += "line \xE2\x80\x94 \xC3\xA9\n";
  json::object a = obj(R"({"deal_data": {"property_name": "Oak \u2014 Park"}, "sections": {"S": ""}})");
  a["sections"].as_object()["S"] = many;
  fs::path p = export_pdf(a, dir / "exports");
  EXPECT_EQ(p.filename(), "Oak_\xE2\x80\x94_Park_memo.pdf");
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pdf = ss.str();
  EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
  EXPECT_NE(pdf.find("/BaseFont /Helvetica"), std::string::npos);
  EXPECT_EQ(pdf.find("/FontFile"), std::string::npos);  // core font, not embedded
  EXPECT_NE(pdf.find("/Count 2"), std::string::npos);
  EXPECT_NE(pdf.find("%%EOF"), std::string::npos);
  // Only the PDF itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "exports"), fs::directory_iterator()), 1);
}

TEST(MemoPdfText, Windows1252Bytes) {
  struct Case {
    const char* utf8;
    const char* bytes;
  } cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"caf\u00e9 \u00ff \u00a0", "caf\xE9 \xFF \xA0"},
      {"\u20ac \u2026 \u2022 \u2013 \u2014 \u2122", "\x80 \x85 \x95 \x96 \x97 \x99"},
      {"\u2018a\u2019 \u201cb\u201d \u0160\u017e\u0178", "\x91" "a\x92 \x93" "b\x94 \x8A\x9E\x9F"},
      {"\u2192 \u2265 \u03a9 \u4e2d \U0001F600", "? ? ? ? ?"},
      {"\u0081\u0090", "??"},  // C1 controls: the code page puts other characters there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(to_cp1252(c.utf8), c.bytes);
  }
  // Maps a code point to its code page byte: U+20AC goes to 0x80, while U+0080 has no byte at all.
  EXPECT_EQ(cp1252_byte(0x20AC), std::optional<unsigned char>(0x80));
  EXPECT_EQ(cp1252_byte(0x0080), std::nullopt);
  // The core fonts measure every character the code page adds, so that
  // justified lines come out the right width.
  for (int b = 0x80; b < 0xA0; ++b)
    if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) {
      EXPECT_GT(helvetica_widths(false)[static_cast<std::size_t>(b)], 0) << b;
      EXPECT_GT(helvetica_widths(true)[static_cast<std::size_t>(b)], 0) << b;
    }
}

// Unicode is needed only when the title, a heading or a body holds a character outside
// Windows-1252. The em dash, curly quotes, euro and ellipsis stay on the code page; the arrow, ≥,
// Ω and the CJK sign do not.
TEST(MemoPdfText, NeedsUnicodeOnlyBeyondWindows1252) {
  struct Case {
    const char* json;
    bool unicode;
  } cases[] = {
      {R"({"deal_data": {"property_name": "Oak \u2014 Park"}, "sections": {"A \u201cB\u201d": "\u20ac \u2026"}})", false},
      {R"({"deal_data": {"property_name": "Oak \u2192 Park"}, "sections": {}})", true},
      {R"({"deal_data": {}, "sections": {"\u03a9": "x"}})", true},
      {R"({"deal_data": {}, "sections": {"S": "DSCR \u2265 1.25"}})", true},
      {R"({"deal_data": {}, "sections": {"S": "\u4e2d"}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(memo_needs_unicode(obj(c.json)), c.unicode);
  }
}

namespace {
// Loads a face from memo_font_dir(); nullopt when the file cannot be read or parsed.
std::optional<TrueTypeMetrics> dejavu(const char* name) {
  return TrueTypeMetrics::load((fs::path(memo_font_dir()) / name).string());
}
}  // namespace

TEST(MemoPdfText, TrueTypeMetricsFromTheFontFile) {
  auto regular = dejavu("DejaVuSans.ttf");
  ASSERT_TRUE(regular) << "fonts-dejavu-core is installed by scripts/install-deps";
  for (char32_t c : {U'A', U'\u2014', U'\u2192', U'\u2265', U'\u03a9', U'\u0416', U'?'}) EXPECT_TRUE(regular->has_glyph(c)) << int(c);
  for (char32_t c : {U'\u4e2d', U'\U0001F600', U'\uFFFF'}) EXPECT_FALSE(regular->has_glyph(c)) << int(c);
  // DejaVu Sans: 2048 units per em; "A" advances 1401 units, a blank 651.
  EXPECT_NEAR(regular->width(U'A'), 1401 * 1000.0 / 2048, 1e-9);
  EXPECT_NEAR(regular->width(U' '), 651 * 1000.0 / 2048, 1e-9);
  EXPECT_FALSE(TrueTypeMetrics::parse("not a font"));
  EXPECT_FALSE(TrueTypeMetrics::parse(std::string("\0\1\0\0\0\x40", 6)));  // claims 64 tables, holds none
  EXPECT_FALSE(TrueTypeMetrics::load("/nonexistent/font.ttf"));
}

TEST(MemoPdfLayout, UnicodeFontLayout) {
  auto regular = dejavu("DejaVuSans.ttf");
  auto bold = dejavu("DejaVuSans-Bold.ttf");
  ASSERT_TRUE(regular && bold);
  json::object a = obj(R"({"deal_data": {"property_name": "Oak \u2192 Park \u4e2d"}, "sections": {"S": ""}})");
  std::string para;
  for (int i = 0; i < 80; ++i) para += "\xD0\x96\xD0\xB8\xD0\xBB" + std::to_string(i) + " ";  // "Жил<i> "
  a["sections"].as_object()["S"] = para + "\xF0\x9F\x98\x80 end";
  // Passing both faces turns unicode on. Characters the regular face lacks, the CJK sign in the
  // title and the emoji in the body, are drawn as '?'.
  MemoLayout l = layout_memo(a, {&*regular, &*bold});
  EXPECT_TRUE(l.unicode);
  EXPECT_EQ(l.texts[0].text, "Oak \xE2\x86\x92 Park ?");
  // Justified lines come as one text per word, placed so that each line
  // spans the 188 mm text width; the last line is left-aligned in one piece.
  std::map<double, std::vector<const MemoText*>> lines;
  for (auto& t : l.texts)
    if (!t.bold) lines[t.y].push_back(&t);
  ASSERT_GE(lines.size(), 2u);
  auto width = [&](const MemoText& t) {
    double u = 0;
    for (char32_t c : to_u32(t.text)) u += regular->width(c);
    return u * 10 / 1000 * 25.4 / 72;
  };
  std::size_t n = 0;
  std::string words;
  for (auto& [y, texts] : lines) {
    ++n;
    for (auto* t : texts) words += t->text + " ";
    if (n == lines.size()) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_NEAR(texts[0]->x, 11, 1e-9);
      continue;
    }
    ASSERT_GT(texts.size(), 1u);
    EXPECT_NEAR(texts.front()->x, 11, 1e-9);
    // The last word's right edge must land at 11 + 188 = 199 mm.
    EXPECT_NEAR(texts.back()->x + width(*texts.back()), 11 + 188, 1e-6);
    for (auto* t : texts) EXPECT_EQ(t->word_space, 0);
  }
  // Rejoining the words with blanks must rebuild the paragraph, the emoji as '?', so no word was
  // lost or split.
  EXPECT_EQ(words, para + "? end ");
}
