#include "assess/board_cache.hpp"

#include "assess/board_reader.hpp"
#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tolvane {

namespace {

namespace fs = std::filesystem;

constexpr const char* FILES[4] = {"deal_info.json", "parsed.json", "analysis.json", "scorecard_cache.json"};

std::int64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// What the board's file_exists sees: a regular file, links followed.
BoardCache::Stamp stamp_of(int dir_fd, const std::string& rel) {
  BoardCache::Stamp s;
  struct stat st {};
  if (::fstatat(dir_fd, rel.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

// Reads a whole file into a buffer kept by the calling thread, so a cold
// board neither allocates nor clears a buffer per file. The view lives until
// the thread's next read.
std::string_view read_reused(const std::string& path) {
  thread_local std::string buf;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path);
  std::size_t got = 0;
  for (;;) {
    if (buf.size() - got < 65536) buf.resize(std::max<std::size_t>(buf.size() * 2, got + 65536));
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      throw std::runtime_error("cannot read " + path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::string_view(buf.data(), got);
}

struct Job {
  const std::string* name;
  BoardCache::Stamp files[4];
};

}  // namespace

std::string BoardCache::answer(const std::string& sessions_dir, const ModeDocTypesLookup& lookup, unsigned threads) {
  std::lock_guard guard(mutex_);
  last_rebuilt_ = 0;
  if (dir_ != sessions_dir) {
    cards_.clear();
    dir_ = sessions_dir;
  }
  if (!dir_exists(sessions_dir)) {
    cards_.clear();
    return dump_answer(empty_pipeline());
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(sessions_dir)) {
    std::error_code ec;
    if (e.is_directory(ec)) names.push_back(e.path().filename().string());
  }
  // Byte order of UTF-8 names is their code-point order.
  std::sort(names.begin(), names.end());

  int dir_fd = ::open(sessions_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) throw std::runtime_error("cannot open " + sessions_dir);
  const std::int64_t now = wall_ns();
  std::vector<Job> stale;
  std::vector<const std::string*> shown;  // folders with a record, in order
  for (const auto& name : names) {
    Job job{&name, {}};
    for (int i = 0; i < 4; ++i) job.files[i] = stamp_of(dir_fd, name + "/" + FILES[i]);
    if (!job.files[0].exists) continue;
    shown.push_back(&name);
    auto it = cards_.find(name);
    bool fresh = it != cards_.end();
    for (int i = 0; fresh && i < 4; ++i) {
      const Stamp& s = job.files[i];
      fresh = s == it->second.files[i] &&
              (!s.exists || std::max(s.mtime_ns, s.ctime_ns) + margin_ns_ < it->second.built_ns);
    }
    if (!fresh) stale.push_back(job);
  }
  ::close(dir_fd);

  // Each mode's document types once per board, not once per deal.
  std::mutex memo_mutex;
  std::map<std::string, ModeDocTypes> memo;
  ModeDocTypesLookup memo_lookup = [&](const std::string& mode) {
    {
      std::lock_guard g(memo_mutex);
      if (auto it = memo.find(mode); it != memo.end()) return it->second;
    }
    ModeDocTypes types = lookup(mode);
    std::lock_guard g(memo_mutex);
    return memo.emplace(mode, std::move(types)).first->second;
  };

  std::vector<Card> built(stale.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto work = [&] {
    for (std::size_t i = next++; i < stale.size() && !failed; i = next++) {
      try {
        const Job& job = stale[i];
        const std::string dir = join_path(sessions_dir, *job.name);
        Card& card = built[i];
        std::copy(std::begin(job.files), std::end(job.files), std::begin(card.files));
        card.built_ns = now;
        const std::string record_path = join_path(dir, FILES[0]);
        json::value record;
        try {
          record = parse_record(read_file(record_path), record_path);
          if (!record.is_object()) throw std::runtime_error("the record is not an object");
        } catch (const std::exception& e) {
          // One deal's record never takes the board down: it is left off,
          // and said so once, until its files change.
          log_warning("board: deal " + *job.name + " left off: " + e.what());
          continue;
        }
        if (!find_key(record.get_object(), "id")) continue;  // no card, as on the uncached board
        DealFolder deal;
        deal.deal_info = std::move(record.get_object());
        json::object c;
        try {
          if (job.files[1].exists)
            deal.parsed = read_parsed_for_board(read_reused(join_path(dir, FILES[1])), join_path(dir, FILES[1]));
          if (job.files[2].exists)
            deal.analysis = read_analysis_for_board(read_reused(join_path(dir, FILES[2])), join_path(dir, FILES[2]));
          if (job.files[3].exists)
            deal.scorecard_cache = parse_record(read_file(join_path(dir, FILES[3])), join_path(dir, FILES[3]));
          c = build_pipeline_card(deal, memo_lookup);
        } catch (const std::exception& e) {
          // A damaged parse result, analysis or scorecard costs the card the
          // figures drawn from it, not its place on the board.
          log_warning("board: deal " + *job.name + " shown from its record alone: " + e.what());
          deal.parsed.reset();
          deal.analysis.reset();
          deal.scorecard_cache.reset();
          try {
            c = build_pipeline_card(deal, memo_lookup);
          } catch (const std::exception& e2) {
            log_warning("board: deal " + *job.name + " left off: " + e2.what());
            continue;
          }
        }
        const json::value& stage = c["stage"];
        card.stage = static_cast<int>(std::find(VALID_STAGES.begin(), VALID_STAGES.end(), stage.get_string()) -
                                      VALID_STAGES.begin());
        card.text = dump_answer(c);
      } catch (...) {
        std::lock_guard g(error_mutex);
        if (!error) error = std::current_exception();
        failed = true;
      }
    }
  };
  // A cold board is mostly parsing; a second thread halves it. Small
  // changes are not worth a thread.
  std::thread helper;
  if (threads > 1 && stale.size() >= 16) helper = std::thread(work);
  work();
  if (helper.joinable()) helper.join();
  if (error) std::rethrow_exception(error);
  last_rebuilt_ = stale.size();
  for (std::size_t i = 0; i < stale.size(); ++i) cards_[*stale[i].name] = std::move(built[i]);

  // Forget folders that are gone (or lost their record): a merge walk of
  // two sorted lists.
  auto keep = shown.begin();
  for (auto it = cards_.begin(); it != cards_.end();) {
    while (keep != shown.end() && **keep < it->first) ++keep;
    if (keep != shown.end() && **keep == it->first) ++it;
    else it = cards_.erase(it);
  }

  std::string out = "{";
  for (std::size_t s = 0; s < VALID_STAGES.size(); ++s) {
    if (s) out += ',';
    write_string(out, VALID_STAGES[s], false);
    out += ":[";
    bool first = true;
    for (const std::string* name : shown) {
      const Card& card = cards_.at(*name);
      if (card.stage != static_cast<int>(s)) continue;
      if (!first) out += ',';
      out += card.text;
      first = false;
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace tolvane
