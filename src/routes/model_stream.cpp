/*
 * Relays a streamed model call to the client: the call runs in a producer that emits each chunk as
 * JSON, and the consumer joins delta text, notes the done event and forwards every event, stopping
 * as soon as a send fails.
 */
#include "routes/model_stream.hpp"

#include "model/claude_client.hpp"

namespace tolvane {

asio::awaitable<RelayResult> relay_model_stream(Responder& res, const FirmContext& ctx, std::string prompt,
                                                long long max_tokens) {
  co_await res.start_stream();
  RelayResult result;
  bool client_gone = false;
  std::string key = ctx.api_key, model = ctx.model;
  Producer produce = [key, model, prompt = std::move(prompt), max_tokens](
                         const std::function<bool(json::value)>& emit, const std::atomic<bool>& cancel) {
    ClaudeClient client(key, model);
    client.stream(prompt, [&](const StreamChunk& c) { return emit(c.to_json()); }, max_tokens, &cancel);
  };
  co_await consume_producer(std::move(produce), [&](json::value ev) -> asio::awaitable<bool> {
    bool done = false;
    if (auto* t = ev.as_object().if_contains("type"); t && t->is_string()) {
      if (t->get_string() == "delta") {
        if (auto* txt = ev.as_object().if_contains("text"); txt && txt->is_string()) result.text += txt->get_string();
      } else if (t->get_string() == "done") {
        done = true;
      }
    }
    if (!co_await res.send_event(ev)) {
      client_gone = true;
      co_return false;
    }
    if (done) result.completed = true;
    co_return true;
  });
  // Any failed send, even one after the done event, leaves completed false.
  if (client_gone) result.completed = false;
  co_return result;
}

}  // namespace tolvane
