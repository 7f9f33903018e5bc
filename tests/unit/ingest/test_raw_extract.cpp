/*
 * Tests the extractor's dispatch and its plain-text formats. The cases cover how a path's suffix
 * picks a reader, how page-range text resolves to page numbers, and how values and whole records
 * flatten to text. They also cover how UTF-8 errors are worded and how CSV and TXT bytes are
 * parsed. Each test runs a case table through one function, and extract_raw is used only where a
 * file on disk is needed.
 */
#include "ingest/raw_extract.hpp"
#include "unit/ooxml/zip_builder.hpp"

#include <gtest/gtest.h>

using namespace tolvane;

static const std::string FIX = std::string(TOLVANE_FIXTURES) + "/ingest/";

// The suffix comes only from the last path component and keeps its case. A name whose only dot
// comes first, or which ends in a dot, has no suffix, and a dot in a directory name does not
// count.
TEST(Dispatch, SuffixRules) {
  struct Case {
    const char *path, *suffix;
  } cases[] = {
      {"docs/report.final.PDF", ".PDF"}, {"a/.txt", ""},       {"notes.", ""},
      {"noext", ""},                     {"x.y/data.tsv", ".tsv"}, {"dir.d/file", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(file_suffix(c.path), c.suffix) << c.path;
}

// The message names the suffix in lower case, and a path with no suffix leaves nothing after the
// colon.
TEST(Dispatch, UnsupportedTypesNameTheLowerCasedSuffix) {
  struct Case {
    const char *path, *message;
  } cases[] = {
      {"data.tsv", "Unsupported file type: .tsv"},
      {"PHOTO.PNG", "Unsupported file type: .png"},
      {"README", "Unsupported file type: "},
      {".txt", "Unsupported file type: "},
  };
  for (const auto& c : cases) {
    try {
      extract_raw(c.path);
      ADD_FAILURE() << c.path;
    } catch (const UnsupportedFileType& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Dispatch, UpperCaseSuffixReachesItsReaderAndMissingFilesAreUnreadable) {
  testutil::TempFile f("NOTES.TXT");
  testutil::write_bytes(f.path(), "a\r\nb\rc\n");
  // NOTES.TXT reaches the text reader, so suffix matching ignores case, and that reader folds CR
  // and CRLF to LF.
  json::value raw = extract_raw(f.path());
  EXPECT_EQ(dump_answer(raw), R"({"file_type":"txt","text":"a\nb\nc\n"})");
  for (const char* name : {"gone.csv", "gone.txt", "gone.xlsx", "gone.docx", "gone.pdf"})
    EXPECT_THROW(extract_raw(f.path() + "-" + name), UnreadableFile) << name;
  // A folder that happens to carry a supported suffix is no document either.
  testutil::TempFile d("x");
  std::filesystem::create_directories(d.path() + "/folder.csv");
  // A path with a supported suffix must also be a regular file, so a directory is unreadable
  // rather than dispatched.
  EXPECT_THROW(extract_raw(d.path() + "/folder.csv"), UnreadableFile);
}

// _resolve_pages takes a page count and an optional range and returns one-based pages. No range or
// an empty string selects all pages, and surrounding spaces are ignored. An end past the count is
// clipped and a reversed range is empty. A start of 0 is raised to 1, and 2-3-1 gives 2 and 3. A
// range starting past the count, such as 6-8, is simply empty.
TEST(PageSelection, Ranges) {
  using V = std::vector<std::size_t>;
  struct Case {
    std::optional<std::string> range;
    V want;
  } cases[] = {
      {std::nullopt, {1, 2, 3, 4, 5}}, {"", {1, 2, 3, 4, 5}}, {"2", {2}},      {" 5 ", {5}},
      {"4-9", {4, 5}},                 {"3-2", {}},             {"0-2", {1, 2}}, {"2-3-1", {2, 3}},
      {"+1", {1}},                     {"6-8", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(_resolve_pages(5, c.range), c.want) << c.range.value_or("(none)");
}

// A single page outside 1 to 5, a missing start or end, non-digit text and a decimal each throw.
TEST(PageSelection, Failures) {
  for (const char* bad : {"6", "0", "3-", "-3", "a", "1-b", "1.5", " - "})
    EXPECT_THROW(_resolve_pages(5, std::string(bad)), InvalidPageRange) << bad;
}

// Integers print without a decimal point, but a float 120.0 keeps its .0. Very small and very
// large floats use exponent form, booleans are capitalised, and null prints as empty.
TEST(FlatText, CellForms) {
  struct Case {
    json::value v;
    const char* want;
  } cases[] = {
      {json::value("x"), "x"},   {json::value(""), ""},         {json::value(120), "120"},
      {json::value(-7), "-7"},   {json::value(120.0), "120.0"}, {json::value(0.05), "0.05"},
      {json::value(1e-05), "1e-05"}, {json::value(1e16), "1e+16"}, {json::value(true), "True"},
      {json::value(false), "False"}, {json::value(nullptr), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_text(c.v), c.want) << dump_answer(c.v);
}

// Each file_type has its own layout. An xlsx record gives a Sheet line before each sheet's rows. A
// pdf record gives its tables before its page texts, with no page markers. A docx record gives
// paragraphs before tables. A record missing its lists, an unknown file_type, or a value that is
// not an object gives empty text.
TEST(FlatText, EveryShape) {
  struct Case {
    const char *raw, *want;
  } cases[] = {
      {R"({"file_type":"xlsx","sheets":[{"name":"S1","rows":[["",""],["","a",1,2.5,true]]},{"name":"S2","rows":[]}]})",
       "Sheet: S1\n\t\n\ta\t1\t2.5\tTrue\nSheet: S2"},
      {R"({"file_type":"csv","rows":[["a","b"],[],["c"]]})", "a\tb\n\nc"},
      {R"({"file_type":"pdf","tables":[[["a",null],[],[null,null]]],"text_pages":[{"page":2,"text":"p2\nmore"},{"page":4,"text":"p4"}]})",
       "a\t\n\t\np2\nmore\np4"},
      {R"({"file_type":"docx","paragraphs":["  lead","b"],"tables":[[["x","y\nz"]]]})", "  lead\nb\nx\ty\nz"},
      {R"({"file_type":"txt","text":"t\tx"})", "t\tx"},
      {R"({"file_type":"pdf"})", ""},
      {R"({"file_type":"txt"})", ""},
      {R"({"file_type":"odt","text":"x"})", ""},
      {R"([1,2])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_to_text(parse_json(c.raw)), c.want) << c.raw;
}

// Each message gives the offending byte in lower-case hex with its position. Where a valid lead
// byte and continuation bytes come before the fault, or the data ends early, it gives a byte range
// instead.
TEST(Utf8, DecoderMessages) {
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"ab\xA9", "'utf-8' codec can't decode byte 0xa9 in position 2: invalid start byte"},
      {"\xC0\x80", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
      {"x\xE4\x41", "'utf-8' codec can't decode byte 0xe4 in position 1: invalid continuation byte"},
      {"\xE4\xB8\x41", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xED\xA0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"ok\xE4\xB8", "'utf-8' codec can't decode bytes in position 2-3: unexpected end of data"},
      {"\xF4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
  };
  for (const auto& c : cases) {
    try {
      check_utf8(c.bytes);
      ADD_FAILURE() << c.message;
    } catch (const InvalidUtf8& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_NO_THROW(check_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
}

// Rows may end in LF, CRLF or a lone CR, and line breaks inside quoted fields are kept as written.
// Doubled quotes stand for one quote, spaces around fields are kept, and a blank line becomes an
// empty row. Text after a closing quote joins the field, and a quote inside an unquoted field is
// literal. An unterminated quote runs to the end of input, and empty input gives no rows.
TEST(Csv, QuotingAndLineEnds) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"a,b\n1,2\n", R"([["a","b"],["1","2"]])"},
      {"a,b\r\n1,2", R"([["a","b"],["1","2"]])"},
      {"a,b\r1,2\r", R"([["a","b"],["1","2"]])"},
      {"\"x, y\",\"line\r\nbreak\",\"say \"\"hi\"\"\"\n", R"([["x, y","line\r\nbreak","say \"hi\""]])"},
      {"\n\na\n", R"([[],[],["a"]])"},
      {"a,\n,\n\"\"\n", R"([["a",""],["",""],[""]])"},
      {" a , b \n", R"([[" a "," b "]])"},
      {"\"ab\"cd,e\"f\n", R"([["abcd","e\"f"]])"},
      {"\"open\nfield", R"([["open\nfield"]])"},
      {"", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_answer(parse_csv(c.text)), c.want) << c.text;
}

TEST(Csv, RealFiles) {
  struct Case {
    const char *file, *want_text;
  } cases[] = {
      {"csv-spectrum-newlines_crlf.csv", "a\tb\tc\n1\t2\t3\nOnce upon \r\na time\t5\t6\n7\t8\t9"},
      {"csvkit-mac_newlines.csv", "a\tb\tc\n1\t2\t3\nOnce upon\ra time\t5\t6"},
      {"csvkit-bad_skip_lines.csv", nullptr},
      {"csvkit-test_utf8_bom.csv", "foo\tbar\tbaz\n1\t2\t3\n4\t5\t\xCA\xA4"},
  };
  for (const auto& c : cases) {
    json::value raw = extract_raw(FIX + c.file);
    // A null want_text only checks that the file extracts; that file's rows are checked one by one
    // below.
    if (c.want_text) {
      EXPECT_EQ(raw_to_text(raw), c.want_text) << c.file;
    }
  }
  const json::value skip = extract_raw(FIX + "csvkit-bad_skip_lines.csv");
  const auto& rows = skip.at("rows").as_array();
  ASSERT_GE(rows.size(), 5u);
  EXPECT_TRUE(rows[0].as_array().empty());
  EXPECT_EQ(dump_answer(rows[3]), R"(["column_a","column_b","column_c"])");
  EXPECT_EQ(rows[4].as_array().size(), 4u);  // a ragged row keeps its own length
  try {
    extract_raw(FIX + "csvkit-test_latin1.csv");
    ADD_FAILURE();
  } catch (const InvalidUtf8& e) {
    // Invalid UTF-8 in a CSV surfaces as InvalidUtf8, not as UnreadableFile.
    EXPECT_NE(std::string(e.what()).find("can't decode byte 0xa9"), std::string::npos) << e.what();
  }
}

TEST(Txt, FoldsLineEndsAndRefusesInvalidUtf8) {
  // A CRLF pair folds to one LF and a lone CR to LF, so "\n\r\n\r" gives three newlines.
  EXPECT_EQ(fold_line_ends("a\r\nb\rc\n\r\n\rd"), "a\nb\nc\n\n\nd");
  testutil::TempFile f("bad.txt");
  testutil::write_bytes(f.path(), "caf\xE9\r\n");
  // A .txt file must be valid UTF-8 as a whole, so one bad byte fails extraction instead of being
  // replaced.
  EXPECT_THROW(extract_raw(f.path()), InvalidUtf8);
}
