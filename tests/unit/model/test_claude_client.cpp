// ClaudeClient against the fake Messages API server on loopback.
#include "model/claude_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tolvane {
namespace {

const char* KEY = "sk-ant-test-4f1c9e";

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TOLVANE_FIXTURES) + "/model/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t collect(char* d, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(d, s * n);
  return s * n;
}

// The fake server as a child process; it prints its port first and exits
// when our end of its stdin closes.
class FakeServer {
 public:
  FakeServer() {
    std::string script = std::string(TOLVANE_FIXTURES) + "/../support/fake_anthropic.py";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("fake Messages API did not start");
  }
  ~FakeServer() {
    close(stdin_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  json::value call(const std::string& method, const std::string& path, const std::string& body = "") {
    CURL* h = curl_easy_init();
    std::string out, url = base_url() + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) throw std::runtime_error("control call failed");
    return parse_json(out);
  }
  void script(const std::string& answers_json) { call("POST", "/_script", answers_json); }
  void reset() { call("POST", "/_reset", "{}"); }
  json::array requests() { return call("GET", "/_requests").as_array(); }

  // Waits (bounded) until the server has noticed the client going away.
  bool saw_client_close() {
    for (int i = 0; i < 500; ++i) {
      auto log = requests();
      if (!log.empty() && log.back().as_object().at("client_closed").as_bool()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

struct StreamRun {
  std::vector<StreamChunk> chunks;
  bool finished = false;
  std::optional<ModelError> error;

  std::string text() const {
    std::string t;
    for (const auto& c : chunks)
      if (c.type == StreamChunk::Type::Delta) t += c.text;
    return t;
  }
  bool has_done() const {
    for (const auto& c : chunks)
      if (c.type == StreamChunk::Type::Done) return true;
    return false;
  }
};

class ClaudeClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->reset(); }

  // A client whose retry waits are recorded instead of slept.
  ClaudeClient client(std::string key = KEY, std::string model = "claude-sonnet-4-5") {
    ClientOptions o;
    o.base_url = server_->base_url();
    o.sleep = [this](double s) { waits_.push_back(s); };
    return ClaudeClient(std::move(key), std::move(model), std::move(o));
  }

  StreamRun stream(ClaudeClient& c, long long max_tokens = 8192, const std::atomic<bool>* cancel = nullptr,
             std::function<bool(const StreamChunk&)> also = nullptr) {
    StreamRun r;
    try {
      r.finished = c.stream(
          "Hi",
          [&](const StreamChunk& ch) {
            r.chunks.push_back(ch);
            return also ? also(ch) : true;
          },
          max_tokens, cancel);
    } catch (const ModelError& e) {
      r.error = e;
    }
    return r;
  }

  static FakeServer* server_;
  std::vector<double> waits_;
};
FakeServer* ClaudeClientTest::server_ = nullptr;

TEST_F(ClaudeClientTest, RequestShapeAndTheSingleOrStreamedPath) {
  struct Case {
    const char* name;
    long long max_tokens;
    bool via_stream;  // stream() rather than complete()
    bool streamed;    // what goes over the wire
  };
  const std::vector<Case> cases = {
      {"complete at the threshold", 8192, false, false},
      {"complete above the threshold", 8193, false, true},
      {"complete with a large budget", 32768, false, true},
      {"stream", 16384, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    server_->script(R"({"deltas": ["Gro", "ß ", "✓"], "input_tokens": 21, "output_tokens": 4})");
    ClaudeClient cl = client(KEY, "claude-opus-4-5");
    const std::string prompt = "Price \"Elm\"\nß✓";
    if (c.via_stream) {
      std::vector<StreamChunk> got;
      ASSERT_TRUE(cl.stream(prompt, [&](const StreamChunk& ch) { got.push_back(ch); return true; },
                            c.max_tokens));
      ASSERT_EQ(got.size(), 4u);
      EXPECT_EQ(dump_event(got[1].to_json()), R"({"type": "delta", "text": "\u00df "})");
      EXPECT_EQ(dump_event(got[3].to_json()), R"({"type": "done", "input_tokens": 21, "output_tokens": 4})");
    } else {
      Completion r = cl.complete(prompt, c.max_tokens);
      EXPECT_EQ(r.text, "Groß ✓");
      EXPECT_EQ(r.input_tokens, 21);
      EXPECT_EQ(r.output_tokens, 4);
    }
    json::array log = server_->requests();
    ASSERT_EQ(log.size(), 1u);
    const json::object& req = log[0].as_object();
    EXPECT_EQ(req.at("method").as_string(), "POST");
    EXPECT_EQ(req.at("path").as_string(), "/v1/messages");
    const json::object& h = req.at("headers").as_object();
    EXPECT_EQ(h.at("x-api-key").as_string(), KEY);
    EXPECT_EQ(h.at("anthropic-version").as_string(), "2023-06-01");
    EXPECT_EQ(h.at("content-type").as_string(), "application/json");
    std::string expected = std::string(R"({"model":"claude-opus-4-5","max_tokens":)") +
                           std::to_string(c.max_tokens) +
                           R"(,"messages":[{"role":"user","content":"Price \"Elm\"\nß✓"}])" +
                           (c.streamed ? R"(,"stream":true})" : "}");
    EXPECT_EQ(dump_answer(req.at("body")), expected);
  }
}

TEST_F(ClaudeClientTest, RecordedWireBytesAndStreamVariants) {
  const std::string recorded = fixture("recorded-text-stream.sse");
  std::string raw_answer = R"({"kind": "raw", "body": )" + dump_answer(json::string(recorded)) + "}";
  struct Case {
    const char* name;
    std::string answer;
    std::string text;
    long long in, out;
  };
  const std::vector<Case> cases = {
      {"recorded transcript", raw_answer, "[12345,67890]", 135, 10},
      {"CRLF, comments, split writes",
       R"({"deltas": ["a", "b\n", "c"], "crlf": true, "comment": true, "split": 3, "input_tokens": 5, "output_tokens": 2})",
       "ab\nc", 5, 2},
      {"no text at all", R"({"deltas": [], "input_tokens": 9, "output_tokens": 0})", "", 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->script("[" + c.answer + "," + c.answer + "]");
    ClaudeClient cl = client();
    StreamRun r = stream(cl);
    ASSERT_FALSE(r.error) << r.error->what();
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.text(), c.text);
    ASSERT_FALSE(r.chunks.empty());
    EXPECT_EQ(r.chunks.back().type, StreamChunk::Type::Done);
    EXPECT_EQ(r.chunks.back().input_tokens, c.in);
    EXPECT_EQ(r.chunks.back().output_tokens, c.out);
    for (size_t i = 0; i + 1 < r.chunks.size(); ++i) EXPECT_EQ(r.chunks[i].type, StreamChunk::Type::Delta);
    // The same bytes through complete()'s streamed path.
    Completion done = cl.complete("Hi", 9000);
    EXPECT_EQ(done.text, c.text);
    EXPECT_EQ(done.input_tokens, c.in);
    EXPECT_EQ(done.output_tokens, c.out);
  }
}

TEST_F(ClaudeClientTest, CompleteReadsTheRecordedMessageAnswer) {
  std::string answer = R"({"kind": "raw", "content_type": "application/json", "body": )" +
                       dump_answer(json::string(fixture("message-response.json"))) + "}";
  server_->script(answer);
  ClaudeClient cl = client();
  Completion r = cl.complete("Hi", 100);
  EXPECT_EQ(r.text, R"({"name":"John Doe","age":30})");
  EXPECT_EQ(r.input_tokens, 222);
  EXPECT_EQ(r.output_tokens, 14);
}

TEST_F(ClaudeClientTest, RetriesTransientFailuresBeforeAnyByte) {
  struct Case {
    const char* name;
    std::string failures;           // answers before the success
    std::vector<double> lo, hi;     // bounds of each recorded wait
  };
  const std::vector<Case> cases = {
      {"429 with retry-after", R"({"kind": "error", "status": 429, "headers": {"retry-after": "1"}})", {1.0}, {1.0}},
      {"529 with retry-after-ms", R"({"kind": "error", "status": 529, "headers": {"retry-after-ms": "250"}})", {0.25}, {0.25}},
      {"500 then 408: back-off doubles",
       R"({"kind": "error", "status": 500}, {"kind": "error", "status": 408})", {0.375, 0.75}, {0.5, 1.0}},
      {"409", R"({"kind": "error", "status": 409})", {0.375}, {0.5}},
      {"retry-after above a minute is ignored",
       R"({"kind": "error", "status": 503, "headers": {"retry-after": "3600"}})", {0.375}, {0.5}},
      {"connection dropped before any byte", R"({"kind": "drop"})", {0.375}, {0.5}},
  };
  for (bool streamed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? " (stream)" : " (complete)"));
      server_->reset();
      waits_.clear();
      server_->script("[" + c.failures + R"(, {"deltas": ["o", "k"], "output_tokens": 2}])");
      ClaudeClient cl = client();
      if (streamed) {
        StreamRun r = stream(cl);
        ASSERT_FALSE(r.error) << r.error->what();
        EXPECT_EQ(r.text(), "ok");
      } else {
        EXPECT_EQ(cl.complete("Hi").text, "ok");
      }
      EXPECT_EQ(server_->requests().size(), c.lo.size() + 1);
      ASSERT_EQ(waits_.size(), c.lo.size());
      for (size_t i = 0; i < waits_.size(); ++i) {
        EXPECT_GE(waits_[i], c.lo[i]);
        EXPECT_LE(waits_[i], c.hi[i]);
      }
    }
  }
}

