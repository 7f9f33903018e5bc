// The underwriting engine's answer for a deal, the deal's own underwriting
// inputs, and the firm's defaults for them.
#include "http/validate.hpp"
#include "modes/assumptions.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"
#include "underwrite/inputs.hpp"
#include "underwrite/underwrite.hpp"

#include <ctime>
#include <stdexcept>

namespace tolvane {

namespace {

// A missing file gives `absent`, an empty object by default, so an optional config file that is
// not there reads as "nothing set". A file that exists but holds anything other than an object
// throws, naming the file.
json::object object_file(const std::string& file, const json::object& absent = {}) {
  if (!file_exists(file)) return absent;
  json::value v = read_json(file);
  if (!v.is_object()) throw std::runtime_error(file + " is not an object");
  // Moving out of the local value hands over its object without copying the members.
  return std::move(v.get_object());
}

// Only the assumption overrides are needed, so the rest of the firm context
// (examples, lessons, templates) is not read on every answer.
json::object firm_assumption_overrides(const AppState& app) {
  // With no assumptions.json in the config folder this is an empty object, so callers see no firm
  // overrides rather than an error.
  return object_file(join_path(app.paths.config_dir, "assumptions.json"));
}

// Today's date in UTC, the last fallback of the lease checks' as_of.
uw::Date today_utc() { return uw::date_of_days(static_cast<long>(std::time(nullptr) / 86400)); }

// Every validation failure in this file leaves through here as a 422 whose detail is the list of
// problems. Being [[noreturn]] lets callers such as as_of_of end without a return after the call.
[[noreturn]] void refuse(json::array problems) { throw HttpError::with_detail(422, json::value(std::move(problems))); }

// An absent as_of gives nullopt, which leaves the choice of date to the engine. A present value
// that does not parse is refused, not ignored: as_of=tomorrow gets a 422.
std::optional<uw::Date> as_of_of(const Request& req) {
  auto q = req.query_param("as_of");
  if (!q) return std::nullopt;
  if (auto d = uw::parse_iso_date(*q)) return d;
  // The problem sits at ["query", "as_of"] and carries the raw text, in the same shape as the body
  // problems below.
  refuse(json::array{validation_problem("date_parsing", json::array{"query", "as_of"},
                                        "Input should be a real date in the form YYYY-MM-DD", json::string(*q))});
}

// The body's `inputs` map, with every problem that needs no deal refused.
json::object inputs_of_body(const Request& req, std::optional<double> hold_years) {
  json::object body = require_object_body(req);
  const json::value* inputs = find_key(body, "inputs");
  // A body without `inputs` is refused, and the whole body is reported as the offending input.
  if (!inputs)
    refuse(json::array{validation_problem("missing", json::array{"body", "inputs"}, "Field required", body)});
  if (!inputs->is_object())
    refuse(json::array{validation_problem("dict_type", json::array{"body", "inputs"},
                                          "Input should be a valid dictionary", *inputs)});
  // The map is copied out, so the checks and the caller work on an object they own.
  json::object out = inputs->get_object();
  // patch_underwriting passes nullopt here. It checks interest_only_years against the deal's hold
  // separately, once the deal folder is known. put_firm_inputs passes the firm's hold.
  auto problems = uw::check_inputs(out, hold_years);
  if (!problems.empty()) {
    json::array list;
    // Each problem is placed at ["body", "inputs", name], so one request reports every bad name at
    // once, not just the first.
    for (auto& p : problems)
      list.push_back(validation_problem(p.type, json::array{"body", "inputs", json::string(p.name)}, p.msg, p.input));
    refuse(std::move(list));
  }
  return out;
}

// This reads effective["hold_period_years"]["value"]. A missing level or a non-object entry gives
// nullopt, and get_number decides whether the value counts as a number.
std::optional<double> hold_of(const json::object& effective) {
  const json::value* e = find_key(effective, "hold_period_years");
  if (!e || !e->is_object()) return std::nullopt;
  const json::value* v = find_key(e->get_object(), "value");
  return v ? get_number(*v) : std::nullopt;
}

// Unlike object_file, nothing here stands in for an absent or non-object deal record. A
// deal_info.json that is not an object throws.
json::object deal_record(const std::string& dir) {
  const std::string file = join_path(dir, "deal_info.json");
  json::value deal = read_json(file);
  if (!deal.is_object()) throw std::runtime_error(file + " is not an object");
  return std::move(deal.get_object());
}

// A record read for this answer only, its memory drawn from `sp`.
json::value read_json_in(const std::string& file, const json::storage_ptr& sp) {
  // The parse error is rethrown with the file path in front, so the failure names which record was
  // bad.
  std::string text = read_file(file);
  try {
    return parse_record(text, file, sp);
  } catch (const std::exception& e) {
    throw std::runtime_error(file + ": " + e.what());
  }
}

// A deal created with a mode the catalogue does not know is underwritten
// without mode defaults; `missing` says so first.
void note_unknown_mode(const json::object& deal, json::object& result) {
  // A deal with no mode member gets no note. A non-string mode is rendered as its JSON text, both
  // for the catalogue lookup and for the message.
  const json::value* m = find_key(deal, "mode");
  if (!m) return;
  std::string name = m->is_string() ? std::string(m->get_string()) : dump_answer(*m);
  if (mode_for_record(name).in_catalogue) return;
  // If the engine's result has no `missing` array, the note is dropped rather than a new array
  // being created.
  json::value* missing = result.if_contains("missing");
  if (!missing || !missing->is_array()) return;
  auto& list = missing->get_array();
  // The note is inserted at the front, so the unknown mode is listed before the engine's own
  // missing items.
  list.insert(list.begin(), json::object{{"item", "mode"},
                                         {"message", "The deal's mode \"" + name +
                                                         "\" is not in the catalogue; it has no default assumptions."}});
}

// The engine over records already read: the deal's own and the firm's
// inputs and assumptions are read here.
json::object underwrite_deal(const AppState& app, const std::string& dir, const json::object& deal,
                             const json::array& parsed, const json::object* analysis, std::optional<uw::Date> as_of) {
  // The effective assumptions and both input layers are read afresh on every call, so a saved
  // override or input takes part in the very next answer.
  json::object effective = deal_effective_assumptions(deal, firm_assumption_overrides(app));
  json::object deal_inputs = read_underwriting_inputs(join_path(dir, UNDERWRITING_INPUTS_FILE));
  json::object firm_inputs = read_underwriting_inputs(join_path(app.paths.config_dir, UNDERWRITING_INPUTS_FILE));
  // today_utc() is passed as the last fallback for the date of the lease checks, after the query
  // and the T12.
  json::object result = uw::underwrite(
      uw::UnderwriteIn{deal, parsed, effective, deal_inputs, firm_inputs, analysis, as_of, today_utc()});
  note_unknown_mode(deal, result);
  return result;
}

// The deal record uses ordinary storage, while the larger parsed and analysis records below come
// from the arena.
json::object underwriting_of(const AppState& app, const std::string& dir, std::optional<uw::Date> as_of) {
  json::object deal = deal_record(dir);
  // parsed.json carries every document's raw content too. Its values come
  // from a monotonic resource on this frame: no value outlives the answer,
  // so none is freed one by one.
  json::monotonic_resource arena;
  json::storage_ptr sp(&arena);
  // parsed starts as an empty array on the arena, so a deal without parsed.json is underwritten
  // with no documents.
  json::value parsed_value = json::array(sp);
  const std::string parsed_file = join_path(dir, "parsed.json");
  if (file_exists(parsed_file)) {
    parsed_value = read_json_in(parsed_file, sp);
    if (!parsed_value.is_array()) throw std::runtime_error(parsed_file + " is not a list");
  }
  const json::array& parsed = parsed_value.get_array();
  // analysis_value starts null. If analysis.json is absent it stays null, and the engine gets
  // nullptr rather than an empty object.
  json::value analysis_value(sp);
  const std::string analysis_file = join_path(dir, "analysis.json");
  if (file_exists(analysis_file)) {
    analysis_value = read_json_in(analysis_file, sp);
    if (!analysis_value.is_object()) throw std::runtime_error(analysis_file + " is not an object");
  }
  const json::object* analysis = analysis_value.is_object() ? &analysis_value.get_object() : nullptr;
  // parsed and analysis refer into `arena`, so they are valid only until this function returns.
  return underwrite_deal(app, dir, deal, parsed, analysis, as_of);
}

Response get_underwriting(const AppState& app, Request& req) {
  // as_of is checked before the deal is looked up. A request with a bad date therefore gets the
  // 422 whether or not the deal exists.
  auto as_of = as_of_of(req);
  std::string dir = require_deal_info(app, req.param(0));
  return Response::json_answer(underwriting_of(app, dir, as_of));
}

Response patch_underwriting(const AppState& app, Request& req) {
  // The order of checks is body, then as_of, then the deal, and nothing is written until all three
  // pass.
  json::object changes = inputs_of_body(req, std::nullopt);
  auto as_of = as_of_of(req);
  std::string dir = require_deal_info(app, req.param(0));
  // The interest-only span is held against this deal's own hold period.
  if (const json::value* io = find_key(changes, "interest_only_years"); io && !io->is_null()) {
    json::object effective = deal_effective_assumptions(deal_record(dir), firm_assumption_overrides(app));
    // Only this one value is checked again, now against the deal's own hold. Only the first
    // problem is reported.
    auto problems = uw::check_inputs(json::object{{"interest_only_years", *io}}, hold_of(effective));
    if (!problems.empty())
      refuse(json::array{validation_problem(problems[0].type, json::array{"body", "inputs", "interest_only_years"},
                                            problems[0].msg, *io)});
  }
  const std::string file = join_path(dir, UNDERWRITING_INPUTS_FILE);
  {
    // The lock spans read, merge and write, so two PATCHes to one deal cannot each read the old
    // map and drop the other's change.
    auto lock = lock_folder(dir);
    json::object inputs = read_underwriting_inputs(file);
    for (const auto& [name, value] : changes) {
      // For example, {"interest_rate": null} erases the deal's own rate. Erasing a name that is
      // not stored does nothing.
      if (value.is_null()) inputs.erase(name);
      else inputs[name] = value;  // an existing name keeps its place
    }
    // The whole merged map is written back under an "inputs" key.
    write_json(file, json::object{{"inputs", std::move(inputs)}});
  }
  // The answer is computed after the lock is released, from the files as now stored.
  return Response::json_answer(underwriting_of(app, dir, as_of));
}

Response get_firm_inputs(const AppState& app) {
  return Response::json_answer(json::object{{"inputs", read_underwriting_inputs(join_path(app.paths.config_dir, UNDERWRITING_INPUTS_FILE))}});
}

Response put_firm_inputs(const AppState& app, Request& req) {
  // The firm's hold: its own override, else the default mode's.
  json::object effective = get_effective(get_mode("multifamily"), firm_assumption_overrides(app), {});
  // Unlike PATCH, PUT checks interest_only_years against the hold in this same pass.
  json::object given = inputs_of_body(req, hold_of(effective));
  json::object inputs;
  // PUT replaces the whole map: names absent from the body are dropped, and null values are left
  // out rather than stored.
  for (const auto& [name, value] : given)
    if (!value.is_null()) inputs[name] = value;
  json::object record{{"inputs", inputs}};
  {
    auto lock = lock_folder(app.paths.config_dir);
    // Creating the folder lets the first save succeed when the config folder does not exist yet.
    fs::create_directories(app.paths.config_dir);
    write_json(join_path(app.paths.config_dir, UNDERWRITING_INPUTS_FILE), record);
  }
  // The answer echoes the record as written; it is not read back.
  return Response::json_answer(record);
}

}  // namespace

// This overload reads parsed.json and analysis.json from the folder and lets the engine pick the
// as_of date.
json::object deal_underwriting(const AppState& app, const std::string& dir) {
  return underwriting_of(app, dir, std::nullopt);
}

// This overload takes records already read and passes no analysis. The engine runs as it does for
// a deal with no analysis.json.
json::object deal_underwriting(const AppState& app, const std::string& dir, const json::object& deal,
                               const json::array& parsed) {
  return underwrite_deal(app, dir, deal, parsed, nullptr, std::nullopt);
}

void mount_underwriting(Router& r, const AppState& app) {
  // One as_of description serves both GET and PATCH.
  const std::vector<QueryParam> as_of = {
      {"as_of", "YYYY-MM-DD: the date of the lease checks (default: the end of the T12's last month, else today)"}};
  // One body description serves both the deal PATCH and the firm PUT, which accept the same names.
  const char* inputs_text =
      "{\"inputs\": {name: number or null}} with the names purchase_price, loan_to_value, interest_rate, "
      "amortization_years, interest_only_years, loan_fee_pct";
  r.add("GET", "/api/deals/{deal_id}/underwriting",
        {.summary = "The deal's computed underwriting: pro forma, returns, debt, scenarios, sensitivities, checks",
         .tag = "deals",
         .answer = json_answer("The underwriting result", underwriting_result_schema()),
         .errors = {{404, "No such deal"}, {422, "as_of is not a real YYYY-MM-DD date"}},
         .query = as_of},
        [&app](Request& req) { return get_underwriting(app, req); });
  r.add("PATCH", "/api/deals/{deal_id}/underwriting",
        {.summary = "Set (or, with null, remove) the deal's own underwriting inputs",
         .tag = "deals",
         .body = object_body(inputs_text),
         .answer = json_answer("The new underwriting result", underwriting_result_schema()),
         .errors = {{404, "No such deal"},
                    {422, "An unknown name, a value that is no finite number, a negative value, loan_to_value "
                          "over 0.95, amortization_years outside 1-40, interest_only_years longer than the hold, "
                          "or a bad as_of; nothing is written"}},
         .query = as_of},
        [&app](Request& req) { return patch_underwriting(app, req); });
  r.add("GET", "/api/config/underwriting",
        {.summary = "The firm's default underwriting inputs",
         .tag = "config",
         .answer = json_answer("{inputs: {name: value}}", firm_inputs_schema())},
        [&app](Request&) { return get_firm_inputs(app); });
  r.add("PUT", "/api/config/underwriting",
        {.summary = "Replace the firm's default underwriting inputs",
         .tag = "config",
         .body = object_body(inputs_text),
         .answer = json_answer("{inputs: {name: value}}, as stored (null values left out)", firm_inputs_schema()),
         .errors = {{422, "As for a deal's inputs, with the firm's hold period; nothing is written"}}},
        [&app](Request& req) { return put_firm_inputs(app, req); });
}

}  // namespace tolvane
