// The Beast HTTP/1.1 server: one event-loop thread, one coroutine per
// connection, keep-alive, chunked event streams.
#include "http/guard.hpp"
#include "http/router.hpp"
#include "json/error_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace tolvane {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

asio::thread_pool& work_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

// The first export of a large deal after start took three times as long as
// the next ones, nearly all of it in first-touch page faults (dear on a
// virtual machine): each pool thread began with an empty malloc arena of its
// own, large buffers came from fresh mmaps, and freed memory went back to
// the system. So: one arena shared by every thread, large blocks from the
// heap, freed memory kept for the next request, and the heap's first pages
// touched here, once, before the server listens.
static void prepare_for_heavy_work() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc takes
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // About what writing a 5,000-unit deal's model workbook needs at its peak.
  constexpr std::size_t WARM_BYTES = 24u << 20;
  if (char* block = static_cast<char*>(std::malloc(WARM_BYTES))) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    volatile char* touch = block;
    for (std::size_t i = 0; i < WARM_BYTES; i += page) touch[i] = 0;
    std::free(block);
  }
  work_pool();  // its threads, made now rather than on the first request
}

bool on_work_pool_thread() { return work_pool().get_executor().running_in_this_thread(); }

namespace {

// Never the Authorization header, and never a token from the address.
void access_line(const Request& req, int status, unsigned version) {
  std::string line = "INFO:     " + req.remote + " - \"" + req.method + " " + loggable_target(req.target) + " HTTP/" +
                     std::to_string(version / 10) + "." + std::to_string(version % 10) + "\" " +
                     std::to_string(status) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void trace_line(const Request& req, const std::string& what) {
  std::string line = "ERROR:    Exception in " + req.method + " " + req.path + ": " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

class BeastResponder final : public Responder {
 public:
  BeastResponder(beast::tcp_stream& s, unsigned version, bool keep_alive, bool head)
      : stream_(s), version_(version), keep_alive_(keep_alive), head_(head) {}

  asio::awaitable<void> respond(Response r) override {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version_};
    res.set(bhttp::field::server, "tolvane");
    res.set(bhttp::field::content_type, r.content_type);
    add_safety_headers(r.headers, r.content_type);
    for (auto& [k, v] : r.headers) res.set(k, v);
    res.keep_alive(keep_alive_);
    size_t len = r.body.size();
    res.body() = head_ ? std::string() : std::move(r.body);
    res.prepare_payload();
    if (head_) res.content_length(len);
    status_ = r.status;
    responded_ = true;
    auto [ec, n] = co_await bhttp::async_write(stream_, res, tuple_awaitable);
    if (ec) failed_ = true;
  }

  asio::awaitable<void> start_stream() override {
    bhttp::response<bhttp::empty_body> res{bhttp::status::ok, version_};
    res.set(bhttp::field::server, "tolvane");
    res.set(bhttp::field::content_type, "text/event-stream; charset=utf-8");
    res.set(bhttp::field::cache_control, "no-cache");
    std::vector<std::pair<std::string, std::string>> safety;
    add_safety_headers(safety, "text/event-stream");
    for (auto& [k, v] : safety) res.set(k, v);
    res.keep_alive(keep_alive_);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    status_ = 200;
    responded_ = true;
    streaming_ = true;
    auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, tuple_awaitable);
    if (ec) failed_ = true;
  }

  asio::awaitable<bool> send_event(const json::value& event) override {
    if (failed_) co_return false;
    std::string data = "data: " + dump_event(event) + "\n\n";
    auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(data)), tuple_awaitable);
    if (ec) {
      failed_ = true;
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> finish_stream() {
    if (failed_) co_return false;
    auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk_last(), tuple_awaitable);
    if (ec) failed_ = true;
    co_return !failed_;
  }

  bool stream_started() const override { return streaming_; }
  asio::any_io_executor executor() const override { return stream_.get_executor(); }

  bool responded() const { return responded_; }
  bool failed() const { return failed_; }
  int status() const { return status_; }

 private:
  beast::tcp_stream& stream_;
  unsigned version_;
  bool keep_alive_;
  bool head_;
  bool responded_ = false;
  bool streaming_ = false;
  bool failed_ = false;
  int status_ = 0;
};

// The request line and header block together; Beast's own default.
constexpr std::uint32_t HEADER_LIMIT_BYTES = 8192;

bool is_malformed(const boost::system::error_code& ec) {
  return ec != bhttp::error::end_of_stream &&
         ec.category() == beast::http::make_error_code(bhttp::error::bad_target).category();
}

