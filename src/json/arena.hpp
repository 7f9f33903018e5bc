#pragma once
// A memory resource for one large JSON value that is made once, read, and
// dropped whole: the rows of a sheet being imported. Memory comes from
// blocks of its own and is given back all at once, when the arena goes, so
// making a value costs a bump of a pointer and dropping it costs nothing.
//
// Several threads may make values in one arena at once (each takes from
// blocks of its own), so that rows made on a helper thread are moved into
// the sheet's list, not copied. Values made in it take a plain pointer to it
// (json::storage_ptr(&arena)): whoever holds them holds the arena too.
#include "json/json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvane {

class ValueArena final : public json::memory_resource {
  // Small requests share blocks of up to this size (a thread's first is
  // smaller, then each twice the last: a thread that makes little takes
  // little); larger ones (a list of many rows) get a piece of their own,
  // given back as soon as it is outgrown.
  static constexpr std::size_t BLOCK = 256 * 1024, FIRST_BLOCK = 16 * 1024, OWN = BLOCK / 8;
  // Threads with blocks of their own; any more share one, under the lock.
  static constexpr std::size_t LANES = 4;

  struct Lane {
    char* at = nullptr;
    char* end = nullptr;
    std::size_t next = FIRST_BLOCK;  // the size of its next block
  };

 public:
  ValueArena();
  ~ValueArena() override;
  ValueArena(const ValueArena&) = delete;
  ValueArena& operator=(const ValueArena&) = delete;

  // Bytes taken from the heap and still held (blocks and large pieces).
  std::size_t held() const;

  // Where the arena stands, and back to it: every value made since is
  // dropped, its memory given back. For a reading that is abandoned and
  // made again another way; no other thread may be making values then,
  // and nothing made before the mark may have grown since.
  struct Mark {
    std::size_t blocks = 0;
    std::vector<void*> own;
    std::array<Lane, LANES + 1> lanes{};
  };
  Mark mark() const;
  void release_to(const Mark& m);

 private:
  void* do_allocate(std::size_t n, std::size_t align) override;
  void do_deallocate(void* p, std::size_t n, std::size_t align) override;
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  std::size_t lane_of_this_thread();
  static void* bump(Lane& lane, std::size_t n, std::size_t align);  // null when the lane's block is full
  void* take(Lane& lane, std::size_t n, std::size_t align);          // a new block under the lock

  const std::uint64_t serial_;  // tells this arena from an earlier one at the same address
  mutable std::mutex mutex_;    // blocks_, own_, held_, lanes_used_ and the shared lane
  std::array<Lane, LANES + 1> lanes_{};  // the last one shared
  std::size_t lanes_used_ = 0;
  std::vector<std::pair<void*, std::size_t>> blocks_;  // and their sizes
  std::vector<std::pair<void*, std::size_t>> own_;  // the large pieces still held, and their sizes
  std::size_t held_ = 0;
};

}  // namespace tolvane

// Values in an arena need not free their parts one by one.
template <>
struct boost::json::is_deallocate_trivial<tolvane::ValueArena> {
  static constexpr bool value = true;
};
