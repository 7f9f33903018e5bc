// The pipeline board: every deal under its stage.
#include "assess/portfolio.hpp"
#include "modes/modes.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"

#include <algorithm>

namespace tolvane {

namespace {

std::optional<json::value> read_if_exists(const std::string& path) {
  if (!file_exists(path)) return std::nullopt;
  return read_json(path);
}

json::object scan_board(const AppState& app) {
  json::object board = empty_pipeline();
  const std::string& sessions = app.paths.sessions_dir;
  if (!dir_exists(sessions)) return board;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(sessions)) {
    std::error_code ec;
    if (e.is_directory(ec)) names.push_back(e.path().filename().string());
  }
  // Byte order of UTF-8 names is their code-point order.
  std::sort(names.begin(), names.end());

  ModeDocTypesLookup lookup = [](const std::string& name) {
    ModeConfig mode = get_mode(name);
    return ModeDocTypes{mode.supported_doc_types, mode.required_doc_types};
  };
  for (const auto& name : names) {
    std::string dir = join_path(sessions, name);
    std::string info = join_path(dir, "deal_info.json");
    if (!file_exists(info)) continue;
    json::value record = read_json(info);
    if (!record.is_object()) throw std::runtime_error(info + " is not an object");
    DealFolder deal;
    deal.deal_info = std::move(record.get_object());
    deal.parsed = read_if_exists(join_path(dir, "parsed.json"));
    deal.analysis = read_if_exists(join_path(dir, "analysis.json"));
    deal.scorecard_cache = read_if_exists(join_path(dir, "scorecard_cache.json"));
    add_to_pipeline(board, deal, lookup);
  }
  return board;
}

asio::awaitable<void> get_pipeline(const AppState& app, Responder& res) {
  // Reading every deal folder is slow on a large workspace: keep it off the loop.
  json::object board = co_await offload([&app] { return scan_board(app); });
  co_await res.respond(Response::json_answer(board));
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
