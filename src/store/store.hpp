#pragma once
// The workspace on disk: paths, ids, timestamps, atomic record IO and the
// per-deal locks that keep overlapping requests from losing changes.
#include "json/json.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {

namespace fs = std::filesystem;

// The four folders every handler works from, in the form they were passed.
struct AppPaths {
  std::string base_dir;
  std::string config_dir;
  std::string context_dir;
  std::string sessions_dir;

  static AppPaths from_base(const std::string& base_dir);
};

// Joins path parts with "/" the way the stored `path` fields spell them.
std::string join_path(const std::string& a, const std::string& b);

inline const std::vector<std::string> VALID_STAGES = {"screening", "underwriting", "reviewed",
                                                      "exported"};
bool is_valid_stage(std::string_view s);

// First eight lowercase hex digits of a random version 4 UUID.
std::string new_id();
// UTC now as 2025-03-01T14:05:09.123456+00:00 (fraction left out when zero).
std::string now_timestamp();

// One plain folder name: not empty, not "." or "..", no "/", "\" or NUL.
bool is_plain_name(std::string_view id);

// sessions/<deal_id>, or nullopt when the id fails the check.
std::optional<std::string> deal_dir(const AppPaths& paths, std::string_view deal_id);

// Whole-file IO. read_file throws std::runtime_error when unreadable.
std::string read_file(const fs::path& p);
bool file_exists(const fs::path& p);
bool dir_exists(const fs::path& p);
// Writes through a temporary file in the same folder, flushed, then renamed
// over the target, so a reader or a crash never sees half a file. `mode`
// sets the permissions of the new file before any byte is written.
void write_file_atomic(const fs::path& p, std::string_view data, unsigned mode = 0644);

// The same, for a file written in pieces: write() as often as needed, then
// commit() flushes it and renames it over the target. A file dropped without
// commit() (an exception on the way) leaves the target as it was.
class AtomicFile {
 public:
  explicit AtomicFile(const fs::path& p, unsigned mode = 0644);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  void write(std::string_view data);
  void commit();

 private:
  [[noreturn]] void fail(const char* what);
  fs::path target_;
  std::string tmp_;
  int fd_ = -1;
  std::size_t written_ = 0, handed_ = 0;  // bytes written; bytes whose write-back was started
};

// A folder made for a new record (a deal, say): removed with everything in
// it unless `keep` is called, so a creation that fails halfway (a full disk)
// leaves no half-made folder behind.
class NewFolder {
 public:
  explicit NewFolder(std::string dir) : dir_(std::move(dir)) {}
  ~NewFolder();
  NewFolder(const NewFolder&) = delete;
  NewFolder& operator=(const NewFolder&) = delete;
  void keep() { dir_.clear(); }

 private:
  std::string dir_;
};

// Reads and parses a JSON file; throws std::runtime_error when it is
// unreadable or not valid JSON.
json::value read_json(const fs::path& p);
// The same, with the values allocated from `sp` (an arena, say).
json::value read_json(const fs::path& p, json::storage_ptr sp);
// Writes the file form of `v` atomically.
void write_json(const fs::path& p, const json::value& v, unsigned mode = 0644);

// The underwriting inputs of a deal (in its folder) or of the firm (in
// config/), kept as {"inputs": {name: value}}.
inline constexpr const char* UNDERWRITING_INPUTS_FILE = "underwriting.json";
// The `inputs` map of such a file; {} when the file or the key is absent.
// Throws std::runtime_error when the file is not of that form.
json::object read_underwriting_inputs(const fs::path& file);

// A lock per folder (deal folder, or the firm's config folder), held from a
// record's read to its write. Handlers never hold it across an await.
std::unique_lock<std::mutex> lock_folder(const std::string& folder);

// Reads a JSON record, lets `change` edit it and writes it back, all under
// the folder's lock. Returns the record as written.
json::value update_json(const std::string& folder, const fs::path& file,
                        const std::function<void(json::value&)>& change);

// Appends a stage entry (creating `stage_history` when absent) and sets `stage`.
void enter_stage(json::object& deal, const std::string& stage, const std::string& when);

}  // namespace tolvane
