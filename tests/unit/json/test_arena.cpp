// The arena that a sheet's rows are made in: values from two threads at
// once go into one list without being copied; a list that grows gives back
// what it outgrew; a reading abandoned is let go to the mark.
#include "json/arena.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tolvane;

namespace {

// A row of `n` cells, texts long enough to need memory of their own.
json::array row(const json::storage_ptr& sp, int r, int n) {
  json::array cells(sp);
  for (int c = 0; c < n; ++c) cells.emplace_back(json::string("row " + std::to_string(r) + " cell " + std::to_string(c) + " of the sheet", sp));
  return cells;
}

}  // namespace

TEST(ValueArena, RowsFromTwoThreadsMovedNotCopied) {
  ValueArena arena;
  json::storage_ptr sp(&arena);
  EXPECT_TRUE(sp.is_not_shared_and_deallocate_is_trivial());
  std::vector<json::array> theirs;
  std::vector<json::array> ours;
  std::thread helper([&] {
    for (int r = 0; r < 2000; ++r) theirs.push_back(row(sp, r, 8));
  });
  for (int r = 2000; r < 4000; ++r) ours.push_back(row(sp, r, 8));
  helper.join();
  json::array rows(sp);
  std::vector<const json::value*> before;
  for (auto* part : {&theirs, &ours})
    for (auto& cells : *part) {
      before.push_back(cells.data());
      rows.emplace_back(std::move(cells));
    }
  ASSERT_EQ(rows.size(), 4000u);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const json::array& cells = rows[r].as_array();
    EXPECT_EQ(cells.data(), before[r]) << "row " << r << " was copied";
    EXPECT_EQ(cells.at(7).as_string(), "row " + std::to_string(r) + " cell 7 of the sheet");
  }
}

TEST(ValueArena, AGrowingListGivesBackWhatItOutgrew) {
  ValueArena arena;
  json::array list((json::storage_ptr(&arena)));
  for (int i = 0; i < 200000; ++i) list.emplace_back(i);
  // 200,000 values of 16 bytes: 3.2 MB, with at most the last doubling's
  // spare room on top, not every size the list went through.
  EXPECT_LE(arena.held(), 2 * list.capacity() * sizeof(json::value) + (1u << 20));
  EXPECT_EQ(list.back().as_int64(), 199999);
}

TEST(ValueArena, ReleasedToAMark) {
  ValueArena arena;
  json::storage_ptr sp(&arena);
  json::array kept = row(sp, 1, 4);
  const auto mark = arena.mark();
  const std::size_t at_mark = arena.held();
  {
    std::vector<json::array> dropped;
    std::thread helper([&] { dropped.push_back(row(sp, 2, 20000)); });
    helper.join();
    json::array big(sp);
    for (int i = 0; i < 100000; ++i) big.emplace_back(i);
    EXPECT_GT(arena.held(), at_mark + (1u << 20));
  }
  arena.release_to(mark);
  EXPECT_EQ(arena.held(), at_mark);
  // What was made before the mark stands, and more can be made after.
  EXPECT_EQ(kept.at(3).as_string(), "row 1 cell 3 of the sheet");
  json::array again = row(sp, 3, 4);
  EXPECT_EQ(again.at(0).as_string(), "row 3 cell 0 of the sheet");
}
