/*
 * Tests the package reader and the XML helpers against small archives that libzip writes into
 * temporary files. It covers name lookup, refusal of non-zip and damaged input, limits on inflated
 * size, resolution of relationship targets, and how the DOM and pull parsers treat document type
 * declarations, entities and truncated text. Every refusal must surface as OoxmlError rather than
 * another exception type.
 */
#include "ooxml/xml_util.hpp"
#include "ooxml/zip_reader.hpp"
#include "unit/ooxml/pull_events.hpp"
#include "unit/ooxml/zip_builder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace tolvane;

// An exact name hits first; failing that, lookup ignores case and a leading slash, so
// "/XL/Workbook.xml" finds the lowercase member. A missing part is false for has and
// read_if_exists but throws on read.
TEST(ZipReader, ReadsMembersExactlyThenIgnoringCase) {
  testutil::TempFile f("p.zip");
  testutil::write_zip(f.path(), {{"xl/workbook.xml", "<workbook/>"}, {"[Content_Types].xml", "<Types/>"}});
  ZipReader z(f.path());
  EXPECT_EQ(z.read("xl/workbook.xml"), "<workbook/>");
  EXPECT_EQ(z.read("/XL/Workbook.xml"), "<workbook/>");
  EXPECT_FALSE(z.has("xl/styles.xml"));
  EXPECT_FALSE(z.read_if_exists("xl/styles.xml"));
  EXPECT_THROW(z.read("xl/styles.xml"), OoxmlError);
}

TEST(ZipReader, RefusesWhatIsNotAZip) {
  testutil::TempFile f("not.zip");
  // Eight leading bytes that are no zip signature, padded with 600 zeros; a path that does not
  // exist must fail the same way.
  testutil::write_bytes(f.path(), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'));
  EXPECT_THROW(ZipReader{f.path()}, OoxmlError);
  EXPECT_THROW(ZipReader{f.path() + ".missing"}, OoxmlError);
}

TEST(ZipReader, CapsWhatMembersInflateTo) {
  testutil::TempFile f("bomb.zip");
  const std::string zeros(2'000'000, '\0');  // deflates to a few kilobytes
  testutil::write_zip(f.path(), {{"a", zeros}, {"b", "12345"}});
  {
    // 2,000,000 zeros deflating to a few kilobytes are far past 100:1 and above the 1,000,000
    // floor, so a is refused; b's five bytes sit under the floor.
    ZipLimits limits;
    limits.ratio_floor = 1'000'000;  // beyond 1 MB, at most 100:1
    ZipReader z(f.path(), limits);
    EXPECT_THROW(z.read("a"), OoxmlError);
    EXPECT_EQ(z.read("b"), "12345");
  }
  {
    ZipLimits limits;
    // a alone is 2,000,000 bytes and fits; b adds 5 for 2,000,005, over the cap, so the total is
    // counted across reads on one reader and the later read fails.
    limits.max_total = 2'000'003;  // both members together exceed it
    ZipReader z(f.path(), limits);
    EXPECT_EQ(z.read("a").size(), zeros.size());
    EXPECT_THROW(z.read("b"), OoxmlError);
  }
  ZipReader z(f.path());  // the defaults leave a 2 MB part alone
  EXPECT_EQ(z.read("a"), zeros);
}

TEST(ZipReader, DamagedMemberFailsCleanly) {
  testutil::TempFile f("d.zip");
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "row " + std::to_string(i) + "\n";
  testutil::write_zip(f.path(), {{"big.txt", big}});
  std::string bytes;
  {
    FILE* in = std::fopen(f.path().c_str(), "rb");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) bytes.append(buf, n);
    std::fclose(in);
  }
  for (size_t i = 200; i < 600; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);  // inside the deflate stream
  testutil::write_bytes(f.path(), bytes);
  ZipReader z(f.path());
  // Opening succeeds; only inflating the damaged member fails, and it must fail with OoxmlError
  // rather than return wrong text.
  EXPECT_THROW(z.read("big.txt"), OoxmlError);
}

