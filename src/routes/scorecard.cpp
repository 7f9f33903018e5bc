// The deal scorecard: recomputed on every request, its grade cached for the board.
#include "assess/scorecard.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"

namespace tolvane {

namespace {

const json::object& as_record(const json::value& v, const char* what) {
  if (!v.is_object()) throw std::runtime_error(std::string(what) + " is not an object");
  return v.get_object();
}

Response get_scorecard(const AppState& app, Request& req) {
  std::string dir = require_deal_info(app, req.param(0));
  // Held from the reads to the cache write, so an analysis run that deletes
  // the cache cannot interleave and leave a grade of the old analysis behind.
  auto lock = lock_folder(dir);
  json::value deal = read_json(join_path(dir, "deal_info.json"));
  std::string analysis_path = join_path(dir, "analysis.json");
  if (!file_exists(analysis_path)) throw HttpError(404, SCORECARD_NO_ANALYSIS);
  json::value analysis = read_json(analysis_path);
  std::string parsed_path = join_path(dir, "parsed.json");
  json::value parsed = file_exists(parsed_path) ? read_json(parsed_path) : json::value(json::array());
  std::string weights_path = join_path(app.paths.config_dir, "scorecard_weights.json");
  json::object weights;
  if (file_exists(weights_path)) weights = as_record(read_json(weights_path), "scorecard_weights.json");

  json::object answer = compute_scorecard(as_record(deal, "deal_info.json"),
                                          as_record(analysis, "analysis.json"), parsed, weights);
  write_file_atomic(join_path(dir, "scorecard_cache.json"), scorecard_cache_text(answer));
  return Response::json_answer(answer);
}

}  // namespace

void mount_scorecard(Router& r, const AppState& app) {
  r.add("GET", "/api/deals/{deal_id}/scorecard",
        {.summary = "Score and grade a deal",
         .tag = "scorecard",
         .answer = json_answer("Six dimensions, the overall colour, a recommendation and the grade", scorecard_schema()),
         .errors = {{404, "No such deal, or no stored analysis"}}},
        [&app](Request& req) { return get_scorecard(app, req); });
}

}  // namespace tolvane
