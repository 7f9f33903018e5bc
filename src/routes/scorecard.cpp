#include "routes/routes.hpp"

namespace tolvane {

void mount_scorecard(Router&, const AppState&) {}

}  // namespace tolvane