// Targets resolve against the source part's folder. A leading slash starts at the package root, an
// empty source means the root, "." and ".." collapse, and climbing above the root stops there, so
// "a.xml" with "../../../etc/passwd" gives "etc/passwd".
TEST(XmlUtil, ResolvesRelationshipTargets) {
  struct Case {
    const char *source, *target, *want;
  } cases[] = {
      {"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "/xl/worksheets/sheet2.xml", "xl/worksheets/sheet2.xml"},
      {"xl/worksheets/sheet1.xml", "../drawings/d1.xml", "xl/drawings/d1.xml"},
      {"", "word/document.xml", "word/document.xml"},
      {"word/document.xml", "./media/../styles.xml", "word/styles.xml"},
      {"a.xml", "../../../etc/passwd", "etc/passwd"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_target(c.source, c.target), c.want) << c.target;
}

TEST(XmlUtil, ReadsRelationshipsOfAPart) {
  testutil::TempFile f("r.zip");
  testutil::write_zip(
      f.path(),
      {{"xl/_rels/workbook.xml.rels",
        R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
        R"(<Relationship Id="rId2" Type="http://purl.oclc.org/ooxml/officeDocument/relationships/hyperlink" Target="http://example.com/x" TargetMode="External"/>)"
        R"(</Relationships>)"}});
  ZipReader z(f.path());
  // Read from xl/_rels/workbook.xml.rels; internal targets come back resolved to package paths,
  // external ones untouched.
  auto rels = read_relationships(z, "xl/workbook.xml");
  ASSERT_EQ(rels.size(), 2u);
  EXPECT_EQ(rels[0].id, "rId1");
  // The type must match its whole last segment, so "sheet" does not match a worksheet type.
  EXPECT_TRUE(rel_type_is(rels[0].type, "worksheet"));
  EXPECT_FALSE(rel_type_is(rels[0].type, "sheet"));
  EXPECT_EQ(rels[0].target, "xl/worksheets/sheet1.xml");
  EXPECT_TRUE(rels[1].external);
  EXPECT_EQ(rels[1].target, "http://example.com/x");
  // A part with no relationships part gives an empty list, not an error.
  EXPECT_TRUE(read_relationships(z, "xl/other.xml").empty());
}

TEST(XmlUtil, RefusesDocumentTypeDeclarations) {
  const std::string evil =
      R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><r>&x;</r>)";
  XmlPart part;
  // Any DOCTYPE is refused, by the DOM loader at once and by the pull parser as it steps through;
  // broken nesting throws as well.
  EXPECT_THROW(load_xml(part, evil, "evil.xml"), OoxmlError);
  XmlPull pull(evil);
  EXPECT_THROW({
    while (pull.next() != XmlPull::Event::Eof) {
    }
  }, OoxmlError);
  XmlPart broken;
  EXPECT_THROW(load_xml(broken, "<a><b></a>", "broken.xml"), OoxmlError);
}

TEST(XmlUtil, DomKeepsSpaceOnlyText) {
  XmlPart part;
  load_xml(part, R"(<w:p xmlns:w="u"><w:t xml:space="preserve"> </w:t></w:p>)", "p.xml");
  // child_local matches by local name regardless of prefix, and the lone space survives loading.
  EXPECT_EQ(std::string(child_local(part.doc.document_element(), "t").text().get()), " ");
}

// Prefixes are dropped from names, either quote style works, numeric references become UTF-8 text,
// an unknown entity stays literal, CDATA comes through raw, and the declaration and comment give
// no events.
TEST(XmlPull, WalksTagsTextAndAttributes) {
  XmlPull p(R"(<?xml version="1.0"?><!-- c --><x:row r="3"><c r='B3' t="s"/><v>a &amp; b &#233;&#x41;&bogus;</v>)"
            R"(<t><![CDATA[<raw>&amp;]]></t></x:row>)");
  std::vector<std::string> seen = testutil::events(p);
  std::vector<std::string> want = {"<row r=3", "<c r=B3 t=s", "/c", "<v", "'a & b \xC3\xA9" "A&bogus;'", "/v",
                                   "<t", "'<raw>&amp;'", "/t", "/row"};
  EXPECT_EQ(seen, want);
}

TEST(XmlPull, CutOffTagThrows) {
  // Each input stops inside a tag, attribute or comment, has an unquoted value, leaves elements
  // open, or closes one never opened; all must throw rather than quietly reach Eof.
  for (const char* text : {"<row r=\"1", "<row", "<a><!-- open", "<a b=c>", "<a><b/>", "</a>"}) {
    XmlPull p(text);
    EXPECT_THROW({
      while (p.next() != XmlPull::Event::Eof) {
      }
    }, OoxmlError) << text;
  }
}

TEST(ZipReader, PackedSizeBeyondTheFileIsDamagedNotAllocated) {
  // A directory entry may claim any compressed size; one larger than the
  // whole file once made the reader allocate gigabytes before reading.
  testutil::TempFile f("claims.zip");
  const std::string text(5000, 'x');  // deflated, with a known size and checksum
  testutil::write_zip(f.path(), {{"xl/workbook.xml", text}});
  std::ifstream in(f.path(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // The central directory entry starts with this signature; its four bytes at offset 20 hold the
  // compressed size, little-endian, so the loop writes 0xF0000000, over four billion bytes, far
  // beyond the file.
  std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  for (int i = 0; i < 4; ++i) bytes[central + 20 + i] = "\x00\x00\x00\xF0"[i];  // compressed size 0xF0000000
  testutil::write_bytes(f.path(), bytes);
  ZipReader z(f.path());
  // try/catch instead of EXPECT_THROW so the message can be checked; getting past read fails the
  // test.
  try {
    z.read("xl/workbook.xml");
    ADD_FAILURE() << "read";
  } catch (const OoxmlError& e) {
    // Refused on the entry's word, before any buffer is made for it.
    EXPECT_NE(e.text().find("claims more data than the file holds"), std::string::npos) << e.text();
  }
}
