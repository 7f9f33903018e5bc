/*
 * Turns the raw bytes of a Messages API stream into text chunks and token totals, and writes
 * chunks and completions out as JSON objects. SseDecoder keeps its state across feed calls: it
 * strips a leading UTF-8 byte-order mark, joins lines split between chunks, splits on LF, CR or
 * CRLF and builds events. MessageStreamDecoder::feed passes each batch of finished events to
 * event, which sends text deltas to the sink, records usage and throws ModelError on error events
 * or payloads that are not JSON. Call finish once the byte flow has ended; it returns the "done"
 * chunk only if message_stop was seen.
 */
#include "model/sse.hpp"

namespace tolvane {

// Each chunk type writes only its own members: a delta has no counts and a done chunk has no text.
json::object StreamChunk::to_json() const {
  json::object o;
  if (type == Type::Delta) {
    o["type"] = "delta";
    o["text"] = text;
  } else {
    o["type"] = "done";
    o["input_tokens"] = input_tokens;
    o["output_tokens"] = output_tokens;
  }
  return o;
}

json::object Completion::to_json() const {
  json::object o;
  o["text"] = text;
  o["input_tokens"] = input_tokens;
  o["output_tokens"] = output_tokens;
  return o;
}

void SseDecoder::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (at_start_ && !bytes.empty()) {
    // Wait until three bytes are known before deciding about a BOM.
    pending_.append(bytes);
    // While fewer than three bytes are held and they could still be a BOM, wait for more. For
    // example, a first chunk of just "\xEF" is held, and the decision is made when the next chunk
    // arrives.
    if (pending_.size() < 3 && std::string_view("\xEF\xBB\xBF").starts_with(pending_)) return;
    at_start_ = false;
    std::string head = std::move(pending_);
    pending_.clear();
    std::string_view h = head;
    if (h.starts_with("\xEF\xBB\xBF")) h.remove_prefix(3);
    // The held bytes were moved out of pending_ first, because the splitter below uses pending_
    // for an unfinished line. With at_start_ now false, this recursion goes straight to splitting.
    feed(h, out);
    return;
  }
  std::size_t i = 0;
  if (skip_lf_ && !bytes.empty()) {
    skip_lf_ = false;
    // A CR that ended the previous chunk plus an LF that opens this one form a single CRLF.
    // Skipping the LF stops an extra blank line from ending the event too early.
    if (bytes[0] == '\n') i = 1;
  }
  while (i < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      pending_.append(bytes.substr(i));
      return;
    }
    std::string_view piece = bytes.substr(i, end - i);
    // A line begun in an earlier chunk is completed and handed over as a whole; otherwise the
    // piece is passed as a view, with no copy.
    if (!pending_.empty()) {
      pending_.append(piece);
      std::string l = std::move(pending_);
      pending_.clear();
      line(l, out);
    } else {
      line(piece, out);
    }
    i = end + 1;
    // A CR at the very end of a chunk can't yet be paired with its LF, so that decision moves to
    // the next feed call.
    if (bytes[end] == '\r') {
      if (i < bytes.size()) {
        if (bytes[i] == '\n') ++i;
      } else {
        skip_lf_ = true;
      }
    }
  }
}

void SseDecoder::line(std::string_view l, std::vector<SseEvent>& out) {
  if (l.empty()) {
    if (has_data_) {
      // Only events that had a data field are emitted. The newline after the last data line is
      // dropped, so "data: a" then "data: b" gives "a\nb".
      if (!current_.data.empty() && current_.data.back() == '\n') current_.data.pop_back();
      out.push_back(std::move(current_));
    }
    current_ = SseEvent{};
    has_data_ = false;
    in_event_ = false;
    return;
  }
  if (l.front() == ':') return;  // comment, used as keep-alive
  in_event_ = true;
  std::string_view field = l, value;
  // A line without a colon is all field name with an empty value. Only one space after the colon
  // is removed, so "data:  x" keeps " x".
  if (auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    current_.event = value;
  } else if (field == "data") {
    current_.data.append(value);
    current_.data.push_back('\n');
    has_data_ = true;
  }
  // `id` and `retry` are of no use for a single request; other fields are ignored.
}