// A malformed request: answer 400 and close.
asio::awaitable<void> bad_request(beast::tcp_stream& stream) {
  bhttp::response<bhttp::string_body> res{bhttp::status::bad_request, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  std::vector<std::pair<std::string, std::string>> safety;
  add_safety_headers(safety, "text/plain");
  for (auto& [k, v] : safety) res.set(k, v);
  res.body() = "Invalid HTTP request received.";
  res.keep_alive(false);
  res.prepare_payload();
  co_await bhttp::async_write(stream, res, tuple_awaitable);
}

// Closes a connection whose request body was refused unread. Closing with
// unread bytes would reset the connection and could destroy the answer
// before the client reads it, so the rest of what the client sends is
// taken and thrown away, for a short while at most, after our end is shut.
asio::awaitable<void> discard_and_close(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  char scrap[16384];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scrap), tuple_awaitable);
    if (ec) break;
  }
  stream.socket().close(ignored);
}

asio::awaitable<void> session(tcp::socket socket, const Router& router, const StaticSite& site,
                              const GuardConfig& guard) {
  beast::tcp_stream stream(std::move(socket));
  std::string remote;
  {
    boost::system::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // Uploads are read whole into memory; no size limit applies.
    parser.body_limit(boost::none);
    parser.header_limit(HEADER_LIMIT_BYTES);
    // The header first: the guard decides before any of the body is read.
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        // Too long to read: 414 when the request line alone passes the
        // limit, else 431; said in JSON like every other refusal. The
        // parser may have taken the request line (and some fields) from the
        // buffer already: then the line was not the problem.
        auto data = buffer.data();
        std::string_view got(static_cast<const char*>(data.data()), data.size());
        auto eol = got.find("\r\n");
        bool line_read = !parser.get().target().empty();
        bool line_too_long = !line_read && (eol == std::string_view::npos || eol >= HEADER_LIMIT_BYTES);
        Response r = line_too_long ? Response::error(414, json::string("Request line too long"))
                                   : Response::error(431, json::string("Request header fields too large"));
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), 11};
        res.set(bhttp::field::server, "tolvane");
        res.set(bhttp::field::content_type, r.content_type);
        std::vector<std::pair<std::string, std::string>> safety;
        add_safety_headers(safety, r.content_type);
        for (auto& [k, v] : safety) res.set(k, v);
        res.body() = std::move(r.body);
        res.keep_alive(false);
        res.prepare_payload();
        co_await bhttp::async_write(stream, res, tuple_awaitable);
        co_await discard_and_close(stream);
        co_return;
      }
      if (is_malformed(ec)) co_await bad_request(stream);
      break;
    }
    Request req;
    {
      auto& head = parser.get();
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      for (const auto& f : head) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        req.headers.emplace_back(std::move(name), std::string(f.value()));
      }
    }
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.remote = remote;
    bool keep_alive = parser.get().keep_alive();
    unsigned version = parser.get().version();
    bool body_follows = parser.chunked() || parser.content_length().value_or(0) > 0;

    bool path_known = false;
    std::vector<std::string> params;
    const auto* route = router.match(req.method, req.path, params, path_known);
    if (auto refusal = guard_request(guard, req, body_follows, route ? &route->doc.body : nullptr)) {
      // The body stays unparsed, so the connection cannot carry another request.
      BeastResponder res(stream, version, keep_alive && !body_follows, req.method == "HEAD");
      co_await res.respond(std::move(*refusal));
      access_line(req, res.status(), version);
      if (body_follows && !res.failed()) {
        co_await discard_and_close(stream);
        co_return;
      }
      if (!keep_alive || res.failed()) break;
      continue;
    }
    if (!parser.is_done()) {
      auto [body_ec, body_n] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
      if (body_ec) {
        if (is_malformed(body_ec)) co_await bad_request(stream);
        break;
      }
    }
    req.has_body = !parser.get().body().empty() || parser.chunked();
    req.body = std::move(parser.get().body());

    BeastResponder res(stream, version, keep_alive, req.method == "HEAD");
    std::string failure;
    int error_status = 0;
    json::value error_detail;
    try {
      if (route) {
        req.params = std::move(params);
        co_await route->handler(req, res);
      } else {
        co_await res.respond(unmatched(req, path_known, site));
      }
    } catch (const HttpError& e) {
      error_status = e.status;
      error_detail = e.detail;
    } catch (const std::exception& e) {
      if (is_disk_full(e)) {
        // Every record is replaced whole, so what was there stays readable.
        error_status = 507;
        error_detail = json::string(DISK_FULL);
        trace_line(req, error_text(e));
      } else {
        failure = error_text(e);
      }
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty()) trace_line(req, failure);

    bool close = !keep_alive || res.failed();
    if (res.stream_started()) {
      if (failure.empty() && error_status == 0 && !res.failed()) {
        if (!co_await res.finish_stream()) close = true;
      } else {
        // A failure inside a running stream: end the connection without the
        // chunked body's proper end, so the client sees a broken transfer.
        if (error_status != 0) trace_line(req, "HttpError inside a stream: " + dump_answer(error_detail));
        close = true;
      }
    } else if (!res.responded()) {
      if (error_status != 0) {
        co_await res.respond(Response::error(error_status, error_detail));
      } else {
        if (failure.empty()) trace_line(req, "handler ended without an answer");
        co_await res.respond(Response::text(500, "Internal Server Error"));
      }
    } else if (!failure.empty() || error_status != 0) {
      close = true;
    }
    access_line(req, res.status(), version);
    if (close || res.failed()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> listener(tcp::acceptor acceptor, const Router& router, const StaticSite& site,
                               const GuardConfig& guard) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), router, site, guard), asio::detached);
  }
}

}  // namespace