TEST_F(ClaudeClientTest, FailuresThatAreNotRetried) {
  struct Case {
    const char* name;
    std::string answers;
    size_t requests;
    int status;
    bool is_auth;
    const char* error_type;
  };
  const std::vector<Case> cases = {
      {"401", R"({"kind": "error", "status": 401, "request_id": "req_auth1"})", 1, 401, true, "authentication_error"},
      {"400", R"({"kind": "error", "status": 400, "request_id": "req_bad"})", 1, 400, false, "invalid_request_error"},
      {"403", R"({"kind": "error", "status": 403})", 1, 403, false, "permission_error"},
      {"529 three times", R"({"kind": "error", "status": 529, "request_id": "req_last"})", 3, 529, false, "overloaded_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    server_->call("POST", "/_default", c.answers);
    ClaudeClient cl = client();
    try {
      cl.complete("Hi");
      ADD_FAILURE() << "no error";
    } catch (const ModelError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.is_auth(), c.is_auth);
      EXPECT_EQ(e.error_type(), c.error_type);
      EXPECT_FALSE(e.request_id().empty());
      EXPECT_NE(std::string(e.what()).find(e.request_id()), std::string::npos) << e.what();
    }
    EXPECT_EQ(server_->requests().size(), c.requests);
  }
}

