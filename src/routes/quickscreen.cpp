#include "routes/routes.hpp"

namespace tolvane {

void mount_quickscreen(Router&, const AppState&) {}

}  // namespace tolvane
