#pragma once
// parsed.json of a deal folder, for a change that replaces the records of a
// few files and keeps the rest. Its records carry their documents' raw
// content, often megabytes: the records kept are copied through as they
// were written, never parsed and written again.
#include "json/json.hpp"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The records of parsed.json's text, as a list; `file` names it in errors.
// Throws std::runtime_error when the text is not JSON or not a list.
json::array parsed_records_of(std::string_view text, const std::string& file);

class ParsedFile {
 public:
  // Scans `dir`/parsed.json for where each record lies and lets its text
  // go; the file is held open for the copy. `compared`: the files whose
  // model reading (see below) is kept. Throws std::runtime_error when the
  // file is unreadable or not a list.
  ParsedFile(const std::string& dir, const std::set<std::string>& compared);
  ~ParsedFile();
  ParsedFile(const ParsedFile&) = delete;
  ParsedFile& operator=(const ParsedFile&) = delete;

  // The first stored record of that file name that no import wrote (one
  // without an import report), as far as a comparison reads it: its
  // `parsed`, when it has one. Only for the files named in `compared`.
  const json::object* model_reading(const std::string& filename) const;

  using Sink = std::function<void(std::string_view)>;
  struct NewRecord {
    std::string filename;
    // Writes the record's file form at depth 1 (an element of the list).
    std::function<void(const Sink&)> write;
  };
  // Replaces the file atomically: every stored record of a new record's
  // file name dropped, the others kept in order, then the new records (the
  // last of each name), as dump_file writes the list.
  void replace(const std::vector<NewRecord>& records) &&;

 private:
  struct Entry {
    std::size_t at = 0, size = 0;
    std::optional<std::string> filename;
  };

  [[noreturn]] void fail(int e) const;
  std::string read_all();
  void copy_through(const Entry& e, const Sink& put) const;

  std::string file_;
  int fd_ = -1;
  struct stat scanned_ {};
  // Where each record lies; none when the scan left the file to the
  // parser (old forms, NaN tokens, non-ASCII text), which reads it whole.
  std::optional<std::vector<Entry>> entries_;
  json::array whole_;
  std::map<std::string, json::object> model_readings_;
};

}  // namespace tolvane
