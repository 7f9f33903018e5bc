/*
 * Registers four document route groups on the router, one after another.
 */
#include "routes/routes.hpp"

namespace tolvane {

void mount_documents(Router& r, const AppState& app) {
  mount_parse(r, app);
  mount_raw(r, app);
  mount_import(r, app);
  mount_doc_chat(r, app);
}

}  // namespace tolvane
