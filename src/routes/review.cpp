// Review of a stored analysis: follow-up questions.
#include "http/validate.hpp"
#include "prompts/conversation.hpp"
#include "routes/model_stream.hpp"
#include "routes/routes.hpp"

namespace tolvane {

namespace {

asio::awaitable<void> followup(const AppState& app, Request& req, Responder& res) {
  json::object body = validate_body(req, {{"message", FieldType::String, true}});
  std::string dir = require_deal_dir(app, req.param(0));
  std::string prior;
  std::string analysis = join_path(dir, "analysis.json");
  if (file_exists(analysis)) {
    json::value rec = read_json(analysis);
    if (rec.is_object()) prior = get_string(rec.get_object(), "full_text");
  }
  FirmContext ctx = load_context(app.paths);
  std::string prompt = build_followup_prompt(prior, body["message"].get_string());
  co_await relay_model_stream(res, ctx, std::move(prompt), 8192);
}

}  // namespace

void mount_review(Router& r, const AppState& app) {
  r.add_async("POST", "/api/deals/{deal_id}/followup",
              [&app](Request& req, Responder& res) { return followup(app, req, res); });
}

}  // namespace tolvane
