// The zip writer against two readers: ours (ZipReader, which inflates with
// libdeflate) and libzip's own, on ordinary, empty, UTF-8-named, large and
// ZIP64 archives.
#include "ooxml/zip_reader.hpp"
#include "ooxml/zip_writer.hpp"
#include "unit/ooxml/zip_builder.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <random>

using namespace tolvane;

namespace {

std::string random_text(std::size_t n, unsigned seed) {
  // mt19937 is fully specified by the standard, so each seed gives the same text on every run and
  // platform.
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 7);  // compressible, but not trivially
  return s;
}

// Every member as libzip reads it, checksums verified by libzip.
testutil::Members read_with_libzip(const std::string& path) {
  int err = 0;
  // ZIP_CHECKCONS has libzip check the archive's consistency while opening; a refused archive
  // throws with libzip's error code.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) throw std::runtime_error("libzip refused the archive: " + std::to_string(err));
  testutil::Members out;
  for (zip_int64_t i = 0, n = zip_get_num_entries(z, 0); i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    // Sized from the member's stated size; an empty member skips the read.
    std::string data(st.size, '\0');
    zip_int64_t got = data.empty() ? 0 : zip_fread(f, data.data(), data.size());
    char extra;
    zip_int64_t more = zip_fread(f, &extra, 1);  // reaching the end checks the CRC
    zip_fclose(f);
    // Fewer bytes than stated, or any byte beyond them, counts as a bad member.
    if (got != static_cast<zip_int64_t>(st.size) || more != 0) throw std::runtime_error("short member");
    out.emplace_back(st.name, std::move(data));
  }
  zip_close(z);
  return out;
}

}  // namespace

TEST(ZipWriter, RoundTripsThroughBothReaders) {
  struct Case {
    const char* label;
    testutil::Members members;
    ZipWriter::Options options;
  };
  // Options hold a level and a flag: {1, true} is the case labelled ZIP64, {6, false} the slower
  // level, and {} keeps the defaults.
  std::vector<Case> cases = {
      {"small parts", {{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}}, {}},
      {"an empty member is stored", {{"empty.txt", ""}, {"after.txt", "x"}}, {}},
      {"UTF-8 name", {{"xl/m\xC3\xA9moire.xml", "<m\xC3\xA9/>"}}, {}},
      {"large member", {{"big.xml", random_text(3'000'000, 1)}, {"tail.xml", random_text(1000, 2)}}, {}},
      {"every field in ZIP64 form",
       {{"a.xml", random_text(70'000, 3)}, {"b.xml", ""}, {"c.xml", "c"}},
       {1, true}},
      {"a slower level", {{"a.xml", random_text(200'000, 4)}}, {6, false}},
  };
  for (const auto& c : cases) {
    ZipWriter w(c.options);
    for (const auto& [name, data] : c.members) w.add(name, data);
    testutil::TempFile f("w.zip");
    testutil::write_bytes(f.path(), w.finish());
    // libzip must list exactly these members in this order, names and contents alike, including
    // the empty one and the UTF-8 name.
    EXPECT_EQ(read_with_libzip(f.path()), c.members) << c.label;
    ZipReader ours(f.path());
    for (const auto& [name, data] : c.members) EXPECT_EQ(ours.read(name), data) << c.label << ": " << name;
  }
}

TEST(ZipWriter, MoreMembersThanTheClassicCountHolds) {
  // 65,535 and more members need the ZIP64 end records.
  ZipWriter w;
  // 70,000 members is past the 65,535 a classic count field can hold.
  const int n = 70'000;
  for (int i = 0; i < n; ++i) w.add("m/" + std::to_string(i), std::to_string(i * 7));
  testutil::TempFile f("many.zip");
  testutil::write_bytes(f.path(), w.finish());
  int err = 0;
  zip_t* z = zip_open(f.path().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(z, nullptr) << err;
  EXPECT_EQ(zip_get_num_entries(z, 0), n);
  zip_close(z);
  ZipReader ours(f.path());
  // Members on both sides of the 65,535 boundary and the last one must read back.
  for (int i : {0, 65'534, 65'535, n - 1}) EXPECT_EQ(ours.read("m/" + std::to_string(i)), std::to_string(i * 7));
}

TEST(ZipWriter, SameInputSameBytes) {
  // Fixed member times: generating a workbook twice gives the same file.
  auto build = [] {
    ZipWriter w;
    w.add("a.xml", random_text(5000, 9));
    w.add("b.xml", "b");
    return w.finish();
  };
  EXPECT_EQ(build(), build());
}
