#pragma once
// What a coroutine handler sees of its connection: a one-shot answer, or an
// event stream it writes to as work progresses. Also the bridges that move
// blocking work off the event loop.
#include "http/http.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace tolvane {

namespace asio = boost::asio;

class Responder {
 public:
  virtual ~Responder() = default;
  // Sends a complete answer. Only valid before a stream has started.
  virtual asio::awaitable<void> respond(Response r) = 0;
  // Sends status 200 and the event-stream headers at once.
  virtual asio::awaitable<void> start_stream() = 0;
  // Writes `data: <event JSON>\n\n` as one chunk. False when the client has
  // gone away (the handler should stop its work then).
  virtual asio::awaitable<bool> send_event(const json::value& event) = 0;
  virtual bool stream_started() const = 0;
  virtual asio::any_io_executor executor() const = 0;
};

// The pool for heavy synchronous work (extraction, exports, whole-workspace
// scans), so one large document does not stall every other request.
asio::thread_pool& work_pool();

// Runs `f` on the work pool and resumes on the caller's executor with its
// result (or its exception). `f` is taken by reference: it lives in the
// caller's full expression, which lasts until this returns, and copying
// closures into coroutine frames trips a GCC 12 double-destruction bug.
template <class F>
auto offload(F&& f) -> asio::awaitable<std::invoke_result_t<F&>> {
  auto home = co_await asio::this_coro::executor;
  using R = std::invoke_result_t<F&>;
  std::exception_ptr err;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
  // The completion is bound to the pool, so the coroutine resumes there...
  co_await asio::post(asio::bind_executor(work_pool().get_executor(), asio::use_awaitable));
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      out = true;
    } else {
      out.emplace(f());
    }
  } catch (...) {
    err = std::current_exception();
  }
  // ...and this takes it back to the connection's own executor.
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  if (err) std::rethrow_exception(err);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// True on a thread of the work pool (tests and assertions).
bool on_work_pool_thread();

// A producer that runs on a thread of its own (a model transfer) and emits
// events. `emit` blocks until the event loop has taken the event and returns
// false once the consumer is gone; `cancel` turns true at the same moment.
using Producer = std::function<void(const std::function<bool(json::value)>& emit,
                                    const std::atomic<bool>& cancel)>;

// Runs `produce` on its own thread and hands each event to `on_event` on the
// event loop, in order. Returns when the producer has finished. Rethrows the
// producer's exception. If `on_event` returns false the producer is
// cancelled and the call returns at once.
asio::awaitable<void> consume_producer(Producer produce,
                                       std::function<asio::awaitable<bool>(json::value)> on_event);

}  // namespace tolvane
