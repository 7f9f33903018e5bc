// The served API description against the router of the assembled
// application: the same routes, no more, no fewer.
#include "app/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

using namespace tolvane;

namespace {

// Takes the one answer a handler gives.
class CapturingResponder : public Responder {
 public:
  // Hands the test's io_context executor back through executor().
  explicit CapturingResponder(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<void> respond(Response r) override {
    // Only the last answer is kept; SetUp asserts that one arrived.
    answer = std::move(r);
    co_return;
  }
  // Streaming calls throw, so a handler that tries to stream fails the test instead of answering.
  asio::awaitable<void> start_stream() override { throw std::logic_error("no stream expected"); }
  asio::awaitable<bool> send_event(const json::value&) override { throw std::logic_error("no stream expected"); }
  bool stream_started() const override { return false; }
  asio::any_io_executor executor() const override { return ex_; }
  std::optional<Response> answer;

 private:
  asio::any_io_executor ex_;
};

class ServedDescription : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart; leftovers of an earlier run with the
    // same id are cleared next.
    dir_ = fs::temp_directory_path() / ("tolvane-openapi-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    app_ = create_app(dir_.string(), dir_.string());
    Request req;
    req.method = "GET";
    req.path = req.target = "/api/openapi.json";
    std::vector<std::string> params;
    bool known = false;
    // match also fills the path parameters and whether the path is known at all; only the route is
    // used here.
    const Router::Route* route = app_->router.match(req.method, req.path, params, known);
    ASSERT_NE(route, nullptr);
    asio::io_context ioc;
    CapturingResponder res(ioc.get_executor());
    // run returns once the spawned handler coroutine and all work it queued have finished, so the
    // answer is ready right after.
    asio::co_spawn(ioc, route->handler(req, res), asio::detached);
    ioc.run();
    ASSERT_TRUE(res.answer);
    ASSERT_EQ(res.answer->status, 200);
    ASSERT_EQ(res.answer->content_type, "application/json");
    // Each test gets its own app and a freshly served description.
    doc_ = parse_json(res.answer->body);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::unique_ptr<App> app_;
  json::value doc_;
};

std::string lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST_F(ServedDescription, ListsExactlyTheRoutesOfTheRouter) {
  std::set<std::pair<std::string, std::string>> routed, described;
  // Router methods are lowered because the description keys its operations by lower-case method
  // names, and the comparison below assumes that.
  for (const auto& r : app_->router.routes()) routed.insert({lower(r.method), r.pattern});
  // The set drops repeats, so a size below the route count means one method and pattern appear
  // twice.
  ASSERT_EQ(routed.size(), app_->router.routes().size()) << "a method and path routed twice";
  for (const auto& [path, item] : doc_.at("paths").as_object())
    for (const auto& [method, op] : item.as_object()) described.insert({std::string(method), std::string(path)});

  for (const auto& r : routed) EXPECT_TRUE(described.count(r)) << "not described: " << r.first << " " << r.second;
  for (const auto& d : described) EXPECT_TRUE(routed.count(d)) << "described, not routed: " << d.first << " " << d.second;
  // The description is itself one of the routes.
  EXPECT_TRUE(routed.count({"get", "/api/openapi.json"}));
}

TEST_F(ServedDescription, EveryOperationHasItsSummaryTagAndPathParameters) {
  EXPECT_EQ(doc_.at("info").at("title"), APP_TITLE);
  std::set<std::string> tags;
  for (const auto& t : doc_.at("tags").as_array()) tags.insert(std::string(t.at("name").as_string()));
  for (const auto& r : app_->router.routes()) {
    SCOPED_TRACE(r.method + " " + r.pattern);
    // at throws when the path or method is absent, which fails the test under this route's trace.
    const auto& op = doc_.at("paths").at(r.pattern).at(lower(r.method)).as_object();
    EXPECT_FALSE(op.at("summary").as_string().empty());
    EXPECT_EQ(op.at("summary").as_string(), r.doc.summary);
    ASSERT_EQ(op.at("tags").as_array().size(), 1u);
    EXPECT_TRUE(tags.count(std::string(op.at("tags").at(0).as_string())));
    EXPECT_EQ(r.pattern.rfind("/api/", 0), 0u);

    std::vector<std::string> in_pattern, listed;
    // A segment such as "{id}" gives "id"; the length check leaves out "{}".
    for (const auto& p : r.parts)
      if (p.size() > 2 && p.front() == '{') in_pattern.push_back(p.substr(1, p.size() - 2));
    if (const auto* params = op.if_contains("parameters"))
      for (const auto& p : params->as_array())
        if (p.at("in") == "path") listed.emplace_back(p.at("name").as_string());
    // A vector comparison, so path parameters must be listed in the order they appear in the
    // pattern.
    EXPECT_EQ(listed, in_pattern);
  }
}

TEST_F(ServedDescription, EveryJsonAnswerNamesItsSchema) {
  // A client (and the schema-driven API fuzz test) relies on each JSON answer
  // being described; an empty schema would let anything through.
  for (const auto& [path, item] : doc_.at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      SCOPED_TRACE(std::string(method) + " " + std::string(path));
      for (const auto& [status, answer] : op.at("responses").as_object()) {
        const auto* content = answer.as_object().if_contains("content");
        // Answers without JSON content have no schema to check.
        if (!content || !content->as_object().contains("application/json")) continue;
        json::value schema = content->at("application/json").at("schema");
        // A list answer is judged by the schema of its items.
        if (const auto* items = schema.as_object().if_contains("items")) schema = *items;
        EXPECT_TRUE(schema.as_object().contains("$ref")) << status;
      }
    }
  }
}
