// Markdown as Word: the inline marks, the block reading of messy model
// output, and the rendered document read back from its XML (lists with a
// numbering part, tables with a shaded header, rules, no mark left, every
// word in order).
#include "ooxml/markdown_docx.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::markdown;

namespace {

struct RunCase {
  std::string input;
  std::vector<DocxRun> expected;
};

bool same(const DocxRuns& a, const DocxRuns& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].text != b[i].text || a[i].bold != b[i].bold || a[i].italic != b[i].italic) return false;
  return true;
}

std::string show(const DocxRuns& runs) {
  std::string out;
  for (const auto& r : runs) out += "[" + r.text + (r.bold ? "|b" : "") + (r.italic ? "|i" : "") + "]";
  return out;
}

std::string local(const char* name) {
  std::string s = name;
  auto c = s.find(':');
  return c == std::string::npos ? s : s.substr(c + 1);
}

// Every element with this local name, in document order.
void collect(pugi::xml_node n, const std::string& name, std::vector<pugi::xml_node>& out) {
  for (auto c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    if (local(c.name()) == name) out.push_back(c);
    collect(c, name, out);
  }
}

std::vector<pugi::xml_node> all(pugi::xml_node n, const std::string& name) {
  std::vector<pugi::xml_node> out;
  collect(n, name, out);
  return out;
}

std::string text_of(pugi::xml_node n) {
  std::string out;
  for (auto t : all(n, "t")) out += t.text().get();
  return out;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct Rendered {
  ZipPackage pkg;
  pugi::xml_document doc;
  pugi::xml_node body;
};

Rendered render(const std::string& markdown, const RenderOptions& options = {}) {
  DocxWriter w = DocxWriter::create_new();
  render_markdown(w, markdown, options);
  auto path = std::filesystem::temp_directory_path() / ("md_docx_" + std::to_string(::getpid()) + ".docx");
  {
    std::ofstream(path, std::ios::binary) << w.to_bytes();
  }
  Rendered r{ZipPackage::read(path.string()), {}, {}};
  std::filesystem::remove(path);
  EXPECT_TRUE(r.doc.load_string(r.pkg.get("word/document.xml").c_str()));
  r.body = r.doc.document_element().first_child();
  return r;
}

// Model output as it comes: a list straight after a paragraph, nested
// lists, bullets then numbers, a table without its outer pipes, a ragged
// row, an escaped pipe, bold inside a cell, a table of pipe-led rows without
// a delimiter row, a rule, and marks that are not emphasis.
const char* MESSY = R"(# Deal **Overview**
Intro line with *italic* and **bold** text.
- first item
- second item
  - nested *one*
  - nested two
1. step one
2. step two

Metric | Value | Note
--- | ---: | ---
NOI | $349,447 | **strong**
Cap \| rate | 5.64%
Ragged | a | b | extra

| Lead | Pipes |
| only | rows |
---
Closing paragraph_with_snake_case and 5 * 3 math, **unclosed bold.)";

}  // namespace

TEST(MarkdownInline, MarksBecomeFormatting) {
  const std::vector<RunCase> cases = {
      {"plain", {{"plain", false, false, false}}},
      {"a **bold** b", {{"a ", false, false, false}, {"bold", true, false, false}, {" b", false, false, false}}},
      {"*it* and _it_", {{"it", false, true, false}, {" and ", false, false, false}, {"it", false, true, false}}},
      {"***both***", {{"both", true, true, false}}},
      {"**Bold with *italic* inside**",
       {{"Bold with ", true, false, false}, {"italic", true, true, false}, {" inside", true, false, false}}},
      {"snake_case_name stays", {{"snake_case_name stays", false, false, false}}},
      {"5 * 3 = 15", {{"5 * 3 = 15", false, false, false}}},
      {"an **unclosed mark", {{"an unclosed mark", false, false, false}}},
      {R"(escaped \*star\* and \| pipe)", {{"escaped *star* and | pipe", false, false, false}}},
      {"`code` span", {{"code span", false, false, false}}},
      {"see [the OM](om.pdf)", {{"see the OM (om.pdf)", false, false, false}}},
      {"one<br>two", {{"one\ntwo", false, false, false}}},
  };
  for (const auto& c : cases) {
    DocxRuns got = parse_inline(c.input);
    EXPECT_TRUE(same(got, c.expected)) << c.input << " -> " << show(got);
  }
}

