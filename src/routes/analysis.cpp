#include "routes/routes.hpp"

namespace tolvane {

void mount_analysis(Router&, const AppState&) {}

}  // namespace tolvane
