#pragma once
// One piece of a streamed model call, relayed to the browser as it is.
#include "json/json.hpp"

#include <string>

namespace tolvane {

struct StreamChunk {
  enum class Type { Delta, Done };

  Type type = Type::Delta;
  std::string text;            // Delta only
  long long input_tokens = 0;  // Done only
  long long output_tokens = 0; // Done only

  static StreamChunk delta(std::string text) { return {Type::Delta, std::move(text), 0, 0}; }
  static StreamChunk done(long long in, long long out) { return {Type::Done, {}, in, out}; }

  // {"type": "delta", "text": ...} or
  // {"type": "done", "input_tokens": ..., "output_tokens": ...}
  json::object to_json() const;
};

// The answer of a whole completion.
struct Completion {
  std::string text;
  long long input_tokens = 0;
  long long output_tokens = 0;

  // {"text": ..., "input_tokens": ..., "output_tokens": ...}
  json::object to_json() const;
};

}  // namespace tolvane
