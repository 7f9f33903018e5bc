/*
 * Test helpers for temporary files and zip archives. TempFile gives each instance its own
 * directory under the system temp folder, named by process id and a counter, and deletes the whole
 * directory when destroyed; write_zip and write_bytes then put an archive or raw bytes at its
 * path.
 */
#pragma once
// Writes small zip packages for tests, member by member from strings.
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace testutil {

// A file under the temporary folder, removed when the object goes.
class TempFile {
 public:
  explicit TempFile(const std::string& name) {
    // Shared by all instances, so together with the process id each directory is distinct within a
    // run.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("tolvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / name).string();
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

using Members = std::vector<std::pair<std::string, std::string>>;

inline void write_zip(const std::string& path, const Members& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& [name, data] : members) {
    // With freep 0 libzip does not own the buffer and reads it only at zip_close, so the member
    // strings must stay alive until then, as they do for this call.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    // ZIP_FL_OVERWRITE makes a repeated name replace the earlier member.
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

inline void write_bytes(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

}  // namespace testutil
