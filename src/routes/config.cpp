#include "routes/routes.hpp"

namespace tolvane {

void mount_config(Router&, const AppState&) {}

}  // namespace tolvane
