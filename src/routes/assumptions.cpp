// A deal's effective assumptions and its own overrides.
#include "http/validate.hpp"
#include "modes/assumptions.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"
#include "store/context.hpp"

#include <stdexcept>

namespace tolvane {

namespace {

json::object read_deal_object(const std::string& file) {
  json::value deal = read_json(file);
  if (!deal.is_object()) throw std::runtime_error(file + " is not an object");
  return std::move(deal.as_object());
}

Response get_assumptions(const AppState& app, Request& req) {
  std::string dir = require_deal_info(app, req.param(0));
  json::object deal = read_deal_object(join_path(dir, "deal_info.json"));
  FirmContext ctx = load_context(app.paths);
  return Response::json_answer(deal_effective_assumptions(deal, ctx.assumption_overrides));
}

Response patch_assumptions(const AppState& app, Request& req) {
  json::object body = require_object_body(req);
  // An `overrides` member that is no map has no meaning; refuse it before
  // anything is read, so the stored record stays as it was.
  if (const json::value* o = find_key(body, "overrides"); o && !o->is_object()) {
    json::array problems;
    problems.push_back(validation_problem("dict_type", json::array{"body", "overrides"},
                                          "Input should be a valid dictionary", *o));
    throw HttpError::with_detail(422, json::value(problems));
  }
  std::string dir = require_deal_info(app, req.param(0));
  std::string file = join_path(dir, "deal_info.json");
  // Held from read to write so an overlapping upload or stage change is kept.
  update_json(dir, file, [&](json::value& deal) {
    if (!deal.is_object()) throw std::runtime_error(file + " is not an object");
    apply_assumption_overrides(deal.as_object(), body);
  });
  return Response::json_answer(json::object{{"ok", true}});
}

}  // namespace

void mount_assumptions(Router& r, const AppState& app) {
  const char* tag = "deals";
  r.add("GET", "/api/deals/{deal_id}/assumptions",
        {.summary = "Effective assumptions of a deal, each with its source",
         .tag = tag,
         .answer = json_answer("The merged assumptions", effective_assumptions_schema()),
         .errors = {{404, "No such deal"}}},
        [&app](Request& req) { return get_assumptions(app, req); });
  r.add("PATCH", "/api/deals/{deal_id}/assumptions",
        {.summary = "Merge deal-level assumption overrides",
         .tag = tag,
         .body = object_body("Assumption names and values, or {\"overrides\": {...}}; merged key by key into the deal's overrides"),
         .answer = json_answer("{ok}", ok_schema()),
         .errors = {{404, "No such deal"}}},
        [&app](Request& req) { return patch_assumptions(app, req); });
}

}  // namespace tolvane
