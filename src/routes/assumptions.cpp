#include "routes/routes.hpp"

namespace tolvane {

void mount_assumptions(Router&, const AppState&) {}

}  // namespace tolvane
