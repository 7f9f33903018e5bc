// The parent side of isolated PDF reading, against stand-in helpers.
#include "ingest/errors.hpp"
#include "ingest/pdf_isolation.hpp"
#include "unit/ingest/pdf_helper.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace tolvane;

namespace {

using testing_support::Helper;

}  // namespace

TEST(PdfIsolation, PassesArgumentsAndReturnsTheRecord) {
  // Echoes its arguments back inside the record it prints.
  Helper h(R"(printf '{"file_type":"pdf","args":["%s","%s","%s","%s"]}' "$1" "$2" "$3" "$4")");
  // The limits reach the helper ahead of the path and range, CPU seconds first and memory bytes
  // second, as the echoed args show. The path with a space arrives as a single argument.
  PdfLimits limits;
  limits.cpu_seconds = 7;
  limits.memory_bytes = 12345;
  json::value v = extract_pdf_isolated("/data/a b.pdf", std::string("3-5"), limits);
  EXPECT_EQ(dump_answer(v), R"({"file_type":"pdf","args":["7","12345","/data/a b.pdf","3-5"]})");
}

// The helper reports a failure on stderr as a kind line followed by a message: page_range maps to
// InvalidPageRange and unreadable maps to UnreadableFile. A killed child, or output that is not
// JSON, also becomes UnreadableFile, with signal 9 or garbage in the message.
TEST(PdfIsolation, ChildFailuresBecomeReaderExceptions) {
  struct Case {
    const char* body;
    bool page_range;
    const char* message;
  } cases[] = {
      {"printf 'page_range\\nPage 9 is out of range\\n' >&2; exit 1", true, "Page 9 is out of range"},
      {"printf 'unreadable\\nencrypted document\\n' >&2; exit 1", false, "encrypted document"},
      {"kill -9 $$", false, "signal 9"},
      {"printf 'not json'", false, "garbage"},
  };
  for (const auto& c : cases) {
    // A new Helper per case installs that case's script and removes it when the iteration ends.
    Helper h(c.body);
    try {
      extract_pdf_isolated("x.pdf", std::nullopt);
      // This is reached only when nothing was thrown. An exception of any other type escapes the
      // loop and fails the test.
      ADD_FAILURE() << c.body;
    } catch (const InvalidPageRange& e) {
      EXPECT_TRUE(c.page_range) << c.body;
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    } catch (const UnreadableFile& e) {
      EXPECT_FALSE(c.page_range) << c.body;
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(PdfIsolation, AHelperThatHangsIsKilledAtTheDeadline) {
  Helper h("exec sleep 30");
  PdfLimits limits;
  // A one-second wall limit is set against a 30-second sleep. exec makes sleep replace the shell,
  // so killing the child process kills the sleep itself.
  limits.wall_seconds = 1;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(extract_pdf_isolated("x.pdf", std::nullopt, limits), UnreadableFile);
  // Returned well before the helper's own 30 s: it was killed, not awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}
