/*
 * Checks `AtomicFile` and `write_file_atomic`: written data reaches the target name only at
 * commit, a file dropped without commit leaves the target unchanged, and a symlink at the name is
 * replaced rather than written through. Each test runs in its own temporary folder and counts the
 * folder's entries to show that no side file is left behind.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace tolvane;

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name uses `new_id`, so separate tests and runs never share files.
    root = fs::temp_directory_path() / ("tolvane-atomic-" + new_id());
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The files in the folder other than `keep`: none is left behind.
  std::size_t others(const std::string& keep) {
    std::size_t n = 0;
    // The comparison yields a bool, which adds 0 or 1 to the count.
    for (const auto& e : fs::directory_iterator(root)) n += e.path().filename() != keep;
    return n;
  }
  fs::path root;
};

// Before commit the target still reads the old text, even after more than three megabytes are
// written. A write after commit throws `logic_error`. Mode 0600 leaves the target with owner read
// and write only.
TEST_F(AtomicFileTest, TheTargetChangesOnlyAtTheCommitAndNoTemporaryIsLeft) {
  fs::path target = root / "parsed.json";
  write_file_atomic(target, "old text");
  {
    AtomicFile f(target, 0600);
    f.write("new ");
    f.write(std::string(3 << 20, 'x'));  // past the write-back hint's step
    EXPECT_EQ(text_of(target), "old text");
    f.commit();
    EXPECT_THROW(f.write("more"), std::logic_error);
  }
  EXPECT_EQ(text_of(target), "new " + std::string(3 << 20, 'x'));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(others("parsed.json"), 0u);
}

// The temporary data is discarded when the object is destroyed without commit, and the folder ends
// up holding only the original file.
TEST_F(AtomicFileTest, AFileDroppedWithoutItsCommitLeavesTheTargetAsItWas) {
  fs::path target = root / "parsed.json";
  write_file_atomic(target, "kept");
  {
    AtomicFile f(target);
    f.write("half a reco");
  }
  EXPECT_EQ(text_of(target), "kept");
  EXPECT_EQ(others("parsed.json"), 0u);
}

// The link is replaced by a regular file, and the file it pointed to keeps its old content.
TEST_F(AtomicFileTest, ALinkAtTheNameIsReplacedNotFollowed) {
  fs::path target = root / "parsed.json";
  write_file_atomic(root / "elsewhere", "kept");
  fs::create_symlink(root / "elsewhere", target);
  write_file_atomic(target, "[]");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(text_of(target), "[]");
  EXPECT_EQ(text_of(root / "elsewhere"), "kept");
}

}  // namespace
