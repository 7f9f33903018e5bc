// The underwriting analysis run and the stored analysis.
#include "assess/sections.hpp"
#include "modes/modes.hpp"
#include "prompts/analysis_prompt.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/model_stream.hpp"
#include "routes/routes.hpp"
#include "underwrite/figures_text.hpp"

#include <system_error>

namespace tolvane {

namespace {

// The mode named by the deal record; "multifamily" when the record names none.
ModeConfig deal_mode(const json::object& deal) {
  const json::value* m = find_key(deal, "mode");
  if (!m) return get_mode("multifamily");
  if (!m->is_string()) throw std::runtime_error("Unknown mode: " + json::serialize(*m));
  return get_mode(m->get_string());
}

asio::awaitable<void> analyze(const AppState& app, Request& req, Responder& res) {
  const bool grounded = bool_query(req, "grounded");
  std::string dir = require_deal_info(app, req.param(0));
  const std::string info_file = join_path(dir, "deal_info.json");
  json::value deal = read_json(info_file);
  if (!deal.is_object()) throw std::runtime_error(info_file + " is not an object");

  // The cached grade describes the old analysis; it goes even if this run fails.
  {
    auto lock = lock_folder(dir);
    std::error_code ec;
    fs::remove(join_path(dir, "scorecard_cache.json"), ec);
    if (ec) throw std::runtime_error("cannot remove scorecard cache: " + ec.message());
  }

  json::array parsed;
  const std::string parsed_file = join_path(dir, "parsed.json");
  if (file_exists(parsed_file)) {
    json::value p = read_json(parsed_file);
    if (!p.is_array()) throw std::runtime_error(parsed_file + " is not a list");
    parsed = std::move(p.get_array());
  }

  FirmContext ctx = load_context(app.paths);
  ModeConfig mode = deal_mode(deal.get_object());
  mode.validate_available();

  std::string prompt;
  {
    json::object deal_data = deal.get_object();
    if (grounded) {
      // The engine's figures replace re-deriving them, so the documents go
      // without their raw content and a long rent roll as its unit mix.
      std::string figures = uw::computed_figures_text(deal_underwriting(app, dir, deal.get_object(), parsed));
      deal_data["parsed_documents"] = compact_parsed_documents(std::move(parsed));
      prompt = build_analysis_prompt(mode, ctx, deal_data, "\n\n" + figures);
    } else {
      deal_data["parsed_documents"] = std::move(parsed);
      prompt = build_analysis_prompt(mode, ctx, deal_data);
    }
  }

  RelayResult run = co_await relay_model_stream(res, ctx, std::move(prompt), 16384);
  // A run cut short by the client stores nothing; a model failure has thrown.
  if (!run.completed) co_return;

  json::object record;
  record["deal_data"] = deal;
  record["sections"] = _split_sections(run.text);
  record["full_text"] = std::move(run.text);
  if (grounded) record["grounded"] = true;

  // Re-read the deal record under the lock so changes made while the model
  // was writing (uploads, stage moves, assumptions) are kept.
  auto lock = lock_folder(dir);
  write_json(join_path(dir, "analysis.json"), record);
  json::value current = read_json(info_file);
  if (!current.is_object()) throw std::runtime_error(info_file + " is not an object");
  enter_stage(current.get_object(), "reviewed", now_timestamp());
  write_json(info_file, current);
}

Response get_analysis(const AppState& app, Request& req) {
  auto dir = deal_dir(app.paths, req.param(0));
  const json::object not_found{{"status", "not_found"}};
  if (!dir) return Response::json_answer(not_found);
  const std::string file = join_path(*dir, "analysis.json");
  if (!file_exists(file)) return Response::json_answer(not_found);
  json::value rec = read_json(file);
  if (!rec.is_object()) throw std::runtime_error(file + " is not an object");
  json::object out;
  out["status"] = "ok";
  for (const auto& kv : rec.get_object()) out[kv.key()] = kv.value();
  return Response::json_answer(out);
}

}  // namespace

void mount_analysis(Router& r, const AppState& app) {
  const char* tag = "deals";
  r.add_async("POST", "/api/deals/{deal_id}/analyze",
              {.summary = "Run the underwriting analysis",
               .tag = tag,
               .calls_model = true,
               .answer = event_stream_answer(
                   "The model's analysis as it is written; it is stored once the response has ended",
                   MODEL_STREAM_EVENTS),
               .errors = {{404, "No such deal"}, {422, "grounded is not a yes/no value"}},
               .query = {GROUNDED_QUERY}},
              [&app](Request& req, Responder& res) { return analyze(app, req, res); });
  r.add("GET", "/api/deals/{deal_id}/analysis",
        {.summary = "Read the stored analysis",
         .tag = tag,
         .answer = json_answer("{status: \"ok\", deal_data, sections, full_text, edits}, "
                               "or {status: \"not_found\"} when there is none",
                               stored_analysis_schema())},
        [&app](Request& req) { return get_analysis(app, req); });
}

}  // namespace tolvane
