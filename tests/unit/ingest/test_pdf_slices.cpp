// Reading a PDF in slices of its pages: the joined records are the one
// reader's record, on the child's side (real PDFs) and on the parent's side
// (stand-in helpers that print what they were asked for).
#include "ingest/errors.hpp"
#include "ingest/pdf_isolation.hpp"
#include "unit/ingest/pdf_helper.hpp"
#include "ingest/raw_extract.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace tolvane;

namespace {

const std::string FIX = std::string(TOLVANE_FIXTURES);

json::value joined(const std::string& path, const std::optional<std::string>& range, std::size_t slices) {
  json::array tables, pages;
  for (std::size_t i = 0; i < slices; ++i) {
    json::value part = _extract_pdf_slice(path, range, i, slices);
    for (auto& t : part.at("tables").as_array()) tables.push_back(t);
    for (auto& p : part.at("text_pages").as_array()) pages.push_back(p);
  }
  return json::object{{"file_type", "pdf"}, {"tables", tables}, {"text_pages", pages}};
}

using testing_support::Helper;

}  // namespace

TEST(PdfSlices, JoinedSlicesAreTheWholeRecord) {
  struct Case {
    const char* file;
    std::optional<std::string> range;
  } cases[] = {
      {"/ingest/tabula-spanning_cells.pdf", std::nullopt},
      {"/quickscreen/icdar2013-us-009.pdf", std::nullopt},
      {"/quickscreen/icdar2013-us-009.pdf", std::string("2-9")},
      {"/parse/pdfplumber-scotus-transcript-p1.pdf", std::string("")},
  };
  for (const auto& c : cases) {
    const std::string path = FIX + c.file;
    const std::string whole = dump_answer(_extract_pdf(path, c.range));
    for (std::size_t slices : {1, 2, 3, 7}) EXPECT_EQ(dump_answer(joined(path, c.range, slices)), whole) << c.file << " in " << slices;
  }
  // Every slice checks the whole range, so a bad one fails each of them.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_THROW(_extract_pdf_slice(FIX + "/ingest/tabula-spanning_cells.pdf", std::string("99"), i, 2), InvalidPageRange);
}

TEST(PdfSlices, ChildrenGetTheirSliceAndTheRecordsJoinInOrder) {
  // Each child answers with one table and one page naming its slice and the
  // range it was given.
  Helper h(R"(printf '{"file_type":"pdf","tables":[[["%s of %s"]]],"text_pages":[{"page":%s,"text":"r=%s"}]}' "$5" "$6" "$5" "$4")");
  PdfLimits limits;
  limits.slices = 3;
  EXPECT_EQ(dump_answer(extract_pdf_isolated("/x.pdf", std::nullopt, limits)),
            R"({"file_type":"pdf","tables":[[["0 of 3"]],[["1 of 3"]],[["2 of 3"]]],)"
            R"("text_pages":[{"page":0,"text":"r="},{"page":1,"text":"r="},{"page":2,"text":"r="}]})");
  limits.slices = 2;
  EXPECT_EQ(dump_answer(extract_pdf_isolated("/x.pdf", std::string("2-4"), limits).at("text_pages")),
            R"([{"page":0,"text":"r=2-4"},{"page":1,"text":"r=2-4"}])");
}

TEST(PdfSlices, TheEarliestSlicesFailureIsReported) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      // Slice 1 fails, slice 0 reads: slice 1's failure.
      {R"(if [ "$5" = 1 ]; then printf 'unreadable\nbad page 7\n' >&2; exit 1; fi; printf '{"tables":[],"text_pages":[]}')",
       "bad page 7"},
      // Both fail: slice 0's, the earlier pages.
      {R"(printf 'unreadable\nbad in slice %s\n' "$5" >&2; exit 1)", "bad in slice 0"},
      // A record without its lists cannot be joined.
      {R"(printf '{"file_type":"pdf"}')", "garbage"},
  };
  for (const auto& c : cases) {
    Helper h(c.body);
    PdfLimits limits;
    limits.slices = 2;
    try {
      extract_pdf_isolated("/x.pdf", std::nullopt, limits);
      ADD_FAILURE() << c.body;
    } catch (const UnreadableFile& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  Helper slow("sleep 30");
  PdfLimits limits;
  limits.slices = 2;
  limits.wall_seconds = 1;
  EXPECT_THROW(extract_pdf_isolated("/x.pdf", std::nullopt, limits), UnreadableFile);
}