// in_event_ is also set by ignored fields such as id, so a stream cut after any field line counts
// as partial.
bool SseDecoder::has_partial() const { return !pending_.empty() || in_event_; }

namespace {

// Accepts signed or unsigned JSON integers. A missing key, a non-object usage or any other value
// type gives def.
long long usage_count(const json::value* usage, std::string_view key, long long def) {
  if (!usage || !usage->is_object()) return def;
  const json::value* v = find_key(usage->get_object(), key);
  if (!v) return def;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<long long>(v->get_uint64());
  return def;
}

}  // namespace

void MessageStreamDecoder::feed(std::string_view bytes, const Sink& sink) {
  // Cleared on each call, so only events finished by these bytes are handled; reusing the member
  // keeps its capacity.
  batch_.clear();
  sse_.feed(bytes, batch_);
  for (const SseEvent& e : batch_) event(e, sink);
}

void MessageStreamDecoder::event(const SseEvent& e, const Sink& sink) {
  json::value v;
  try {
    v = parse_json(e.data);
  } catch (const std::exception&) {
    throw ModelError("Model stream sent a malformed event (" + e.event + ")");
  }
  if (!v.is_object()) throw ModelError("Model stream sent a malformed event (" + e.event + ")");
  const json::object& o = v.get_object();
  std::string type = get_string(o, "type");
  // Errors are checked before stopped_, so an error event still throws even after message_stop.
  // The status is 0 and is_auth holds only for authentication_error.
  if (e.event == "error" || type == "error") {
    std::string etype, message;
    if (const json::value* err = find_key(o, "error"); err && err->is_object()) {
      etype = get_string(err->get_object(), "type");
      message = get_string(err->get_object(), "message");
    }
    std::string request_id = get_string(o, "request_id");
    std::string text = "Model stream failed: " + (etype.empty() ? std::string("error") : etype);
    if (!message.empty()) text += ": " + message;
    if (!request_id.empty()) text += " (request-id " + request_id + ")";
    throw ModelError(text, 0, etype == "authentication_error", request_id, etype);
  }
  if (stopped_) return;  // nothing after message_stop belongs to the answer
  if (type == "message_start") {
    const json::value* msg = find_key(o, "message");
    const json::value* usage = msg && msg->is_object() ? find_key(msg->get_object(), "usage") : nullptr;
    // The current count is passed as the default, so an event that lacks a field keeps the earlier
    // value.
    input_tokens_ = usage_count(usage, "input_tokens", input_tokens_);
    output_tokens_ = usage_count(usage, "output_tokens", output_tokens_);
  } else if (type == "content_block_delta") {
    const json::value* delta = find_key(o, "delta");
    if (delta && delta->is_object()) {
      const json::value* t = find_key(delta->get_object(), "text");
      if (t && t->is_string()) sink(StreamChunk::delta(std::string(t->get_string())));
    }
  } else if (type == "message_delta") {
    // The final usage: output tokens always, input tokens when the service
    // repeats them here.
    const json::value* usage = find_key(o, "usage");
    // Each message_delta overwrites the counts, so the last one wins.
    output_tokens_ = usage_count(usage, "output_tokens", output_tokens_);
    input_tokens_ = usage_count(usage, "input_tokens", input_tokens_);
  } else if (type == "message_stop") {
    stopped_ = true;
  }
  // ping, content_block_start/stop and unknown event types carry no text.
}

StreamChunk MessageStreamDecoder::finish() const {
  if (!stopped_) throw ModelError("Model stream ended before the message was complete");
  return StreamChunk::done(input_tokens_, output_tokens_);
}

}  // namespace tolvane
