// The workbook answer written straight from the sheet XML against the same
// record built as JSON values: on any workbook both give the same bytes or
// both fail with the same kind of error.
#include "ingest/errors.hpp"
#include "ingest/raw_extract.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>

namespace {

std::string outcome(bool direct, const std::string& path) {
  try {
    return direct ? tolvane::extract_raw_answer(path) : tolvane::dump_answer(tolvane::extract_raw(path));
  } catch (const std::runtime_error& e) {
    return std::string("threw ") + typeid(e).name();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/tolvane-fuzz-answer-" + std::to_string(getpid()) + ".xlsx";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  if (outcome(true, path) != outcome(false, path)) {
    std::fprintf(stderr, "the direct workbook answer differs from the value path\n");
    std::abort();
  }
  return 0;
}
