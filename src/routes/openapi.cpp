// The API description, generated at start-up from the router's table.
#include "http/openapi.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"

#include <memory>

namespace tolvane {

namespace {

const char* const API_VERSION = "0.1.0";

const char* const API_DESCRIPTION =
    "The workbench's HTTP API. Answers are compact JSON with status 200 (creation included); "
    "a reported failure answers its status with {\"detail\": text}; a request that does not fit "
    "its declared form answers 422 with every problem listed; long model work answers as a "
    "server-sent event stream. Path parameters are percent-decoded.";

}  // namespace

void mount_openapi(Router& r, const std::string& title) {
  auto text = std::make_shared<std::string>();
  r.add("GET", "/api/openapi.json",
        {.summary = "This description of the API (OpenAPI 3.1)",
         .tag = "openapi",
         .answer = json_answer("The OpenAPI document", api_description_schema())},
        [text](Request&) {
          Response res;
          res.body = *text;
          return res;
        });
  // Built after the route above is added, so the document lists itself too.
  *text = dump_answer(openapi_document(r, ApiInfo{title, API_VERSION, API_DESCRIPTION}));
}

}  // namespace tolvane
