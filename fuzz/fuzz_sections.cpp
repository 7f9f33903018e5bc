// The analysis text from the model is split into titled sections.
#include "assess/sections.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sections = tolvane::_split_sections(in);
  (void)tolvane::dump_file(sections);
  return 0;
}
