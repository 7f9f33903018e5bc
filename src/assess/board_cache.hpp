#pragma once
// The pipeline board, kept between requests one card per deal folder. On
// every request each deal's four files (deal_info.json, parsed.json,
// analysis.json, scorecard_cache.json) are looked up again, and a card is
// rebuilt when any of them appeared, went, or changed size, modification
// time, change time, inode or device; so a file changed outside the server
// is picked up by the very next board. Cards are the same bytes the board
// builder writes (build_pipeline_card, answer form), and the answer is the
// same object the uncached board would give.
//
// A file changed twice within one tick of the file system's clock can keep
// every stamp; so a card is only reused when its files were last changed
// well before it was built (see BoardCache::RACY_MARGIN_NS).
#include "assess/portfolio.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tolvane {

class BoardCache {
 public:
  // Files changed less than this long before a card was built are read
  // again on the next request: covers coarse (even whole-second) file
  // system timestamps.
  static constexpr std::int64_t RACY_MARGIN_NS = 1'000'000'000;

  explicit BoardCache(std::int64_t racy_margin_ns = RACY_MARGIN_NS) : margin_ns_(racy_margin_ns) {}

  // The answer text (compact JSON) of the board over `sessions_dir`. A deal
  // whose record cannot be read is left off, and one whose other files
  // cannot be read is shown from its record alone, each with one warning
  // line naming the deal; every other deal is still shown.
  // Cards that must be rebuilt are built on `threads` threads.
  std::string answer(const std::string& sessions_dir, const ModeDocTypesLookup& lookup, unsigned threads = 2);

  // How many cards the last answer() built afresh (for tests and benchmarks).
  std::size_t last_rebuilt() const { return last_rebuilt_; }

  struct Stamp {
    bool exists = false;
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

 private:
  struct Card {
    Stamp files[4];
    std::int64_t built_ns = 0;  // wall clock before the files were looked up
    int stage = -1;             // index into VALID_STAGES; -1: the record has no id
    std::string text;           // the card in answer form
  };

  std::int64_t margin_ns_;
  std::mutex mutex_;
  std::string dir_;
  std::map<std::string, Card> cards_;
  std::size_t last_rebuilt_ = 0;
};

}  // namespace tolvane
