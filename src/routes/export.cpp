#include "routes/routes.hpp"

namespace tolvane {

void mount_export(Router&, const AppState&) {}

}  // namespace tolvane