TEST_F(ClaudeClientTest, NoRetryOnceTheAnswerHasStarted) {
  struct Case {
    const char* name;
    std::string answer;
    std::string delivered;
    const char* error_type;
  };
  const std::vector<Case> cases = {
      // message_start, block start, ping, "Hel": then the connection is cut.
      {"cut after the first delta", R"({"deltas": ["Hel", "lo"], "cut_after": 4})", "Hel", ""},
      {"cut just before message_stop", R"({"deltas": ["Hel", "lo"], "cut_after": 7})", "Hello", ""},
      {"overloaded error event", R"({"deltas": ["Hel", "lo"], "error_after": 4})", "Hel", "overloaded_error"},
      {"recorded overloaded transcript",
       R"({"kind": "raw", "body": )" + dump_answer(json::string(fixture("overloaded-error-midstream.sse"))) + "}",
       "[12", "overloaded_error"},
      {"recorded transcript cut mid-event",
       R"({"kind": "raw", "cut_after_bytes": 1500, "body": )" +
           dump_answer(json::string(fixture("recorded-text-stream.sse"))) + "}",
       "[12345,67890]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    server_->call("POST", "/_default", c.answer);
    ClaudeClient cl = client();
    StreamRun r = stream(cl);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_FALSE(r.finished);
    EXPECT_FALSE(r.has_done());
    EXPECT_EQ(r.text(), c.delivered);
    EXPECT_EQ(r.error->error_type(), c.error_type);
    EXPECT_FALSE(r.error->is_auth());
    EXPECT_EQ(server_->requests().size(), 1u);
    EXPECT_THROW(cl.complete("Hi", 9000), ModelError);
  }
}

TEST_F(ClaudeClientTest, ValidateKey) {
  ClaudeClient cl = client();
  server_->script(R"([{"kind": "error", "status": 401}, {"text": "Hello"}])");
  EXPECT_FALSE(cl.validate_key());
  EXPECT_TRUE(cl.validate_key());
  json::array log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(dump_answer(log[1].as_object().at("body")),
            R"({"model":"claude-sonnet-4-5","max_tokens":10,"messages":[{"role":"user","content":"Hi"}]})");

  server_->call("POST", "/_default", R"({"kind": "error", "status": 500})");
  EXPECT_THROW(cl.validate_key(), ModelError);

  // Nothing listens on the discard port: a transport failure, not a bad key.
  ClientOptions o;
  o.base_url = "http://127.0.0.1:9";
  o.sleep = [](double) {};
  ClaudeClient nowhere(KEY, "claude-sonnet-4-5", o);
  try {
    nowhere.validate_key();
    ADD_FAILURE() << "no error";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_FALSE(e.is_auth());
  }
}

TEST_F(ClaudeClientTest, TheKeyNeverAppearsInAnError) {
  const std::string echoed = std::string("invalid x-api-key ") + KEY;
  server_->call("POST", "/_default",
                R"({"kind": "error", "status": 401, "message": ")" + echoed + R"("})");
  ClaudeClient cl = client();
  try {
    cl.complete("Hi");
    ADD_FAILURE() << "no error";
  } catch (const ModelError& e) {
    EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("invalid x-api-key"), std::string::npos) << e.what();
  }
  // A key that would smuggle a header line is refused before anything is sent.
  server_->reset();
  ClaudeClient bad = client("abc\r\nx-evil: 1");
  EXPECT_THROW(bad.complete("Hi"), ModelError);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ClaudeClientTest, CancelFlagAbortsWhileWaitingForTheFirstByte) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "stream" : "complete");
    server_->reset();
    server_->script(R"({"text": "late", "delay_before": 30})");
    std::atomic<bool> cancel{false};
    std::thread stopper([&] {
      // Cancel once the request has reached the server.
      for (int i = 0; i < 500 && server_->requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cancel = true;
    });
    ClaudeClient cl = client();
    if (streamed) {
      StreamRun r = stream(cl, 8192, &cancel);
      EXPECT_FALSE(r.error.has_value());
      EXPECT_FALSE(r.finished);
      EXPECT_TRUE(r.chunks.empty());
    } else {
      try {
        cl.complete("Hi", 8192, &cancel);
        ADD_FAILURE() << "no error";
      } catch (const ModelError& e) {
        EXPECT_TRUE(e.cancelled());
      }
    }
    stopper.join();
    EXPECT_TRUE(server_->saw_client_close());
    EXPECT_EQ(server_->requests().size(), 1u);
  }
}

