#pragma once
// Relaying a model answer to the browser as an event stream.
#include "http/responder.hpp"
#include "store/context.hpp"

#include <string>
#include <vector>

namespace tolvane {

// The `type` of each event a relayed model stream sends: text pieces, then
// one closing event with the token counts.
inline const std::vector<std::string> MODEL_STREAM_EVENTS = {"delta", "done"};

struct RelayResult {
  bool completed = false;  // the "done" chunk went out to the client
  std::string text;        // every delta's text, joined
};

// Starts the event stream (status 200 and headers at once), runs the model
// call on a thread of its own and relays each chunk as one event as it
// arrives. A client that goes away cancels the transfer and the result has
// completed == false. A model failure is thrown; the caller lets it
// propagate so the connection closes without the chunked body's end.
asio::awaitable<RelayResult> relay_model_stream(Responder& res, const FirmContext& ctx, std::string prompt,
                                                long long max_tokens = 8192);

}  // namespace tolvane
