#include "routes/routes.hpp"

namespace tolvane {

void mount_pipeline(Router&, const AppState&) {}

}  // namespace tolvane
