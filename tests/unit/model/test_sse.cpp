// Stream decoding against recorded Messages API transcripts, whatever the
// chunk boundaries, and the pure parts of the client (chunk JSON, pricing).
#include "model/claude_client.hpp"
#include "model/sse.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>
#include <sstream>

namespace tolvane {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TOLVANE_FIXTURES) + "/model/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

struct Outcome {
  std::vector<std::string> deltas;
  std::optional<StreamChunk> done;
  std::string error_type;  // set when the stream failed
  bool error_is_auth = false;
};

// Feeds `bytes` cut at the given sizes (cycled) and collects what comes out.
Outcome decode(const std::string& bytes, const std::vector<size_t>& cuts) {
  Outcome out;
  MessageStreamDecoder dec;
  auto sink = [&](const StreamChunk& c) {
    EXPECT_EQ(c.type, StreamChunk::Type::Delta);
    out.deltas.push_back(c.text);
  };
  try {
    size_t pos = 0, i = 0;
    while (pos < bytes.size()) {
      size_t n = cuts.empty() ? bytes.size() : std::max<size_t>(1, cuts[i++ % cuts.size()]);
      dec.feed(std::string_view(bytes).substr(pos, n), sink);
      pos += n;
    }
    out.done = dec.finish();
  } catch (const ModelError& e) {
    out.error_type = e.error_type().empty() ? "(none)" : e.error_type();
    out.error_is_auth = e.is_auth();
  }
  return out;
}

struct Transcript {
  const char* file;
  std::vector<std::string> deltas;
  long long input_tokens;
  long long output_tokens;
  const char* error_type;  // "" for a complete stream
};

const std::vector<Transcript> TRANSCRIPTS = {
    {"recorded-text-stream.sse", {"[", "12", "345,", "67890]"}, 135, 10, ""},
    {"basic-text-stream.sse", {"Hello", " there", "!"}, 11, 6, ""},
    // Tool input deltas carry no text and are not part of the answer.
    {"tool-use-stream.sse", {"I", "'ll check the current weather in Paris for you."}, 377, 65, ""},
    {"overloaded-error-midstream.sse", {"[", "12"}, 0, 0, "overloaded_error"},
};

void expect_outcome(const Transcript& t, const Outcome& o, const std::string& how) {
  SCOPED_TRACE(std::string(t.file) + " " + how);
  EXPECT_EQ(o.deltas, t.deltas);
  if (*t.error_type) {
    EXPECT_EQ(o.error_type, t.error_type);
    EXPECT_FALSE(o.done.has_value());
  } else {
    EXPECT_EQ(o.error_type, "");
    ASSERT_TRUE(o.done.has_value());
    EXPECT_EQ(o.done->type, StreamChunk::Type::Done);
    EXPECT_EQ(o.done->input_tokens, t.input_tokens);
    EXPECT_EQ(o.done->output_tokens, t.output_tokens);
  }
}

TEST(MessageStreamDecoder, TranscriptsDecodeTheSameWhateverTheChunkBoundaries) {
  for (const Transcript& t : TRANSCRIPTS) {
    const std::string lf = fixture(t.file);
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"LF", lf},
        {"CRLF", replace_all(lf, "\n", "\r\n")},
        {"CR", replace_all(lf, "\n", "\r")},
        {"BOM", "\xEF\xBB\xBF" + lf},
    };
    for (const auto& [form, bytes] : forms) {
      expect_outcome(t, decode(bytes, {}), form + " whole");
      expect_outcome(t, decode(bytes, {1}), form + " byte by byte");
      std::mt19937 rng(7);
      for (int round = 0; round < 20; ++round) {
        std::vector<size_t> cuts;
        for (int k = 0; k < 50; ++k) cuts.push_back(std::uniform_int_distribution<size_t>(1, 40)(rng));
        expect_outcome(t, decode(bytes, cuts), form + " random split " + std::to_string(round));
      }
    }
  }
}

TEST(MessageStreamDecoder, EveryTruncationOfACompleteStreamIsAFailure) {
  for (const char* file : {"recorded-text-stream.sse", "basic-text-stream.sse"}) {
    const std::string bytes = fixture(file);
    for (size_t len = 0; len < bytes.size(); ++len) {
      Outcome o = decode(bytes.substr(0, len), {});
      ASSERT_FALSE(o.done.has_value()) << file << " cut at byte " << len;
      ASSERT_EQ(o.error_type, "(none)") << file << " cut at byte " << len;
    }
    EXPECT_TRUE(decode(bytes, {}).done.has_value()) << file;
  }
}

