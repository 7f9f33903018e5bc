/*
 * Checks that a path is a regular file and reads it whole into a string. Every failure becomes
 * UnreadableFile, and the message names only the file's last path component, never its directory.
 */
#include "ingest/file_io.hpp"

#include "ingest/errors.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvane {

namespace fs = std::filesystem;

void require_regular_file(const std::string& file_path) {
  std::error_code ec;
  // The error_code overload does not throw, so a failed status and a missing file both end up as
  // "No such file".
  auto st = fs::status(file_path, ec);
  if (ec || !fs::exists(st)) throw UnreadableFile("No such file: " + fs::path(file_path).filename().string());
  if (fs::is_directory(st)) throw UnreadableFile("Is a directory: " + fs::path(file_path).filename().string());
  if (!fs::is_regular_file(st)) throw UnreadableFile("Not a regular file: " + fs::path(file_path).filename().string());
}

std::string read_document(const std::string& file_path) {
  require_regular_file(file_path);
  std::ifstream in(file_path, std::ios::binary);
  if (!in) throw UnreadableFile("Cannot open file: " + fs::path(file_path).filename().string());
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only bad() marks a real read error; an empty file gives an empty string.
  if (in.bad()) throw UnreadableFile("Cannot read file: " + fs::path(file_path).filename().string());
  return std::move(ss).str();
}

}  // namespace tolvane
