// Firm configuration: profile and key, context files, style text, scorecard
// weights, and the modes listing.
#include "http/multipart.hpp"
#include "http/validate.hpp"
#include "modes/modes.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"
#include "store/context.hpp"

#include <optional>
#include <stdexcept>

namespace tolvane {

namespace {

// Shared {ok: true} reply for the save routes.
const json::object OK_ANSWER{{"ok", true}};

// Built once on first call. firm_name and api_key default to empty text, model to DEFAULT_MODEL,
// and assumptions to null.
const std::vector<FieldDecl>& firm_profile_in_fields() {
  static const std::vector<FieldDecl> f = {
      {"firm_name", FieldType::String, false, false, ""},
      {"api_key", FieldType::String, false, false, ""},
      {"model", FieldType::String, false, false, DEFAULT_MODEL},
      {"assumptions", FieldType::Object, false, true, nullptr},
  };
  return f;
}

// context_type has no default, unlike the upload form's fields, which default to empty text.
const FormDecl CONTEXT_FORM{{{"context_type", std::nullopt}}};
const std::vector<FieldDecl> STYLE_IN = {{"text", FieldType::String, true}};
const std::vector<FieldDecl> WEIGHTS_IN = {{"weights", FieldType::Object, true}};

// Every weight must read as a whole number; problems name the weight's key.
json::object whole_number_weights(const json::object& weights) {
  // Each weight is checked alone by wrapping it as the one-field record {"w": value}. Every
  // problem is relabelled to loc ["body", "weights", key], so all bad weights are reported in one
  // 422 instead of stopping at the first. Example: with {"a": 3, "b": <bad>}, a is converted, and
  // the 422 lists one problem at ["body", "weights", "b"].
  json::object out;
  json::array problems;
  for (const auto& [key, value] : weights) {
    try {
      json::object one = validate_value(json::object{{"w", value}}, {{"w", FieldType::Int, true}});
      out[key] = one["w"];
    } catch (const HttpError& e) {
      for (const auto& p : e.detail.as_array()) {
        json::object problem = p.as_object();
        problem["loc"] = json::array{"body", "weights", json::string(key)};
        problems.push_back(std::move(problem));
      }
    }
  }
  if (!problems.empty()) throw HttpError::with_detail(422, json::value(problems));
  return out;
}

// The reply is shaped entirely by config_answer from the freshly loaded context.
Response get_config(const AppState& app) {
  return Response::json_answer(config_answer(load_context(app.paths)));
}

Response post_config(const AppState& app, Request& req) {
  json::object body = validate_body(req, firm_profile_in_fields());
  std::optional<json::object> assumptions;
  // Only an object is passed on. A null assumptions leaves the optional empty for save_profile.
  if (body["assumptions"].is_object()) assumptions = body["assumptions"].as_object();
  save_profile(app.paths, std::string(body["firm_name"].as_string()),
               std::string(body["api_key"].as_string()), std::string(body["model"].as_string()),
               assumptions);
  return Response::json_answer(OK_ANSWER);
}

Response post_context_file(const AppState& app, Request& req) {
  UploadForm form = read_upload_form(req, CONTEXT_FORM);
  // The returned name is discarded: the call is made for its check alone, and the file is saved
  // under form.filename as sent.
  checked_stored_name(form.filename);
  try {
    // Only std::invalid_argument is turned into a 400; any other exception passes through
    // unchanged.
    save_context_file(app.paths, form.fields["context_type"], form.filename, form.data);
  } catch (const std::invalid_argument& e) {
    throw HttpError(400, e.what());
  }
  return Response::json_answer(json::object{{"ok", true}, {"filename", form.filename}});
}

Response post_style(const AppState& app, Request& req) {
  json::object body = validate_body(req, STYLE_IN);
  save_style(app.paths, body["text"].as_string());
  return Response::json_answer(OK_ANSWER);
}

Response post_scorecard_weights(const AppState& app, Request& req) {
  json::object body = validate_body(req, WEIGHTS_IN);
  // All weights are converted before saving, so one bad weight means none are stored.
  save_scorecard_weights(app.paths, whole_number_weights(body["weights"].as_object()));
  return Response::json_answer(OK_ANSWER);
}

}  // namespace

void mount_config(Router& r, const AppState& app) {
  const char* tag = "config";
  r.add("GET", "/api/config",
        {.summary = "Read the firm context (the API key masked)",
         .tag = tag,
         .answer = json_answer("The firm profile, assumption overrides, examples, templates, style, lessons and weights",
                               firm_config_schema())},
        [&app](Request&) { return get_config(app); });
  r.add("POST", "/api/config",
        {.summary = "Save the firm profile and, optionally, the assumption overrides",
         .tag = tag,
         .body = record_body(firm_profile_in_fields()),
         .answer = json_answer("{ok}", ok_schema())},
        [&app](Request& req) { return post_config(app, req); });
  r.add("POST", "/api/config/context",
        {.summary = "Store an example output or an export template",
         .tag = tag,
         .body = form_body(CONTEXT_FORM),
         .answer = json_answer("{ok, filename (as sent)}", context_upload_answer_schema()),
         .errors = {{400, "An unknown context_type"}}},
        [&app](Request& req) { return post_context_file(app, req); });
  r.add("POST", "/api/config/style",
        {.summary = "Save the style instructions",
         .tag = tag,
         .body = record_body(STYLE_IN),
         .answer = json_answer("{ok}", ok_schema())},
        [&app](Request& req) { return post_style(app, req); });
  r.add("POST", "/api/config/scorecard-weights",
        {.summary = "Save the scorecard weights (whole numbers by dimension key)",
         .tag = tag,
         .body = record_body(WEIGHTS_IN),
         .answer = json_answer("{ok}", ok_schema())},
        [&app](Request& req) { return post_scorecard_weights(app, req); });
  // The listing needs no app state, so this lambda captures nothing.
  r.add("GET", "/api/modes",
        {.summary = "List the underwriting modes", .tag = tag, .answer = json_list_answer("The mode catalogue", mode_summary_schema())},
        [](Request&) { return Response::json_answer(modes_listing()); });
}

}  // namespace tolvane
