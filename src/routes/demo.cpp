#include "routes/routes.hpp"

namespace tolvane {

void mount_demo(Router&, const AppState&) {}

}  // namespace tolvane
