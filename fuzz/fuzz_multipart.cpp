// Multipart bodies are outside input: any bytes must parse or be refused.
#include "http/multipart.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line chooses the content type, the rest is the body.
  auto nl = in.find('\n');
  std::string_view ctype = nl == std::string_view::npos ? "multipart/form-data; boundary=b" : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);
  try {
    auto parts = tolvane::parse_multipart(ctype, body);
    for (const auto& p : parts) (void)tolvane::stored_name(p.filename.value_or(""));
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