TEST(MarkdownBlocks, MessyModelOutput) {
  std::vector<Block> b = parse_blocks(MESSY);
  std::vector<BlockKind> kinds;
  for (const auto& x : b) kinds.push_back(x.kind);
  using K = BlockKind;
  ASSERT_EQ(kinds, (std::vector<K>{K::Heading, K::Paragraph, K::ListItem, K::ListItem, K::ListItem, K::ListItem,
                                   K::ListItem, K::ListItem, K::Table, K::Table, K::Rule, K::Paragraph}));
  EXPECT_EQ(b[0].level, 1);
  EXPECT_EQ(plain_text(b[0].runs), "Deal Overview");
  // Nesting by indent; the numbered items open a list of their own.
  EXPECT_EQ((std::vector<int>{b[2].level, b[3].level, b[4].level, b[5].level, b[6].level, b[7].level}),
            (std::vector<int>{0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(b[2].list, b[5].list);
  EXPECT_NE(b[5].list, b[6].list);
  EXPECT_TRUE(b[6].numbered);
  EXPECT_FALSE(b[4].numbered);

  const Block& t = b[8];
  ASSERT_EQ(t.rows.size(), 4u);  // the delimiter row is not a row
  for (const auto& row : t.rows) EXPECT_EQ(row.size(), 4u);  // padded to the widest row; nothing dropped
  EXPECT_EQ(plain_text(t.rows[2][0]), "Cap | rate");
  EXPECT_EQ(plain_text(t.rows[2][2]), "");
  EXPECT_EQ(plain_text(t.rows[3][3]), "extra");
  ASSERT_EQ(t.rows[1][2].size(), 1u);
  EXPECT_TRUE(t.rows[1][2][0].bold);
  EXPECT_EQ(t.rows[1][2][0].text, "strong");
  EXPECT_EQ(t.right_aligned, (std::vector<bool>{false, true, false, false}));

  const Block& lead = b[9];
  ASSERT_EQ(lead.rows.size(), 2u);
  EXPECT_EQ(plain_text(lead.rows[1][1]), "rows");
}

TEST(MarkdownRender, WordListsTablesAndRules) {
  Rendered r = render(MESSY, {1, 18});
  // "#" under a section heading is one level down.
  auto paragraphs = all(r.body, "p");
  ASSERT_FALSE(paragraphs.empty());
  auto style = all(paragraphs[0], "pStyle");
  ASSERT_EQ(style.size(), 1u);
  EXPECT_STREQ(style[0].attribute("w:val").value(), "Heading2");

  // Six list paragraphs, each in a list of the numbering part, nested by level.
  std::vector<std::pair<std::string, std::string>> items;
  for (auto p : paragraphs)
    for (auto num : all(p, "numPr"))
      items.push_back({all(num, "ilvl")[0].attribute("w:val").value(), all(num, "numId")[0].attribute("w:val").value()});
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[2].first, "1");
  EXPECT_EQ(items[0].second, items[3].second);
  EXPECT_NE(items[0].second, items[4].second);
  ASSERT_TRUE(r.pkg.has("word/numbering.xml"));
  pugi::xml_document numbering;
  numbering.load_string(r.pkg.get("word/numbering.xml").c_str());
  std::vector<std::string> formats;
  for (auto num : all(numbering, "num")) {
    std::string abs = all(num, "abstractNumId")[0].attribute("w:val").value();
    for (auto a : all(numbering, "abstractNum"))
      if (abs == a.attribute("w:abstractNumId").value()) formats.push_back(all(a, "numFmt")[0].attribute("w:val").value());
  }
  EXPECT_EQ(formats, (std::vector<std::string>{"bullet", "decimal"}));
  EXPECT_NE(r.pkg.get("word/_rels/document.xml.rels").find("numbering.xml"), std::string::npos);
  EXPECT_NE(r.pkg.get("[Content_Types].xml").find("/word/numbering.xml"), std::string::npos);

  // Two tables, header rows repeated and shaded, cells in the asked size.
  auto tables = all(r.body, "tbl");
  ASSERT_EQ(tables.size(), 2u);
  for (auto t : tables) {
    auto rows = all(t, "tr");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(all(rows[0], "tblHeader").size(), 1u);
    for (auto tc : all(rows[0], "tc")) EXPECT_FALSE(all(tc, "shd").empty());
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(all(rows[i], "shd").empty());
  }
  EXPECT_EQ(all(all(tables[0], "tr")[1], "tc").size(), 4u);
  EXPECT_EQ(all(all(tables[0], "tr")[1], "b").size(), 1u);  // **strong**
  EXPECT_EQ(all(tables[0], "gridCol").size(), 4u);
  EXPECT_EQ(all(r.body, "pBdr").size(), 1u);

  // No mark left in any paragraph; every word in its place.
  for (auto p : paragraphs) {
    std::string t = text_of(p);
    EXPECT_EQ(t.find("**"), std::string::npos) << t;
    EXPECT_EQ(t.find("|---"), std::string::npos) << t;
    EXPECT_NE(t.substr(0, 1), "#") << t;
    EXPECT_NE(t.substr(0, 2), "- ") << t;
  }
  std::string all_text;
  for (auto p : paragraphs) all_text += text_of(p) + " ";
  EXPECT_EQ(words(all_text),
            words("Deal Overview Intro line with italic and bold text. first item second item nested one nested two "
                  "step one step two Metric Value Note NOI $349,447 strong Cap | rate 5.64% Ragged a b extra "
                  "Lead Pipes only rows Closing paragraph_with_snake_case and 5 * 3 math, unclosed bold."));
}

TEST(MarkdownRender, NumberedListsKeepTheirStartAndTemplateNumberingGrows) {
  DocxWriter w = DocxWriter::create_new();
  render_markdown(w, "3. third\n4. fourth\n\npara\n\n1. again");
  auto path = std::filesystem::temp_directory_path() / ("md_start_" + std::to_string(::getpid()) + ".docx");
  std::ofstream(path, std::ios::binary) << w.to_bytes();
  // The document reopened (as a firm's template is) gains further lists.
  DocxWriter again = DocxWriter::open(path.string());
  render_markdown(again, "- bullet");
  std::ofstream(path, std::ios::binary) << again.to_bytes();
  ZipPackage pkg = ZipPackage::read(path.string());
  std::filesystem::remove(path);
  pugi::xml_document numbering;
  numbering.load_string(pkg.get("word/numbering.xml").c_str());
  auto abstracts = all(numbering, "abstractNum");
  auto nums = all(numbering, "num");
  ASSERT_EQ(abstracts.size(), 3u);
  ASSERT_EQ(nums.size(), 3u);
  EXPECT_STREQ(all(all(abstracts[0], "lvl")[0], "start")[0].attribute("w:val").value(), "3");
  EXPECT_STREQ(all(all(abstracts[1], "lvl")[0], "start")[0].attribute("w:val").value(), "1");
  EXPECT_STREQ(all(all(abstracts[2], "lvl")[0], "numFmt")[0].attribute("w:val").value(), "bullet");
  // Every abstract definition precedes every instance, as Word requires.
  std::vector<std::string> order;
  for (auto c : numbering.document_element().children()) order.push_back(local(c.name()));
  EXPECT_EQ(order, (std::vector<std::string>{"abstractNum", "abstractNum", "abstractNum", "num", "num", "num"}));
  std::set<std::string> ids;
  for (auto n : nums) ids.insert(n.attribute("w:numId").value());
  EXPECT_EQ(ids.size(), 3u);
}
