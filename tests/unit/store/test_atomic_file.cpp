#include "store/store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace tolvane;

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
    for (const auto& e : fs::directory_iterator(root)) n += e.path().filename() != keep;
    return n;
  }
  fs::path root;
};

TEST_F(AtomicFileTest, TheReplacedFileIsHeldUntilDroppedAndTheNewOneIsInPlace) {
  fs::path target = root / "parsed.json";
  write_file_atomic(target, "old text");
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  ReplacedFile held;
  ino_t written = 0;
  {
    AtomicFile f(target);
    f.write("new ");
    f.write("text");
    written = f.inode();
    held = f.commit_holding_replaced();
    EXPECT_EQ(f.inode(), 0u);
  }
  EXPECT_EQ(text_of(target), "new text");
  struct stat now {};
  ASSERT_EQ(::stat(target.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, written);
  EXPECT_NE(written, before.st_ino);
  EXPECT_EQ(others("parsed.json"), 0u);
  // What is held is the old file, no longer at any name.
  ASSERT_TRUE(held.held());
  EXPECT_EQ(held.status().st_ino, before.st_ino);
  EXPECT_EQ(held.status().st_nlink, 0u);
  EXPECT_EQ(held.status().st_size, 8);

  ReplacedFile moved = std::move(held);
  EXPECT_FALSE(held.held());
  EXPECT_TRUE(moved.held());
  moved = ReplacedFile();
  EXPECT_FALSE(moved.held());
}

TEST_F(AtomicFileTest, NothingIsHeldWhereThereWasNoRegularFile) {
  struct Case {
    const char* what;
    void (*make)(const fs::path&, const fs::path&);
  } cases[] = {
      {"no file", [](const fs::path&, const fs::path&) {}},
      // A pipe at the name must not make the commit wait for a writer.
      {"a pipe", [](const fs::path& target, const fs::path&) { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }},
      // A link is replaced, never followed: its target stays as it was.
      {"a link", [](const fs::path& target, const fs::path& root) {
         write_file_atomic(root / "elsewhere", "kept");
         fs::create_symlink(root / "elsewhere", target);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    fs::path target = root / "parsed.json";
    c.make(target, root);
    AtomicFile f(target);
    f.write("[]");
    ReplacedFile held = f.commit_holding_replaced();
    EXPECT_FALSE(held.held()) << c.what;
    EXPECT_EQ(text_of(target), "[]") << c.what;
    EXPECT_FALSE(fs::is_symlink(target)) << c.what;
    if (fs::exists(root / "elsewhere")) {
      EXPECT_EQ(text_of(root / "elsewhere"), "kept") << c.what;
    }
  }
}

}  // namespace
