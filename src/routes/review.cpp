// Review of a stored analysis: edit saves, rewrite and follow-up streams,
// the review finish that turns explained edits into lessons, and lessons.
#include "http/validate.hpp"
#include "prompts/conversation.hpp"
#include "routes/model_stream.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"
#include "underwrite/figures_text.hpp"

#include <map>

namespace tolvane {

namespace {

// The analysis record of a deal, or 404 "No analysis found". The deal
// record itself is not needed here.
std::string require_analysis(const AppState& app, const std::string& deal_id) {
  // Both a missing deal and a deal without analysis.json answer the same 404. The deal folder is
  // returned, not the record, so callers read analysis.json themselves.
  auto dir = deal_dir(app.paths, deal_id);
  if (!dir || !file_exists(join_path(*dir, "analysis.json"))) throw HttpError(404, "No analysis found");
  return *dir;
}

// Lessons live under the firm's context folder, so every deal's lessons go to one shared store.
std::string lessons_dir(const AppState& app) { return join_path(app.paths.context_dir, "lessons"); }

// An absent grounded arrives as null, and save_edits then leaves any stored flag as it is.
const std::vector<FieldDecl> EDITS_IN = {{"edits", FieldType::List, false, false, json::array(), FieldType::Object},
                                         {"full_text", FieldType::String, false, false, ""},
                                         // Whether the saved text came from a grounded rewrite.
                                         {"grounded", FieldType::Bool, false, true, nullptr}};
// Each member defaults to an empty list or text, so an empty body is a valid rewrite request.
const std::vector<FieldDecl> REWRITE_IN = {
    {"sections", FieldType::List, false, false, json::array(), FieldType::String},
    {"edits", FieldType::List, false, false, json::array(), FieldType::Object},
    {"full_text", FieldType::String, false, false, ""}};
// message is the only field here and has no default.
const std::vector<FieldDecl> FOLLOWUP_IN = {{"message", FieldType::String, true}};
// explanations is only declared as an object here; validate_finish checks that each of its values
// is text.
const std::vector<FieldDecl> FINISH_IN = {
    {"promoted_edits", FieldType::List, false, false, json::array(), FieldType::String},
    {"explanations", FieldType::Object, false, false, json::object()}};
const std::vector<FieldDecl> LESSON_IN = {{"category", FieldType::String, true},
                                          {"correction", FieldType::String, true},
                                          {"original_output", FieldType::String, false, false, ""},
                                          {"corrected_output", FieldType::String, false, false, ""}};

// The body is validated before the deal is looked up, so a malformed body answers 422 even for an
// unknown deal. New edits are appended to the stored ones, never swapped in for them: two stored
// edits plus three sent gives five.
Response save_edits(const AppState& app, Request& req) {
  json::object body = validate_body(req, EDITS_IN);
  std::string dir = require_analysis(app, req.param(0));
  update_json(dir, join_path(dir, "analysis.json"), [&](json::value& rec) {
    if (!rec.is_object()) throw std::runtime_error("analysis.json is not an object");
    auto& obj = rec.get_object();
    json::array edits;
    if (auto* old = obj.if_contains("edits")) {
      // A stored edits value that is not a list throws, and the record is left unwritten.
      if (!old->is_array()) throw std::runtime_error("analysis.json edits is not a list");
      edits = old->get_array();
    }
    for (const auto& e : body["edits"].get_array()) edits.push_back(e);
    obj["edits"] = std::move(edits);
    // An empty text means "unchanged": clients send only the edits then.
    if (!body["full_text"].get_string().empty()) obj["full_text"] = body["full_text"];
    // Only a real boolean overwrites the flag; the null default leaves it unchanged.
    if (body["grounded"].is_bool()) obj["grounded"] = body["grounded"];
  });
  return Response::json_answer(json::object{{"ok", true}});
}

asio::awaitable<void> rewrite(const AppState& app, Request& req, Responder& res) {
  // The query flag is read before the body, so a bad grounded value answers 422 before the body is
  // checked.
  const bool grounded = bool_query(req, "grounded");
  json::object body = validate_body(req, REWRITE_IN);
  std::string dir = require_analysis(app, req.param(0));
  FirmContext ctx = load_context(app.paths);
  std::vector<std::string> sections;
  for (const auto& s : body["sections"].get_array()) sections.emplace_back(s.get_string());
  // The engine's figures are only computed for a grounded rewrite; otherwise the prompt gets empty
  // figures text.
  std::string figures = grounded ? uw::computed_figures_text(deal_underwriting(app, dir)) : std::string();
  std::string prompt =
      build_rewrite_prompt(body["full_text"].get_string(), sections, body["edits"].get_array(), ctx, figures);
  // The model's answer is streamed straight to the client, with at most 8192 output tokens.
  co_await relay_model_stream(res, ctx, std::move(prompt), 8192);
}

asio::awaitable<void> followup(const AppState& app, Request& req, Responder& res) {
  json::object body = validate_body(req, FOLLOWUP_IN);
  // Only the deal folder is required. A missing or non-object analysis gives an empty prior text,
  // so the question is asked without it.
  std::string dir = require_deal_dir(app, req.param(0));
  std::string prior;
  std::string analysis = join_path(dir, "analysis.json");
  if (file_exists(analysis)) {
    json::value rec = read_json(analysis);
    if (rec.is_object()) prior = get_string(rec.get_object(), "full_text");
  }
  FirmContext ctx = load_context(app.paths);
  std::string prompt = build_followup_prompt(prior, body["message"].get_string());
  co_await relay_model_stream(res, ctx, std::move(prompt), 8192);
}

// A lesson from a stored edit keeps the edit's values as they are (a null
// field gives a null category, a number stays a number); the common case of
// plain texts goes through the lessons store as usual.
void save_lesson_from_edit(const std::string& dir, const json::value& category, const std::string& correction,
                           const json::value& original, const json::value& corrected) {
  // When all three values are texts, the lessons store writes the lesson itself. Any other value,
  // such as a null field or a number, is written by hand below so it keeps its JSON type.
  if (category.is_string() && original.is_string() && corrected.is_string()) {
    save_lesson(dir, category.get_string(), correction, original.get_string(), corrected.get_string());
    return;
  }
  fs::create_directories(dir);
  // A new id is drawn until no lesson file already has that name.
  std::string id = new_id();
  while (fs::exists(join_path(dir, id + ".json"))) id = new_id();
  json::object lesson;
  lesson["id"] = id;
  lesson["created"] = now_timestamp();
  lesson["category"] = category;
  lesson["correction"] = correction;
  lesson["original_output"] = original;
  lesson["corrected_output"] = corrected;
  write_json(join_path(dir, id + ".json"), lesson);
}

// Every non-text explanation is collected into one 422 answer, each located at body, explanations
// and its key. For example, {"a": "x", "b": 3} gives a single problem for b.
json::object validate_finish(const Request& req) {
  json::object body = validate_body(req, FINISH_IN);
  json::array problems;
  for (const auto& kv : body["explanations"].get_object()) {
    if (!kv.value().is_string())
      problems.push_back(validation_problem("string_type", json::array{"body", "explanations", kv.key()},
                                            "Input should be a valid string", kv.value()));
  }
  if (!problems.empty()) throw HttpError::with_detail(422, json::value(problems));
  return body;
}

Response finish_review(const AppState& app, Request& req) {
  json::object body = validate_finish(req);
  std::string dir = require_deal_info(app, req.param(0));
  // This counts only the lessons actually written, not the promoted ids sent.
  std::int64_t created = 0;
  const auto& promoted = body["promoted_edits"].get_array();
  const std::string analysis = join_path(dir, "analysis.json");
  // No lessons are made when nothing is promoted or the deal has no analysis. The stage still
  // moves to reviewed below.
  if (!promoted.empty() && file_exists(analysis)) {
    json::value rec = read_json(analysis);
    if (!rec.is_object()) throw std::runtime_error("analysis.json is not an object");
    // Later edits with the same id win, as the client's latest word.
    std::map<std::string, json::object> by_id;
    // Edits that are not objects, or that lack a text id, cannot be promoted and are skipped.
    if (auto* edits = rec.get_object().if_contains("edits"); edits && edits->is_array()) {
      for (const auto& e : edits->get_array()) {
        if (!e.is_object()) continue;
        auto* id = e.get_object().if_contains("id");
        if (id && id->is_string()) by_id[std::string(id->get_string())] = e.get_object();
      }
    }
    const auto& explanations = body["explanations"].get_object();
    // A promoted id with no stored edit, or with a missing or empty explanation, is skipped.
    // Promoting e1, e2 and e3, where e2 has no edit and e3's explanation is "", creates one
    // lesson.
    for (const auto& pid : promoted) {
      auto it = by_id.find(std::string(pid.get_string()));
      if (it == by_id.end()) continue;
      auto* why = explanations.if_contains(pid.get_string());
      if (!why || why->get_string().empty()) continue;
      const json::object& edit = it->second;
      // The category is the edit's field, else its section, else "general".
      json::value category = "general";
      if (auto* f = edit.if_contains("field")) category = *f;
      else if (auto* s = edit.if_contains("section")) category = *s;
      // A missing old or new value becomes an empty text.
      json::value original = "", corrected = "";
      if (auto* o = edit.if_contains("old_value")) original = *o;
      if (auto* n = edit.if_contains("new_value")) corrected = *n;
      save_lesson_from_edit(lessons_dir(app), category, std::string(why->get_string()), original, corrected);
      ++created;
    }
  }
  // Any lessons are saved before the stage change. A failure while writing deal_info.json leaves
  // those lessons in place.
  update_json(dir, join_path(dir, "deal_info.json"), [&](json::value& deal) {
    if (!deal.is_object()) throw std::runtime_error("deal_info.json is not an object");
    enter_stage(deal.get_object(), "reviewed", now_timestamp());
  });
  return Response::json_answer(json::object{{"ok", true}, {"lessons_created", created}});
}

Response add_lesson(const AppState& app, Request& req) {
  json::object body = validate_body(req, LESSON_IN);
  // The deal must exist, but the lesson goes to the shared store and does not record the deal.
  require_deal_dir(app, req.param(0));
  Lesson l = save_lesson(lessons_dir(app), body["category"].get_string(), body["correction"].get_string(),
                         body["original_output"].get_string(), body["corrected_output"].get_string());
  return Response::json_answer(l.to_json());
}

}  // namespace

void mount_review(Router& r, const AppState& app) {
  const char* tag = "deals";
  r.add("PATCH", "/api/deals/{deal_id}/analysis",
        {.summary = "Record analyst edits to the stored analysis",
         .tag = tag,
         .body = record_body(EDITS_IN),
         .answer = json_answer("{ok}", ok_schema()),
         .errors = {{404, "No stored analysis"}}},
        [&app](Request& req) { return save_edits(app, req); });
  // rewrite needs a stored analysis, unlike followup, which only needs the deal.
  r.add_async("POST", "/api/deals/{deal_id}/rewrite",
              {.summary = "Rewrite sections to match the edits",
               .tag = tag,
               .calls_model = true,
               .body = record_body(REWRITE_IN),
               .answer = event_stream_answer("The model's rewrite as it is written", MODEL_STREAM_EVENTS),
               .errors = {{404, "No stored analysis"}, {422, "grounded is not a yes/no value"}},
               .query = {GROUNDED_QUERY}},
              [&app](Request& req, Responder& res) { return rewrite(app, req, res); });
  r.add_async("POST", "/api/deals/{deal_id}/followup",
              {.summary = "Answer a follow-up question about the analysis",
               .tag = tag,
               .calls_model = true,
               .body = record_body(FOLLOWUP_IN),
               .answer = event_stream_answer("The model's answer as it is written", MODEL_STREAM_EVENTS),
               .errors = {{404, "No such deal"}}},
              [&app](Request& req, Responder& res) { return followup(app, req, res); });
  // The 404 comes from require_deal_info: without deal_info.json there is no stage to move.
  r.add("POST", "/api/deals/{deal_id}/finish-review",
        {.summary = "End the review and turn explained edits into lessons",
         .tag = tag,
         .body = record_body(FINISH_IN),
         .answer = json_answer("{ok, lessons_created}", finish_review_schema()),
         .errors = {{404, "No such deal"}}},
        [&app](Request& req) { return finish_review(app, req); });
  r.add("POST", "/api/deals/{deal_id}/lesson",
        {.summary = "Save one lesson",
         .tag = tag,
         .body = record_body(LESSON_IN),
         .answer = json_answer("The lesson as stored", lesson_schema()),
         .errors = {{404, "No such deal"}}},
        [&app](Request& req) { return add_lesson(app, req); });
}

}  // namespace tolvane
