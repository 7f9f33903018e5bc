#pragma once
// Decoding of the Messages API's server-sent event stream. Both classes are
// pure: they are fed whatever byte chunks the network hands over and give the
// same result however the stream was split.
#include "model/model_error.hpp"
#include "model/stream_chunk.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

struct SseEvent {
  std::string event = "message";  // the `event:` field, "message" when absent
  std::string data;               // `data:` lines joined with "\n"
};

// Splits a byte stream into events: LF, CRLF or CR line ends, `event:` and
// `data:` fields, comment lines ignored, a blank line ends an event.
class SseDecoder {
 public:
  // Appends every event completed by `bytes` to `out`.
  void feed(std::string_view bytes, std::vector<SseEvent>& out);
  // True when bytes of an unfinished line or event are still held: the
  // stream stopped in the middle of an event.
  bool has_partial() const;

 private:
  void line(std::string_view l, std::vector<SseEvent>& out);

  std::string pending_;       // bytes of the current, unfinished line
  bool skip_lf_ = false;      // the last chunk ended in CR; a leading LF belongs to it
  bool at_start_ = true;      // a UTF-8 byte-order mark may open the stream
  bool has_data_ = false;
  bool in_event_ = false;     // some field of the current event was seen
  SseEvent current_;
};

// Turns the Messages API's stream events into chunks: one "delta" per text
// delta and, once `message_stop` has arrived, the closing "done" with the
// usage (input tokens from `message_start`, output tokens from the last
// `message_delta`). An `error` event throws ModelError, as does an event
// whose payload is not JSON.
class MessageStreamDecoder {
 public:
  using Sink = std::function<void(const StreamChunk&)>;

  // Decodes `bytes` and hands every text delta to `sink`.
  void feed(std::string_view bytes, const Sink& sink);
  // Handles one already split event.
  void event(const SseEvent& e, const Sink& sink);
  // The stream's byte flow has ended: returns the "done" chunk, or throws
  // ModelError when `message_stop` never arrived (a cut or truncated stream).
  StreamChunk finish() const;

  bool stopped() const { return stopped_; }
  long long input_tokens() const { return input_tokens_; }
  long long output_tokens() const { return output_tokens_; }

 private:
  SseDecoder sse_;
  std::vector<SseEvent> batch_;
  bool stopped_ = false;
  long long input_tokens_ = 0;
  long long output_tokens_ = 0;
};

}  // namespace tolvane
