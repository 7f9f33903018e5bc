#include "routes/routes.hpp"

namespace tolvane {

void mount_comparison(Router&, const AppState&) {}

}  // namespace tolvane
