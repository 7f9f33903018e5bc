// Parts read in pieces against the same parts read whole: the zip member's
// bytes and errors, and the pull parser's events and errors, for pieces of
// every small size (so every token is cut somewhere).
#include "ooxml/xml_util.hpp"
#include "ooxml/zip_reader.hpp"
#include "unit/ooxml/pull_events.hpp"
#include "unit/ooxml/zip_builder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace tolvane;

namespace {

std::vector<std::string> streamed(const std::string& text, std::size_t piece) {
  std::size_t at = 0;
  XmlStreamPull p(
      [&](std::string& out, std::size_t max) {
        std::size_t n = std::min(max, text.size() - at);
        out.append(text, at, n);
        at += n;
        return n;
      },
      piece);
  return testutil::events(p);
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The member read through ZipReader::open in pieces of `piece` bytes, or
// the error it gave.
std::string read_in_pieces(ZipReader& z, const std::string& name, std::size_t piece) {
  try {
    std::unique_ptr<ZipPart> part = z.open(name);
    std::string out;
    while (part->read(out, piece) > 0) {
    }
    return out;
  } catch (const OoxmlError& e) {
    return "error: " + e.text();
  }
}

std::string read_whole(ZipReader& z, const std::string& name) {
  try {
    return z.read(name);
  } catch (const OoxmlError& e) {
    return "error: " + e.text();
  }
}

}  // namespace

TEST(XmlStreamPull, SameEventsAsTheWholeText) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "Unit " + std::to_string(i) + " &amp; &#233; ";
  const std::string docs[] = {
      R"(<?xml version="1.0"?><!-- c --><x:row r="3"><c r='B3' t="s"/><v>a &amp; b &#233;&#x41;&bogus;</v>)"
      R"(<t><![CDATA[<raw>&amp;]] ]]></t></x:row>)",
      R"(<sheetData><row r="1"><c r="A1" x="a>b/>c" t='q"uote'><v>1</v></c><c r="B1" x='>'/></row>)"
      "<?pi with > inside?><!-- a > b < c --><row r=\"2\">\n  <c r=\"A2\" t=\"inlineStr\"><is><t>" +
          long_text + "</t></is></c>\n</row></sheetData>",
      "<a>" + std::string(5000, 'x') + "</a>",
      "<a/>",
      "",
      // Broken texts: the same error, wherever the pieces fall.
      "<row r=\"1", "<row", "<a><!-- open", "<a b=c>", "<a><b/>", "</a>", "<a><![CDATA[x</a>",
      "<!DOCTYPE a><a/>", "<a x=\"1>\"></b>",
  };
  for (const auto& doc : docs) {
    XmlPull whole(doc);
    const auto want = testutil::events(whole);
    for (std::size_t piece : {1, 2, 3, 5, 8, 13, 64, 4096, 65536}) EXPECT_EQ(streamed(doc, piece), want) << doc << " in pieces of " << piece;
  }
}

TEST(ZipPart, SameBytesAndErrorsAsReadingWhole) {
  testutil::TempFile f("parts.zip");
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "<row r=\"" + std::to_string(i) + "\"/>\n";
  const std::string zeros(2'000'000, '\0');
  testutil::write_zip(f.path(), {{"big.xml", big}, {"small.xml", "<a/>"}, {"empty.xml", ""}, {"zeros", zeros}});
  {
    ZipReader z(f.path());
    for (const char* name : {"big.xml", "small.xml", "empty.xml", "zeros", "missing.xml"})
      for (std::size_t piece : {1, 7, 4096, 65536}) {
        if (piece == 1 && std::string_view(name) != "small.xml") continue;  // slow, and nothing new
        EXPECT_EQ(read_in_pieces(z, name, piece), read_whole(z, name)) << name << " in pieces of " << piece;
      }
  }
  {
    // Over the caps: refused on the entry's word, in the same words.
    ZipLimits limits;
    limits.ratio_floor = 1'000'000;
    ZipReader a(f.path(), limits), b(f.path(), limits);
    EXPECT_EQ(read_in_pieces(a, "zeros", 65536), read_whole(b, "zeros"));
    EXPECT_EQ(read_whole(b, "zeros").rfind("error: ", 0), 0u);
  }
  // Damaged inside the deflate stream, and a checksum that does not match.
  std::string bytes = file_bytes(f.path());
  std::string damaged = bytes;
  for (size_t i = 200; i < 600; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
  std::string wrong_crc = bytes;
  std::size_t central = wrong_crc.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  wrong_crc[central + 16] = static_cast<char>(wrong_crc[central + 16] ^ 0x01);  // big.xml's CRC-32
  std::size_t local = wrong_crc.find(std::string("PK\x03\x04", 4));
  wrong_crc[local + 14] = static_cast<char>(wrong_crc[local + 14] ^ 0x01);
  for (const std::string& variant : {damaged, wrong_crc}) {
    testutil::write_bytes(f.path(), variant);
    ZipReader a(f.path()), b(f.path());
    const std::string whole = read_whole(b, "big.xml");
    EXPECT_EQ(whole.rfind("error: ", 0), 0u) << whole.substr(0, 80);
    EXPECT_EQ(read_in_pieces(a, "big.xml", 65536), whole);
    EXPECT_EQ(read_in_pieces(a, "big.xml", 4096), whole);
  }
}
