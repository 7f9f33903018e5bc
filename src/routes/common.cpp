#include "routes/routes.hpp"

namespace tolvane {

std::string require_deal_dir(const AppState& app, const std::string& deal_id) {
  auto dir = deal_dir(app.paths, deal_id);
  if (!dir || !dir_exists(*dir)) throw HttpError(404, "Deal not found");
  return *dir;
}

std::string require_deal_info(const AppState& app, const std::string& deal_id) {
  auto dir = deal_dir(app.paths, deal_id);
  if (!dir || !file_exists(join_path(*dir, "deal_info.json"))) throw HttpError(404, "Deal not found");
  return *dir;
}

}  // namespace tolvane
