#include "routes/routes.hpp"

namespace tolvane {

void mount_raw(Router&, const AppState&) {}

}  // namespace tolvane
