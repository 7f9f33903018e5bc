#pragma once
// Application assembly: data folders, shared state, routes, front end.
#include "routes/routes.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tolvane {

inline constexpr const char* APP_TITLE = "CRE Underwriter Ostrand";

struct App {
  std::string title = APP_TITLE;
  AppState state;
  Router router;
  StaticSite site;
};

// The folder that holds the running executable.
std::string program_folder();

// Builds the application on `base_dir` (the program folder when absent):
// creates the fixed folders (throws std::runtime_error when it cannot),
// mounts the routes, then the front end if one is present.
std::unique_ptr<App> create_app(const std::optional<std::string>& base_dir,
                                const std::string& program_dir);

void mount_routes(App& app);

// Loads `.env` from `folder` into the environment without overriding
// variables that are already set.
void load_dotenv(const std::string& folder);

}  // namespace tolvane
