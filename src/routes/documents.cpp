#include "routes/routes.hpp"

namespace tolvane {

void mount_documents(Router&, const AppState&) {}

}  // namespace tolvane
