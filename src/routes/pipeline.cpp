// The pipeline board: every deal under its stage.
#include "assess/board_cache.hpp"
#include "modes/modes.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"

namespace tolvane {

namespace {

// Cards of unchanged deals are kept between requests; every request still
// looks at every deal's files, so the board is never stale.
BoardCache board_cache;

std::string board_answer(const AppState& app) {
  ModeDocTypesLookup lookup = [](const std::string& name) {
    // A mode the catalogue does not know has no document types; the deal
    // is shown all the same.
    ModeConfig mode = mode_for_record(name);
    return ModeDocTypes{mode.supported_doc_types, mode.required_doc_types};
  };
  return board_cache.answer(app.paths.sessions_dir, lookup);
}

asio::awaitable<void> get_pipeline(const AppState& app, Responder& res) {
  // A cold board reads every deal folder: keep it off the loop.
  auto build = [&app] { return board_answer(app); };
  Response answer;
  answer.body = co_await offload(build);
  co_await res.respond(std::move(answer));
}

}  // namespace

void mount_pipeline(Router& r, const AppState& app) {
  r.add_async("GET", "/api/pipeline",
              {.summary = "The pipeline board",
               .tag = "pipeline",
               .answer = json_answer("Every deal's card under its stage", pipeline_board_schema())},
              [&app](Request&, Responder& res) { return get_pipeline(app, res); });
}

}  // namespace tolvane
