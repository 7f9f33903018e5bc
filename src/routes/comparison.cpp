// Side-by-side comparison of two to four deals.
#include "assess/portfolio.hpp"
#include "http/validate.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"

namespace tolvane {

namespace {

// deal_ids is required and must be a list of strings. The count is checked in compare, not here.
const std::vector<FieldDecl> COMPARE_IN = {{"deal_ids", FieldType::List, true, false, nullptr, FieldType::String}};

Response compare(const AppState& app, Request& req) {
  json::object body = validate_body(req, COMPARE_IN);
  const json::array& ids = body["deal_ids"].get_array();
  json::array entries;
  try {
    check_compare_count(ids.size());
    for (const auto& v : ids) {
      std::string id(v.get_string());
      auto dir = deal_dir(app.paths, id);
      // A missing deal fails the whole comparison. Damaged files, by contrast, are only read as
      // absent.
      if (!dir || !file_exists(join_path(*dir, "deal_info.json"))) throw compare_deal_not_found(id);
      // A deal's damaged files cost its column the figures drawn from them,
      // not the comparison: each is read as absent, with a warning.
      json::object info;
      // A record that cannot be read, or is not an object, leaves info as an empty object.
      try {
        json::value v = read_json(join_path(*dir, "deal_info.json"));
        if (!v.is_object()) throw std::runtime_error("the record is not an object");
        info = std::move(v.get_object());
      } catch (const std::exception& e) {
        log_warning("comparison: deal " + id + " compared without its record: " + e.what());
      }
      std::optional<json::value> parsed;
      std::string parsed_path = join_path(*dir, "parsed.json");
      try {
        if (file_exists(parsed_path)) parsed = read_json(parsed_path);
      } catch (const std::exception& e) {
        log_warning("comparison: deal " + id + " compared without its parsed documents: " + e.what());
      }
      // Only the presence of analysis.json is checked; it is never read.
      bool has_analysis = file_exists(join_path(*dir, "analysis.json"));
      json::object entry;
      // A failure built from the parsed documents gets one retry without them. An error on that
      // second try propagates.
      try {
        entry = build_comparison_entry(id, info, parsed, has_analysis);
      } catch (const std::exception& e) {
        log_warning("comparison: deal " + id + " compared without its parsed documents: " + e.what());
        entry = build_comparison_entry(id, info, std::nullopt, has_analysis);
      }
      entries.push_back(std::move(entry));
    }
  } catch (const AssessError& e) {
    throw HttpError(e.status, e.detail());
  }
  return Response::json_answer(build_comparison(std::move(entries)));
}

}  // namespace

void mount_comparison(Router& r, const AppState& app) {
  r.add("POST", "/api/compare",
        {.summary = "Compare two to four deals side by side",
         .tag = "comparison",
         .body = record_body(COMPARE_IN),
         .answer = json_answer("{deals, metrics}", comparison_schema()),
         .errors = {{400, "Not two to four deals"}, {404, "One of the deals does not exist"}}},
        [&app](Request& req) { return compare(app, req); });
}

}  // namespace tolvane
