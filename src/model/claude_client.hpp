#pragma once
// The client of the Anthropic Messages API. Every call blocks the calling
// thread: the HTTP layer runs it on a worker thread, never on the event loop.
#include "model/model_error.hpp"
#include "model/stream_chunk.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tolvane {

// US dollars per million tokens.
struct ModelPricing {
  double input;
  double output;
};

extern const std::map<std::string, ModelPricing, std::less<>> _PRICING;
extern const ModelPricing _DEFAULT_PRICING;

// Transport settings. The defaults are those of the official SDKs; tests
// shorten the waits.
struct ClientOptions {
  // Service address without the path; "" reads ANTHROPIC_BASE_URL, falling
  // back to https://api.anthropic.com.
  std::string base_url = {};
  long connect_timeout_ms = 5000;
  long idle_timeout_s = 600;   // longest wait for the next byte of an answer
  int max_retries = 2;
  double initial_retry_delay_s = 0.5;
  double max_retry_delay_s = 8.0;
  // Waits between attempts; replaced in tests to observe the delays. The
  // default sleeps, returning early when the call's cancel flag is set.
  std::function<void(double seconds)> sleep = {};
};

class ClaudeClient {
 public:
  using ChunkCallback = std::function<bool(const StreamChunk&)>;

  // Answers above this budget are streamed even by `complete`: long single
  // requests risk the service's and proxies' time-outs.
  static constexpr long long SINGLE_REQUEST_MAX_TOKENS = 8192;

  explicit ClaudeClient(std::string api_key, std::string model = "claude-sonnet-4-5");
  ClaudeClient(std::string api_key, std::string model, ClientOptions options);
  ~ClaudeClient();
  ClaudeClient(ClaudeClient&&) noexcept;
  ClaudeClient& operator=(ClaudeClient&&) noexcept;
  ClaudeClient(const ClaudeClient&) = delete;
  ClaudeClient& operator=(const ClaudeClient&) = delete;

  const std::string& api_key() const { return api_key_; }
  const std::string& model() const { return model_; }
  const std::string& base_url() const { return options_.base_url; }

  // One user message; the whole answer. Throws ModelError on any failure,
  // with cancelled() set when `cancel` stopped it.
  Completion complete(const std::string& prompt, long long max_tokens = SINGLE_REQUEST_MAX_TOKENS,
                      const std::atomic<bool>* cancel = nullptr);

  // One user message, streamed: `on_chunk` gets each "delta" as it arrives
  // and the closing "done". Returns true once "done" has been handed over;
  // returns false, at once and without "done", when `on_chunk` answered false
  // or `cancel` was set. Throws ModelError on any failure of the call (no
  // "done" follows the chunks already delivered); an exception thrown by
  // `on_chunk` aborts the transfer and propagates unchanged.
  bool stream(const std::string& prompt, const ChunkCallback& on_chunk,
              long long max_tokens = SINGLE_REQUEST_MAX_TOKENS,
              const std::atomic<bool>* cancel = nullptr);

  // Probes the key with a 10-token request: false when the service rejects
  // the credentials; every other failure throws ModelError.
  bool validate_key();

  // Dollars for the given usage at this client's model's prices.
  double estimate_cost(long long input_tokens, long long output_tokens) const;

 private:
  struct Transfer;
  void perform(Transfer& t, const std::atomic<bool>* cancel);
  Completion complete_streamed(const std::string& prompt, long long max_tokens,
                               const std::atomic<bool>* cancel);

  std::string api_key_;
  std::string model_;
  ClientOptions options_;
  void* curl_ = nullptr;  // one easy handle per client, so its connection is reused
};

}  // namespace tolvane
