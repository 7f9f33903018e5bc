#pragma once
// Whole-file reading for the extractors, with their failure type.
#include <string>

namespace tolvane {

// The file's bytes; UnreadableFile when it is missing, a folder or unreadable.
std::string read_document(const std::string& file_path);
// Throws UnreadableFile unless `file_path` is an existing regular file.
void require_regular_file(const std::string& file_path);

}  // namespace tolvane
