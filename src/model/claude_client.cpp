/*
 * Sends one user prompt to the Anthropic Messages API through libcurl and returns either the whole
 * answer or streamed chunks. ClaudeClient owns a single curl easy handle. complete, stream and
 * validate_key build a request body and hand a Transfer to perform. perform loops over attempts,
 * resetting the handle each time, and retries transport failures and retryable statuses after a
 * server hint or jittered exponential back-off. The header, body and progress callbacks fill the
 * Transfer with per-attempt state: cancellation, idle time-out, the collected body and the stream
 * decoder. A price table turns token counts into an estimated cost.
 */
#include "model/claude_client.hpp"

#include "json/json.hpp"
#include "model/sse.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <random>
#include <thread>

namespace tolvane {

// Prices per million input and output tokens, looked up by exact model name. estimate_cost divides
// by 1,000,000.
const std::map<std::string, ModelPricing, std::less<>> _PRICING = {
    {"claude-sonnet-4-5", {3.0, 15.0}},
    {"claude-opus-4-5", {15.0, 75.0}},
};
// This is used for any model name that is not in the table above.
const ModelPricing _DEFAULT_PRICING = {3.0, 15.0};

namespace {

constexpr const char* DEFAULT_BASE_URL = "https://api.anthropic.com";

// call_once makes curl_global_init run once per process, even when clients are built on several
// threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only ASCII letters are folded, which is enough for header names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The front drops only spaces and tabs, while the back also drops CR and LF, because header lines
// arrive with their CRLF.
std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Any other status, for example 400 or 401, is thrown on the first answer without a retry.
bool retryable_status(long status) {
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

// Failures of the connection itself, where a fresh attempt may succeed.
bool retryable_transport(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// The key is pasted into a header line, so a control character there would corrupt the request.
bool has_control_char(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The whole stripped text must parse as a finite number. "1.5" gives 1.5, while "120 s" gives
// nullopt, which sends retry-after on to the date parse.
std::optional<double> parse_seconds(std::string_view s) {
  std::string text(strip(s));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A count may be stored as signed or unsigned. A missing or non-integer field counts as 0.
long long usage_of(const json::object& usage, std::string_view key) {
  const json::value* v = find_key(usage, key);
  if (v && v->is_int64()) return v->get_int64();
  if (v && v->is_uint64()) return static_cast<long long>(v->get_uint64());
  return 0;
}

}  // namespace

// One Transfer is made per call and reused across all of that call's attempts.
struct ClaudeClient::Transfer {
  std::string body;
  bool streamed = false;
  const ChunkCallback* on_chunk = nullptr;

  // State of the current attempt.
  std::string request_id;
  std::string retry_after;
  std::string retry_after_ms;
  std::string response;  // the whole body of a single answer or of a failure
  // This is set once a 2xx body byte arrives. After that a transport failure is not retried, since
  // chunks may already have reached the caller.
  bool body_started = false;
  bool status_known = false;
  bool ok_status = false;
  // caller_stopped means on_chunk declined a chunk. cancelled means the atomic flag was seen. Both
  // make perform return without throwing.
  bool caller_stopped = false;
  bool cancelled = false;
  bool idle_timed_out = false;
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t last_uploaded = 0;
  std::chrono::milliseconds idle_limit{600000};
  // Exceptions must not unwind through curl's C callbacks, so they are stored here and rethrown
  // once curl_easy_perform returns.
  std::exception_ptr error;
  MessageStreamDecoder decoder;
  const std::atomic<bool>* cancel = nullptr;
  void* curl = nullptr;

  // This is called at the start of every attempt, so a retry never sees the headers, body or
  // decoder state of the failed one.
  void reset_attempt() {
    request_id.clear();
    retry_after.clear();
    retry_after_ms.clear();
    response.clear();
    body_started = status_known = ok_status = caller_stopped = cancelled = idle_timed_out = false;
    last_activity = std::chrono::steady_clock::now();
    last_uploaded = 0;
    error = nullptr;
    decoder = MessageStreamDecoder{};
  }

  bool cancel_requested() const { return cancel && cancel->load(std::memory_order_relaxed); }

  // The callback always returns the full length, since a shorter return would make curl abort the
  // transfer.
  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->last_activity = std::chrono::steady_clock::now();
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new answer (after an interim one): forget the earlier headers.
      t->request_id.clear();
      t->retry_after.clear();
      t->retry_after_ms.clear();
      return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string name = lower(strip(line.substr(0, colon)));
    std::string_view value = strip(line.substr(colon + 1));
    // Names are compared in lower case, so "Request-Id: abc" stores "abc".
    if (name == "request-id") t->request_id = value;
    else if (name == "retry-after") t->retry_after = value;
    else if (name == "retry-after-ms") t->retry_after_ms = value;
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    t->last_activity = std::chrono::steady_clock::now();
    // The status is read on the first body byte, by which time the headers are complete.
    if (!t->status_known) {
      long status = 0;
      curl_easy_getinfo(static_cast<CURL*>(t->curl), CURLINFO_RESPONSE_CODE, &status);
      t->ok_status = status >= 200 && status < 300;
      t->status_known = true;
    }
    // Returning less than len makes curl abort with a write error. perform then sees cancelled and
    // returns quietly.
    if (t->cancel_requested()) {
      t->cancelled = true;
      return 0;
    }
    // Failure bodies and non-streamed answers are kept whole, for status_error or for complete's
    // parse. Only a 2xx body marks body_started.
    if (!t->ok_status || !t->streamed) {
      t->body_started = t->body_started || t->ok_status;
      t->response.append(data, len);
      return len;
    }
    t->body_started = true;
    try {
      // One feed may yield several chunks. Once the caller declines one, the rest are dropped and
      // the write returns 0.
      t->decoder.feed(std::string_view(data, len), [t](const StreamChunk& c) {
        if (t->caller_stopped) return;
        if (!(*t->on_chunk)(c)) t->caller_stopped = true;
      });
    } catch (...) {
      t->error = std::current_exception();
      return 0;
    }
    return t->caller_stopped ? 0 : len;
  }

  // Polled by curl at least once a second, also while no byte moves.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    // A nonzero return aborts the transfer. perform then turns idle_timed_out into a time-out
    // code.
    auto* t = static_cast<Transfer*>(self);
    if (t->cancel_requested()) {
      t->cancelled = true;
      return 1;
    }
    auto now = std::chrono::steady_clock::now();
    // Upload progress counts as activity, so a slow upload of a long prompt is not taken for
    // silence.
    if (ulnow != t->last_uploaded) {
      t->last_uploaded = ulnow;
      t->last_activity = now;
    }
    // An idle limit rather than a total one: a long answer may stream for
    // many minutes, but a silent connection is dead.
    if (now - t->last_activity > t->idle_limit) {
      t->idle_timed_out = true;
      return 1;
    }
    return 0;
  }
};

namespace {

// The idle time-out between answer bytes is 600 s; TOLVANE_MODEL_TIMEOUT
// (whole seconds) shortens it, e.g. for tests of a service that goes silent.
ClientOptions options_from_environment() {
  ClientOptions o;
  if (const char* t = std::getenv("TOLVANE_MODEL_TIMEOUT"); t && *t) {
    char* end = nullptr;
    long v = std::strtol(t, &end, 10);
    if (end && *end == '\0' && v > 0) o.idle_timeout_s = v;
  }
  return o;
}

}  // namespace

ClaudeClient::ClaudeClient(std::string api_key, std::string model)
    : ClaudeClient(std::move(api_key), std::move(model), options_from_environment()) {}

ClaudeClient::ClaudeClient(std::string api_key, std::string model, ClientOptions options)
    : api_key_(std::move(api_key)), model_(std::move(model)), options_(std::move(options)) {
  // An explicit base_url wins over ANTHROPIC_BASE_URL, which in turn wins over the default.
  if (options_.base_url.empty()) {
    const char* env = std::getenv("ANTHROPIC_BASE_URL");
    options_.base_url = env && *env ? env : DEFAULT_BASE_URL;
  }
  while (!options_.base_url.empty() && options_.base_url.back() == '/') options_.base_url.pop_back();
  global_init();
  curl_ = curl_easy_init();
  if (!curl_) throw std::runtime_error("Could not create an HTTP client handle");
}

ClaudeClient::~ClaudeClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// The source's handle is set to null, so its destructor frees nothing.
ClaudeClient::ClaudeClient(ClaudeClient&& o) noexcept
    : api_key_(std::move(o.api_key_)),
      model_(std::move(o.model_)),
      options_(std::move(o.options_)),
      curl_(std::exchange(o.curl_, nullptr)) {}

ClaudeClient& ClaudeClient::operator=(ClaudeClient&& o) noexcept {
  if (this != &o) {
    // The object's own handle is freed before it takes the other's, so no handle leaks.
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
    api_key_ = std::move(o.api_key_);
    model_ = std::move(o.model_);
    options_ = std::move(o.options_);
    curl_ = std::exchange(o.curl_, nullptr);
  }
  return *this;
}

namespace {

std::string request_body(const std::string& model, long long max_tokens, const std::string& prompt,
                         bool streamed) {
  json::object msg;
  msg["role"] = "user";
  msg["content"] = prompt;
  json::object body;
  body["model"] = model;
  body["max_tokens"] = max_tokens;
  body["messages"] = json::array{std::move(msg)};
  if (streamed) body["stream"] = true;
  return dump_answer(body);
}

// Never let the key reach a message that may be printed.
std::string scrub(std::string text, const std::string& key) {
  if (key.size() < 4) return text;
  // Every occurrence is replaced, so a key echoed twice gives two [redacted] marks.
  for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos))
    text.replace(pos, key.size(), "[redacted]");
  return text;
}

// This builds text such as "Model service answered 429 (rate_limit_error): ... (request-id X)". A
// request id from the header is preferred over one in the body, a body that is not JSON supplies
// its first 200 characters, and 401 marks the error as an auth failure.
ModelError status_error(long status, const std::string& body, const std::string& header_request_id,
                        const std::string& key) {
  std::string etype, message, request_id = header_request_id;
  try {
    json::value v = parse_json(body);
    if (v.is_object()) {
      const json::object& o = v.get_object();
      if (const json::value* err = find_key(o, "error"); err && err->is_object()) {
        etype = get_string(err->get_object(), "type");
        message = get_string(err->get_object(), "message");
      }
      if (request_id.empty()) request_id = get_string(o, "request_id");
    }
  } catch (const std::exception&) {
    message = body.substr(0, 200);
  }
  std::string text = "Model service answered " + std::to_string(status);
  if (!etype.empty()) text += " (" + etype + ")";
  if (!message.empty()) text += ": " + message;
  if (!request_id.empty()) text += " (request-id " + request_id + ")";
  return ModelError(scrub(text, key), static_cast<int>(status), status == 401, request_id, etype);
}

}  // namespace

// Each loop pass is one attempt. The loop ends on a 2xx answer, a cancel, a caller stop, or a
// thrown ModelError.
void ClaudeClient::perform(Transfer& t, const std::atomic<bool>* cancel) {
  if (has_control_char(api_key_))
    throw ModelError("The API key holds characters that cannot be sent", 0, true);
  CURL* curl = static_cast<CURL*>(curl_);
  const std::string url = options_.base_url + "/v1/messages";
  const std::string key_header = "x-api-key: " + api_key_;
  t.cancel = cancel;
  t.curl = curl;
  t.idle_limit = std::chrono::milliseconds(options_.idle_timeout_s * 1000);
  // The generator is thread_local, so the back-off jitter needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};

  for (int attempt = 0;; ++attempt) {
    t.reset_attempt();
    if (t.cancel_requested()) {
      t.cancelled = true;
      return;
    }
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, key_header.c_str());
    headers = curl_slist_append(headers, "anthropic-version: 2023-06-01");
    headers = curl_slist_append(headers, "content-type: application/json");
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip for long prompts
    // The header list is freed at the end of each pass, after curl has finished with it.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, curl_slist_free_all);

    char errbuf[CURL_ERROR_SIZE] = {0};
    // The reset clears every option, including the callbacks, so all of them are set again below
    // on each attempt.
    curl_easy_reset(curl);  // keeps the open connection for the next request
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // curl is told not to use signals for its time-outs, as needed when it runs on several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // POSTFIELDS points into t.body, which lives in the caller's Transfer for the whole loop.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, t.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    CURLcode rc = curl_easy_perform(curl);
    // A stored callback exception takes precedence over curl's own result.
    if (t.error) std::rethrow_exception(t.error);
    if (t.caller_stopped || t.cancelled) return;
    // Mapping the idle time-out to a time-out code makes it take the retryable transport path.
    if (t.idle_timed_out) rc = CURLE_OPERATION_TIMEDOUT;

    // This allows max_retries + 1 attempts in all: with max_retries 2, attempts 0, 1 and 2 run.
    bool can_retry = attempt < options_.max_retries;
    double wait = -1;
    long status = 0;
    if (rc != CURLE_OK) {
      // A stream whose message_stop has arrived is complete, whatever
      // happened to the connection afterwards.
      if (t.streamed && t.decoder.stopped()) return;
      // A transport failure is retried only if attempts remain, no 2xx byte has arrived, and the
      // code is in retryable_transport's list.
      if (!(can_retry && !t.body_started && retryable_transport(rc))) {
        std::string detail = t.idle_timed_out ? "no data received for " + std::to_string(options_.idle_timeout_s) + " s"
                             : errbuf[0] ? errbuf : curl_easy_strerror(rc);
        std::string text = "Model request failed: " + detail;
        if (!t.request_id.empty()) text += " (request-id " + t.request_id + ")";
        throw ModelError(scrub(text, api_key_), 0, false, t.request_id);
      }
    } else {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && status < 300) return;
      if (!(can_retry && retryable_status(status)))
        throw status_error(status, t.response, t.request_id, api_key_);
      // The service may say how long to wait; anything above a minute is
      // not worth honouring over our own back-off.
      std::optional<double> hint;
      if (auto ms = parse_seconds(t.retry_after_ms)) hint = *ms / 1000.0;
      else if (auto s = parse_seconds(t.retry_after)) hint = *s;
      else if (!t.retry_after.empty()) {
        std::string date(t.retry_after);
        time_t when = curl_getdate(date.c_str(), nullptr);
        if (when != -1) hint = std::difftime(when, std::time(nullptr));
      }
      // retry-after-ms is preferred over retry-after. For example, "1500" waits 1.5 s, while a
      // hint of "120" is ignored and the back-off is used instead.
      if (hint && *hint > 0 && *hint <= 60) wait = *hint;
    }
    // The delay is the initial delay times 2^attempt, capped at the maximum, then cut by up to
    // 25%. With an initial delay of 1 s, attempt 3 gives a base of 8 s and a wait between 6 and 8
    // s.
    if (wait < 0) {
      double base = std::min(options_.initial_retry_delay_s * std::pow(2.0, attempt),
                             options_.max_retry_delay_s);
      std::uniform_real_distribution<double> jitter(0.0, 0.25);
      wait = base * (1.0 - jitter(rng));
    }
    // An injected sleep replaces the wall-clock wait, and cancellation is not polled while it
    // runs.
    if (options_.sleep) {
      options_.sleep(wait);
    } else {
      auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
      // Polling every 20 ms lets a cancel cut the wait short. The next pass then sees the cancel
      // and returns.
      while (std::chrono::steady_clock::now() < until) {
        if (t.cancel_requested()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
}

Completion ClaudeClient::complete(const std::string& prompt, long long max_tokens,
                                  const std::atomic<bool>* cancel) {
  // Above SINGLE_REQUEST_MAX_TOKENS the answer is fetched as a stream and assembled by
  // complete_streamed.
  if (max_tokens > SINGLE_REQUEST_MAX_TOKENS) return complete_streamed(prompt, max_tokens, cancel);
  Transfer t;
  t.body = request_body(model_, max_tokens, prompt, false);
  perform(t, cancel);
  if (t.cancelled) throw ModelError("Model call cancelled", 0, false, t.request_id, {}, true);
  long status = 0;
  // perform returned on a 2xx answer, and this status is attached to any "malformed" error below.
  curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_RESPONSE_CODE, &status);
  auto malformed = [&](const char* what) {
    std::string text = std::string("Model answer ") + what;
    if (!t.request_id.empty()) text += " (request-id " + t.request_id + ")";
    return ModelError(text, static_cast<int>(status), false, t.request_id);
  };
  json::value v;
  try {
    v = parse_json(t.response);
  } catch (const std::exception&) {
    throw malformed("was not valid JSON");
  }
  if (!v.is_object()) throw malformed("was not a message");
  const json::object& o = v.get_object();
  const json::value* content = find_key(o, "content");
  if (!content || !content->is_array() || content->get_array().empty() ||
      !content->get_array()[0].is_object())
    throw malformed("held no content");
  // Only the text of the first content block is returned.
  const json::object& first = content->get_array()[0].get_object();
  const json::value* text = find_key(first, "text");
  if (!text || !text->is_string()) throw malformed("held no text");
  Completion c;
  c.text = std::string(text->get_string());
  // Without a usage object, both token counts stay at their Completion defaults.
  if (const json::value* usage = find_key(o, "usage"); usage && usage->is_object()) {
    c.input_tokens = usage_of(usage->get_object(), "input_tokens");
    c.output_tokens = usage_of(usage->get_object(), "output_tokens");
  }
  return c;
}

Completion ClaudeClient::complete_streamed(const std::string& prompt, long long max_tokens,
                                           const std::atomic<bool>* cancel) {
  Completion c;
  bool done = stream(
      prompt,
      [&c](const StreamChunk& chunk) {
        // Delta chunks are concatenated. Any other chunk is taken to carry the token counts.
        if (chunk.type == StreamChunk::Type::Delta) {
          c.text += chunk.text;
        } else {
          c.input_tokens = chunk.input_tokens;
          c.output_tokens = chunk.output_tokens;
        }
        return true;
      },
      max_tokens, cancel);
  // The callback never declines a chunk, so false here can only mean a cancel.
  if (!done) throw ModelError("Model call cancelled", 0, false, {}, {}, true);
  return c;
}

bool ClaudeClient::stream(const std::string& prompt, const ChunkCallback& on_chunk,
                          long long max_tokens, const std::atomic<bool>* cancel) {
  Transfer t;
  t.body = request_body(model_, max_tokens, prompt, true);
  t.streamed = true;
  t.on_chunk = &on_chunk;
  perform(t, cancel);
  if (t.caller_stopped || t.cancelled) return false;
  StreamChunk done;
  try {
    // finish is called only after a complete transfer, and its failure is rethrown with the
    // request id appended.
    done = t.decoder.finish();
  } catch (const ModelError& e) {
    std::string text = e.what();
    if (!t.request_id.empty()) text += " (request-id " + t.request_id + ")";
    throw ModelError(text, 0, false, t.request_id);
  }
  on_chunk(done);
  return true;
}

// This spends a real request ("Hi", 10 tokens). Only an auth failure yields false, and every other
// error propagates.
bool ClaudeClient::validate_key() {
  try {
    complete("Hi", 10);
    return true;
  } catch (const ModelError& e) {
    if (e.is_auth()) return false;
    throw;
  }
}

// For example, 1000 input and 500 output tokens at 3 and 15 cost 0.003 + 0.0075 = 0.0105.
double ClaudeClient::estimate_cost(long long input_tokens, long long output_tokens) const {
  auto it = _PRICING.find(model_);
  const ModelPricing& p = it == _PRICING.end() ? _DEFAULT_PRICING : it->second;
  return static_cast<double>(input_tokens) * p.input / 1000000.0 +
         static_cast<double>(output_tokens) * p.output / 1000000.0;
}

}  // namespace tolvane