void serve(const std::string& host, unsigned short port, const Router& router, const StaticSite& site,
           const GuardSetup& setup) {
  prepare_for_heavy_work();
  asio::io_context ioc(1);
  // Start-up failures carry the system's reason only: the caller names the
  // address, and Boost's source location means nothing to a user.
  boost::system::error_code ec;
  auto fail_if = [&ec] {
    if (ec) throw std::runtime_error(ec.message());
  };
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  fail_if();
  if (results.empty()) throw std::runtime_error("no address found");
  tcp::acceptor acceptor(ioc);
  auto ep = results.begin()->endpoint();
  acceptor.open(ep.protocol(), ec);
  fail_if();
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  fail_if();
  acceptor.bind(ep, ec);
  fail_if();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  fail_if();

  // Beyond the loopback anyone on the network could reach the workspace, so
  // every request then needs the token; on the loopback only when one is set.
  GuardConfig guard;
  guard.allowed_hosts = setup.allowed_hosts;
  bool loopback = ep.address().is_loopback();
  if (!setup.token.empty()) guard.token = setup.token;
  else if (!loopback) guard.token = load_or_make_token(setup.config_dir);

  unsigned short bound = acceptor.local_endpoint().port();
  std::string line = "INFO:     Tolvane running on http://" + host + ":" + std::to_string(bound) +
         " (Press CTRL+C to quit)\n";
  if (!guard.token.empty()) {
    // The one place the token is shown: the address that logs a browser in.
    auto addr = ep.address();
    std::string shown = addr.is_unspecified() ? (addr.is_v6() ? "[::1]" : "127.0.0.1")
                        : addr.is_v6()        ? "[" + addr.to_string() + "]"
                                              : addr.to_string();
    line += "INFO:     Open http://" + shown + ":" + std::to_string(bound) + "/?token=" + guard.token;
    if (addr.is_unspecified()) line += " (from another machine, put this machine's address in place of " + shown + ")";
    line += "\n";
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](auto, auto) { ioc.stop(); });
  asio::co_spawn(ioc, listener(std::move(acceptor), router, site, guard), asio::detached);
  ioc.run();
}

// ---- producer bridge ------------------------------------------------------

namespace {

struct Msg {
  int kind = 0;  // 0 event, 1 finished, 2 failed
  json::value event;
  std::exception_ptr error;
};

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Msg)>;

}  // namespace

asio::awaitable<void> consume_producer(Producer produce,
                                       std::function<asio::awaitable<bool>(json::value)> on_event) {
  auto ex = co_await asio::this_coro::executor;
  struct Shared {
    Channel ch;
    std::atomic<bool> cancel{false};
    explicit Shared(asio::any_io_executor e) : ch(e, 0) {}
  };
  auto shared = std::make_shared<Shared>(ex);
  std::thread([shared, produce = std::move(produce)]() mutable {
    auto emit = [&](json::value v) -> bool {
      if (shared->cancel.load()) return false;
      try {
        shared->ch.async_send(boost::system::error_code{}, Msg{0, std::move(v), nullptr}, asio::use_future).get();
        return !shared->cancel.load();
      } catch (...) {
        shared->cancel = true;
        return false;
      }
    };
    Msg last;
    try {
      produce(emit, shared->cancel);
      last.kind = 1;
    } catch (...) {
      last.kind = 2;
      last.error = std::current_exception();
    }
    if (!shared->cancel.load()) {
      try {
        shared->ch.async_send(boost::system::error_code{}, std::move(last), asio::use_future).get();
      } catch (...) {
      }
    }
  }).detach();

  struct CancelOnExit {
    std::shared_ptr<Shared> s;
    ~CancelOnExit() {
      s->cancel = true;
      s->ch.close();
    }
  } guard{shared};

  for (;;) {
    auto [ec, msg] = co_await shared->ch.async_receive(tuple_awaitable);
    if (ec) throw std::runtime_error("producer channel closed");
    if (msg.kind == 1) co_return;
    if (msg.kind == 2) std::rethrow_exception(msg.error);
    if (!co_await on_event(std::move(msg.event))) co_return;
  }
}

}  // namespace tolvane
