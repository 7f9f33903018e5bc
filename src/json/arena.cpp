/*
 * Hands out memory for JSON values by bumping a pointer through malloc'd blocks. Each of the first
 * four threads to allocate gets a lane of its own, and later threads share one lane under the
 * mutex. Requests of OWN bytes or more get a separate malloc piece, listed in own_. A mark copies
 * the block count, the large pieces and the lane pointers, so release_to can free everything taken
 * after it and rewind the lanes. Small pieces are never freed one by one; everything goes when the
 * arena is destroyed.
 */
#include "json/arena.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace tolvane {

namespace {

// Starts at 1, so no arena's serial equals the 0 of a thread that has not claimed a lane yet.
std::atomic<std::uint64_t> next_serial{1};

// The lane this thread last took, and in which arena.
struct Claim {
  std::uint64_t serial = 0;
  std::size_t lane = 0;
};
// One claim per thread, not per arena: a thread that works in another arena and then comes back
// takes a new lane here, because the serial no longer matches.
thread_local Claim claim;

// Rounds p up to a multiple of align, which must be a power of two: with align 16, address 4105
// becomes 4112.
char* aligned(char* p, std::size_t align) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<char*>((a + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1));
}

}  // namespace

ValueArena::ValueArena() : serial_(next_serial.fetch_add(1, std::memory_order_relaxed)) {}

ValueArena::~ValueArena() {
  for (const auto& [b, n] : blocks_) std::free(b);
  for (const auto& [p, n] : own_) std::free(p);
}

std::size_t ValueArena::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// Blocks taken after the mark sit at the end of blocks_, so their count is enough to find them;
// the lane pointers are copied so release_to can put each lane back.
ValueArena::Mark ValueArena::mark() const {
  std::lock_guard lock(mutex_);
  Mark m;
  m.blocks = blocks_.size();
  for (const auto& [p, n] : own_) m.own.push_back(p);
  m.lanes = lanes_;
  return m;
}

void ValueArena::release_to(const Mark& m) {
  std::lock_guard lock(mutex_);
  for (std::size_t b = m.blocks; b < blocks_.size(); ++b) {
    std::free(blocks_[b].first);
    held_ -= blocks_[b].second;
  }
  // A mark with more blocks than are now held leaves the list as it is instead of growing it.
  blocks_.resize(std::min(m.blocks, blocks_.size()));
  std::vector<std::pair<void*, std::size_t>> kept;
  for (const auto& [p, n] : own_) {
    // A large piece listed in the mark stays; any other was taken after the mark and is freed.
    if (std::find(m.own.begin(), m.own.end(), p) != m.own.end()) {
      kept.emplace_back(p, n);
    } else {
      std::free(p);
      held_ -= n;
    }
  }
  own_ = std::move(kept);
  // Each lane goes back into a block that existed at the mark, all of which are still held;
  // lanes_used_ and the threads' claims stay as they are.
  lanes_ = m.lanes;
}

std::size_t ValueArena::lane_of_this_thread() {
  // Only a thread's first call in this arena takes the lock. The fifth thread and any later one
  // gets LANES, the shared lane.
  if (claim.serial != serial_) {
    std::lock_guard lock(mutex_);
    claim = {serial_, lanes_used_ < LANES ? lanes_used_++ : LANES};
  }
  return claim.lane;
}

void* ValueArena::bump(Lane& lane, std::size_t n, std::size_t align) {
  // A lane with no block yet (at is null) reports full, so its first request takes a block.
  char* p = lane.at ? aligned(lane.at, align) : nullptr;
  if (!p || static_cast<std::size_t>(lane.end - p) < n) return nullptr;
  lane.at = p + n;
  return p;
}

void* ValueArena::take(Lane& lane, std::size_t n, std::size_t align) {
  // The block also fits n after the worst-case alignment. A lane's blocks are 16, 32, 64, 128 and
  // then 256 KB each, or n + align bytes when that is more.
  const std::size_t size = std::max(lane.next, n + align);
  void* b = std::malloc(size);
  if (!b) throw std::bad_alloc();
  blocks_.push_back({b, size});
  held_ += size;
  lane.next = std::min(BLOCK, 2 * lane.next);
  // Whatever is left of the lane's previous block is not used again.
  lane.at = aligned(static_cast<char*>(b), align) + n;
  lane.end = static_cast<char*>(b) + size;
  return lane.at - n;
}

void* ValueArena::do_allocate(std::size_t n, std::size_t align) {
  // A zero-byte request still gets an address of its own.
  if (n == 0) n = 1;
  // The large pieces come straight from malloc, which only promises alignment up to max_align_t.
  if (align > alignof(std::max_align_t)) throw std::bad_alloc();
  if (n >= OWN) {
    std::lock_guard lock(mutex_);
    // The list grows before the malloc, so emplace_back cannot throw and lose the piece just
    // taken.
    own_.reserve(own_.size() + 1);
    void* p = std::malloc(n);
    if (!p) throw std::bad_alloc();
    own_.emplace_back(p, n);
    held_ += n;
    return p;
  }
  const std::size_t l = lane_of_this_thread();
  Lane& lane = lanes_[l];
  // This thread's own lane needs the lock only for a new block; the shared
  // one needs it throughout.
  std::unique_lock lock(mutex_, std::defer_lock);
  if (l == LANES) lock.lock();
  if (void* p = bump(lane, n, align)) return p;
  if (!lock.owns_lock()) lock.lock();
  // The same ordering: take's push_back cannot throw after its malloc.
  blocks_.reserve(blocks_.size() + 1);
  return take(lane, n, align);
}

void ValueArena::do_deallocate(void* p, std::size_t n, std::size_t) {
  // Only a large piece goes back before the end: the lists that grow by
  // doubling would otherwise leave every size they outgrew behind.
  if (n < OWN) return;
  std::lock_guard lock(mutex_);
  // A pointer that is not in the list is left alone. Otherwise the entry found is erased through
  // the forward iterator that the reverse one stands for.
  auto it = std::find_if(own_.rbegin(), own_.rend(), [p](const auto& piece) { return piece.first == p; });
  if (it == own_.rend()) return;
  std::free(p);
  held_ -= it->second;
  own_.erase(std::next(it).base());
}

}  // namespace tolvane
