// The model's event stream, cut at arbitrary points.
#include "model/model_error.hpp"
#include "model/sse.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  MessageStreamDecoder dec;
  std::string text;
  try {
    // Feed in pieces whose sizes come from the input itself.
    size_t i = 0;
    while (i < in.size()) {
      size_t n = 1 + static_cast<unsigned char>(in[i]) % 17;
      dec.feed(in.substr(i, n), [&](const StreamChunk& c) { text += c.text; });
      i += n;
    }
    (void)dec.finish();
  } catch (const ModelError&) {
  }
  return 0;
}
