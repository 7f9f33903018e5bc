// Uploaded documents are outside input: every reader must succeed or fail
// with one of its own exceptions, within the fuzzer's time and memory limits.
#include "ingest/errors.hpp"
#include "ingest/raw_extract.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#ifndef FUZZ_SUFFIX
#error "FUZZ_SUFFIX must name the file type"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/tolvane-fuzz-" + std::to_string(getpid()) + FUZZ_SUFFIX;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    auto raw = tolvane::extract_raw(path, std::nullopt);
    (void)tolvane::raw_to_text(raw);
  } catch (const std::runtime_error&) {
    // Every reader failure derives from std::runtime_error.
  }
  return 0;
}
