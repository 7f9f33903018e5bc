/*
 * Sets up the application: finds the program folder, loads a .env file into the process
 * environment, creates the data folders under a base folder, mounts every route group and then the
 * OpenAPI description, and picks a front-end folder. create_app builds everything and calls
 * mount_routes itself; load_dotenv only touches the environment.
 */
#include "app/app.hpp"

#include "text/text.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

namespace tolvane {

std::string program_folder() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the current folder stands in as the program folder.
  if (ec) return ".";
  return exe.parent_path().string();
}

void load_dotenv(const std::string& folder) {
  std::string path = join_path(folder, ".env");
  if (!file_exists(path)) return;
  std::string text = read_file(path);
  std::set<std::string> seen;
  size_t i = 0;
  // Lines end at \r, \n or \r\n; the `<=` lets a last line with no newline after it be read, and
  // moving i past the end stops the loop. For "A=1\r\nB=2" the first line is "A=1" and i moves to
  // 5.
  while (i <= text.size()) {
    size_t j = text.find_first_of("\r\n", i);
    std::string line = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (j == std::string::npos) i = text.size() + 1;
    else i = (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ? j + 2 : j + 1;
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    // The OS cannot hold an empty name or one with "=" or NUL in it; skip those.
    if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    // The first line for a name wins; later lines with the same name are ignored.
    if (!seen.insert(name).second) continue;
    if (std::getenv(name.c_str())) continue;
    ::setenv(name.c_str(), value.c_str(), 0);
  }
}

void mount_routes(App& app) {
  auto& r = app.router;
  const auto& s = app.state;
  mount_comparison(r, s);
  mount_config(r, s);
  mount_deals(r, s);
  mount_demo(r, s);
  mount_documents(r, s);
  mount_export(r, s);
  mount_pipeline(r, s);
  mount_quickscreen(r, s);
  mount_scorecard(r, s);
  mount_underwriting(r, s);
}

std::unique_ptr<App> create_app(const std::optional<std::string>& base_dir, const std::string& program_dir) {
  auto app = std::make_unique<App>();
  std::string base = base_dir ? *base_dir : program_dir;
  app->state.paths = AppPaths::from_base(base);
  app->state.program_dir = program_dir;
  for (const char* sub : {"config", "context/examples", "context/templates", "context/lessons", "sessions"}) {
    std::error_code ec;
    fs::path p = fs::path(base) / sub;
    fs::create_directories(p, ec);
    if (ec || !fs::is_directory(p))
      throw std::runtime_error("cannot create data folder " + p.string() + (ec ? ": " + ec.message() : ""));
  }
  mount_routes(*app);
  // Last, so the description covers every route above.
  mount_openapi(app->router, app->title);
  std::string react = join_path(program_dir, "frontend-react/dist");
  std::string plain = join_path(program_dir, "frontend");
  // The built React front end is preferred; when neither folder exists, site.folder keeps its
  // default.
  std::string chosen = dir_exists(react) ? react : plain;
  if (dir_exists(chosen)) app->site.folder = chosen;
  return app;
}

}  // namespace tolvane
