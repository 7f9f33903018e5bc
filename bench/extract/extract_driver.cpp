// Extracts one document and prints its raw content: JSON by default, the
// flat text with --text, or with --quiet only the size of what was read (for
// timing the extraction alone).
#include "ingest/raw_extract.hpp"

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: extract_driver FILE [--text|--quiet] [--pages RANGE]\n";
    return 2;
  }
  std::string mode = "json";
  std::optional<std::string> pages;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--text")) mode = "text";
    else if (!std::strcmp(argv[i], "--quiet")) mode = "quiet";
    else if (!std::strcmp(argv[i], "--pages") && i + 1 < argc) pages = argv[++i];
  }
  try {
    tolvane::json::value raw = tolvane::extract_raw(argv[1], pages);
    if (mode == "json") std::cout << tolvane::dump_answer(raw) << "\n";
    else if (mode == "text") std::cout << tolvane::raw_to_text(raw) << "\n";
    else std::cout << tolvane::dump_answer(raw).size() << " bytes of JSON\n";
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