TEST_F(ClaudeClientTest, CallbackStopsTheTransfer) {
  server_->script(R"({"deltas": ["a", "b", "c", "d"], "delay_between": 0.2})");
  ClaudeClient cl = client();
  StreamRun r = stream(cl, 8192, nullptr, [](const StreamChunk& c) { return c.text != "b"; });
  EXPECT_FALSE(r.error.has_value());
  EXPECT_FALSE(r.finished);
  EXPECT_EQ(r.text(), "ab");
  EXPECT_TRUE(server_->saw_client_close());

  // An exception from the callback ends the call and reaches the caller.
  server_->reset();
  server_->script(R"({"deltas": ["a", "b"]})");
  EXPECT_THROW(cl.stream("Hi", [](const StreamChunk&) -> bool { throw std::logic_error("relay"); }),
               std::logic_error);
}

TEST_F(ClaudeClientTest, IdleStreamTimesOut) {
  server_->script(R"({"deltas": ["a", "b"], "delay_between": 5})");
  ClientOptions o;
  o.base_url = server_->base_url();
  o.idle_timeout_s = 1;
  o.sleep = [](double) {};
  ClaudeClient cl(KEY, "claude-sonnet-4-5", o);
  StreamRun r = stream(cl);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->status(), 0);
  EXPECT_FALSE(r.has_done());
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(ClaudeClientTest, BaseAddressComesFromTheEnvironment) {
  setenv("ANTHROPIC_BASE_URL", (server_->base_url() + "/").c_str(), 1);
  ClaudeClient cl(KEY);
  unsetenv("ANTHROPIC_BASE_URL");
  EXPECT_EQ(cl.base_url(), server_->base_url());
  server_->script(R"({"text": "yes"})");
  EXPECT_EQ(cl.complete("Hi").text, "yes");
  EXPECT_EQ(server_->requests().at(0).as_object().at("path").as_string(), "/v1/messages");

  EXPECT_EQ(ClaudeClient(KEY).base_url(), "https://api.anthropic.com");
}

}  // namespace
}  // namespace tolvane