TEST(MessageStreamDecoder, ErrorEventsAndMalformedPayloadsFail) {
  struct Case {
    const char* name;
    std::string stream;
    const char* error_type;
    bool is_auth;
  };
  const std::vector<Case> cases = {
      {"authentication error event",
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"authentication_error\","
       "\"message\":\"invalid x-api-key\"}}\n\n",
       "authentication_error", true},
      {"error payload without an event line",
       "data: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"x\"}}\n\n",
       "api_error", false},
      {"payload that is not JSON", "event: content_block_delta\ndata: {\"type\":\n\n", "(none)", false},
      {"payload that is not an object", "data: [1]\n\n", "(none)", false},
  };
  for (const Case& c : cases) {
    Outcome o = decode(c.stream, {3});
    EXPECT_EQ(o.error_type, c.error_type) << c.name;
    EXPECT_EQ(o.error_is_auth, c.is_auth) << c.name;
    EXPECT_FALSE(o.done.has_value()) << c.name;
  }
}

TEST(MessageStreamDecoder, UsageComesFromMessageStartAndTheLastMessageDelta) {
  const std::string s =
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":40,\"output_tokens\":1}}}\n\n"
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":7}}\n\n"
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":19}}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n"
      // Nothing after message_stop belongs to the answer.
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"late\"}}\n\n";
  Outcome o = decode(s, {5});
  ASSERT_TRUE(o.done.has_value());
  EXPECT_EQ(o.done->input_tokens, 40);
  EXPECT_EQ(o.done->output_tokens, 19);
  EXPECT_TRUE(o.deltas.empty());
}

TEST(SseDecoder, FieldRules) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::pair<std::string, std::string>> events;  // event, data
    bool partial;
  };
  const std::vector<Case> cases = {
      {"comments and keep-alives are skipped", ": ping\n:\ndata: a\n: mid\n\n", {{"message", "a"}}, false},
      {"one leading space is removed, no more", "data:x\n\ndata:  y\n\n", {{"message", "x"}, {"message", " y"}}, false},
      {"data lines are joined with line feeds", "event: e\ndata: 1\ndata:\ndata: 2\n\n", {{"e", "1\n\n2"}}, false},
      {"an event without data is not dispatched", "event: ping\n\nid: 3\nretry: 10\n\n", {}, false},
      {"a field name alone has an empty value", "data\ndata\n\n", {{"message", "\n"}}, false},
      {"the event name does not carry over", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"message", "2"}}, false},
      {"CRLF split between its two bytes is one line end", "event: e\r\ndata: 1\r\n\r\n", {{"e", "1"}}, false},
      {"mixed line ends", "data: 1\r\rdata: 2\r\n\r\ndata: 3\n\n", {{"message", "1"}, {"message", "2"}, {"message", "3"}}, false},
      {"an unfinished event is held back", "data: 1\n\ndata: 2\n", {{"message", "1"}}, true},
      {"an unfinished line is held back", "data: 1\n\nda", {{"message", "1"}}, true},
  };
  for (const Case& c : cases) {
    for (size_t step : {c.stream.size(), size_t{1}, size_t{2}}) {
      SseDecoder d;
      std::vector<SseEvent> out;
      for (size_t pos = 0; pos < c.stream.size(); pos += step)
        d.feed(std::string_view(c.stream).substr(pos, step), out);
      std::vector<std::pair<std::string, std::string>> got;
      for (const auto& e : out) got.emplace_back(e.event, e.data);
      EXPECT_EQ(got, c.events) << c.name << " (step " << step << ")";
      EXPECT_EQ(d.has_partial(), c.partial) << c.name << " (step " << step << ")";
    }
  }
}

TEST(StreamChunk, EventFormKeepsTheKeyOrder) {
  EXPECT_EQ(dump_event(StreamChunk::delta("a\n\xC3\xA9").to_json()),
            R"({"type": "delta", "text": "a\n\u00e9"})");
  EXPECT_EQ(dump_event(StreamChunk::done(135, 10).to_json()),
            R"({"type": "done", "input_tokens": 135, "output_tokens": 10})");
  EXPECT_EQ(dump_answer(Completion{"hi", 3, 4}.to_json()),
            R"({"text":"hi","input_tokens":3,"output_tokens":4})");
}

TEST(ClaudeClient, EstimateCostUsesTheModelsPrices) {
  struct Case {
    const char* model;
    long long in, out;
    double dollars;
  };
  const std::vector<Case> cases = {
      {"claude-sonnet-4-5", 1000000, 100000, 4.5},
      {"claude-opus-4-5", 1000000, 100000, 22.5},
      {"claude-unknown-9", 1000000, 100000, 4.5},
      {"claude-opus-4-5", 0, 0, 0.0},
      {"claude-sonnet-4-5", 1, 1, 3.0 / 1000000 + 15.0 / 1000000},
  };
  for (const Case& c : cases) {
    ClaudeClient client("k", c.model, ClientOptions{.base_url = "http://127.0.0.1:9"});
    EXPECT_DOUBLE_EQ(client.estimate_cost(c.in, c.out), c.dollars) << c.model;
  }
  EXPECT_EQ(_PRICING.size(), 2u);
  EXPECT_EQ(_DEFAULT_PRICING.input, 3.0);
  EXPECT_EQ(_DEFAULT_PRICING.output, 15.0);
  EXPECT_EQ(ClaudeClient("k").model(), "claude-sonnet-4-5");
}

}  // namespace
}  // namespace tolvane
