/*
 * Builds paths, ids and timestamps, reads files, and replaces files crash-safely through a
 * temporary file that is flushed and then renamed over the target. `update_json` combines these
 * pieces: it takes a per-folder in-process mutex, reads the JSON, applies the change, and writes
 * it back atomically. Error messages name the file, and write failures carry their errno.
 */
#include "store/store.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tolvane {

// For example, base "/data" gives "/data/config", "/data/context" and "/data/sessions".
AppPaths AppPaths::from_base(const std::string& base_dir) {
  return {base_dir, join_path(base_dir, "config"), join_path(base_dir, "context"),
          join_path(base_dir, "sessions")};
}

// Adds at most one slash: "a/" with "b" and "a" with "b" both give "a/b"; an empty `a` yields `b`
// unchanged.
std::string join_path(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

bool is_valid_stage(std::string_view s) {
  for (const auto& v : VALID_STAGES)
    if (v == s) return true;
  return false;
}

// Takes the first eight hex digits of a random UUID, so ids can repeat and callers that need
// uniqueness must check. The generator is thread_local, so no lock is needed.
std::string new_id() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen()).substr(0, 8);
}

// A UTC time with "+00:00"; microseconds appear only when nonzero: a fraction of 1500 microseconds
// gives ".001500+00:00", and a whole second has no fraction.
std::string now_timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Before the epoch, `%` is negative: -1 microsecond gives secs 0 and frac -1, corrected to secs
  // -1 and frac 999999.
  if (frac < 0) { frac += 1000000; --secs; }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06ld", frac);
    out += f;
  }
  return out + "+00:00";
}

// Rejects "", ".", ".." and any slash, backslash or NUL, so the id names one entry directly under
// the sessions folder.
bool is_plain_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

std::optional<std::string> deal_dir(const AppPaths& paths, std::string_view deal_id) {
  if (!is_plain_name(deal_id)) return std::nullopt;
  return join_path(paths.sessions_dir, std::string(deal_id));
}

std::string read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + p.string() + ": " + std::strerror(errno));
  auto fail = [&] {
    int e = errno;
    ::close(fd);
    throw std::runtime_error("cannot read " + p.string() + ": " + std::strerror(e));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail();
  // Read into one buffer of the file's size; the loop also takes a file that
  // grew meanwhile (or a size the file system does not report).
  std::string out;
  // A file reporting size 0 (as some special files do) starts with a 4096-byte buffer.
  out.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 4096);
  std::size_t got = 0;
  for (;;) {
    // Doubling when full lets a file longer than its reported size be read whole, and always
    // leaves room for the final zero-length read.
    if (got == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool dir_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

namespace {

// Failures carry their errno, so a full disk can be told from the rest.
std::system_error file_error(int e, const char* what, const fs::path& p) {
  return std::system_error(e, std::generic_category(), std::string(what) + " " + p.string());
}

}  // namespace

// The temporary file sits in the target's own folder so that the rename at commit stays on one
// file system; `fchmod` sets `mode` exactly, whatever the umask.
AtomicFile::AtomicFile(const fs::path& p, unsigned mode) : target_(p) {
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  fd_ = mkstemp(name.data());
  if (fd_ < 0) throw file_error(errno, "cannot write", target_);
  tmp_ = name.data();
  if (::fchmod(fd_, mode) != 0) fail("cannot set mode of");
}

// An uncommitted temporary file is removed; after commit `tmp_` is empty and the renamed target
// stays.
AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

void AtomicFile::fail(const char* what) {
  // errno is saved before `close` and `unlink` can change it; afterwards `fd_` is -1, so later
  // `write` or `commit` calls throw `logic_error`.
  int e = errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
  tmp_.clear();
  throw file_error(e, what, target_);
}

void AtomicFile::write(std::string_view data) {
  if (fd_ < 0) throw std::logic_error("write to a file already committed or failed");
  size_t off = 0;
  while (off < data.size()) {
    // Loops because `write` may take only part of the data.
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    off += static_cast<size_t>(n);
  }
  written_ += data.size();
  // A large file's pages start going to disk while the rest is written, so
  // the flush at the end waits for little more than the tail. Only a hint:
  // commit() flushes everything whatever it did.
  constexpr std::size_t STEP = 1 << 20;
  // With 256 KiB writes, for example, the hint is issued on every fourth call.
  if (written_ - handed_ >= STEP) {
    ::sync_file_range(fd_, static_cast<off_t>(handed_), static_cast<off_t>(written_ - handed_), SYNC_FILE_RANGE_WRITE);
    handed_ = written_;
  }
}

void AtomicFile::commit() {
  if (fd_ < 0) throw std::logic_error("commit of a file already committed or failed");
  // Flushed before the rename, so the target name never points at data that is not yet on disk.
  if (::fsync(fd_) != 0) fail("cannot flush");
  int fd = fd_;
  // `fd_` is cleared before `close`, so `fail` does not close the descriptor a second time.
  fd_ = -1;
  if (::close(fd) != 0) fail("cannot write");
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) fail("cannot replace");
  tmp_.clear();
}

void write_file_atomic(const fs::path& p, std::string_view data, unsigned mode) {
  AtomicFile f(p, mode);
  f.write(data);
  f.commit();
}

NewFolder::~NewFolder() {
  // A folder still named at destruction is removed with all its contents; errors are ignored,
  // since a destructor must not throw.
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

json::value read_json(const fs::path& p) { return read_json(p, {}); }

json::value read_json(const fs::path& p, json::storage_ptr sp) {
  std::string text = read_file(p);
  try {
    return parse_record(text, p.string(), std::move(sp));
  } catch (const std::exception& e) {
    throw std::runtime_error(p.string() + ": " + e.what());
  }
}

// A missing file or a missing "inputs" member gives an empty object; a file that is present must
// be an object, and its "inputs", when present, must be an object too.
json::object read_underwriting_inputs(const fs::path& file) {
  if (!file_exists(file)) return {};
  json::value v = read_json(file);
  if (!v.is_object()) throw std::runtime_error(file.string() + " is not an object");
  const json::value* inputs = find_key(v.get_object(), "inputs");
  if (!inputs) return {};
  if (!inputs->is_object()) throw std::runtime_error(file.string() + ": inputs is not an object");
  return inputs->get_object();
}

void write_json(const fs::path& p, const json::value& v, unsigned mode) {
  write_file_atomic(p, dump_file(v), mode);
}

std::unique_lock<std::mutex> lock_folder(const std::string& folder) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  // Keyed by the weakly canonical path, so different spellings of one folder share a mutex.
  // Mutexes are never freed, which keeps `m` valid after the registry lock is released; this
  // orders threads of this process only.
  std::string key = fs::weakly_canonical(folder, ec).string();
  if (ec || key.empty()) key = folder;
  std::mutex* m;
  {
    std::lock_guard g(registry_mutex);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

json::value update_json(const std::string& folder, const fs::path& file,
                        const std::function<void(json::value&)>& change) {
  // The lock is held across the read, the change and the write; if `change` throws, nothing is
  // written.
  auto lock = lock_folder(folder);
  json::value v = read_json(file);
  change(v);
  write_json(file, v);
  return v;
}

void enter_stage(json::object& deal, const std::string& stage, const std::string& when) {
  deal["stage"] = stage;
  auto* hist = deal.if_contains("stage_history");
  // A missing or non-array history is reset to an empty list before the entry is appended.
  if (!hist || !hist->is_array()) {
    deal["stage_history"] = json::array();
    hist = deal.if_contains("stage_history");
  }
  hist->get_array().push_back(json::object{{"stage", stage}, {"entered", when}});
}

}  // namespace tolvane
