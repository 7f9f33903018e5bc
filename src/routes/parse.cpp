#include "routes/routes.hpp"

namespace tolvane {

void mount_parse(Router&, const AppState&) {}

}  // namespace tolvane
