#pragma once
// The route groups. Each group is one source file that adds its endpoints
// to the router; all of them work from the shared, read-only AppState.
#include "http/router.hpp"
#include "store/store.hpp"

#include <optional>
#include <string>

namespace tolvane {

struct AppState {
  AppPaths paths;
  std::string program_dir;  // folder of the executable: demo data lives here
};

void mount_comparison(Router& r, const AppState& app);
void mount_config(Router& r, const AppState& app);
void mount_deals(Router& r, const AppState& app);
void mount_demo(Router& r, const AppState& app);
void mount_documents(Router& r, const AppState& app);
void mount_export(Router& r, const AppState& app);
void mount_pipeline(Router& r, const AppState& app);
void mount_quickscreen(Router& r, const AppState& app);
void mount_scorecard(Router& r, const AppState& app);
void mount_underwriting(Router& r, const AppState& app);  // deal underwriting, firm underwriting inputs

// GET /api/openapi.json: the description of every route added before it,
// built once, here. Mount it after every other route.
void mount_openapi(Router& r, const std::string& title);

// Parts of the deals and documents groups kept in files of their own.
void mount_review(Router& r, const AppState& app);       // edits, rewrite, follow-up, review finish, lesson
void mount_analysis(Router& r, const AppState& app);     // analysis run and stored analysis
void mount_assumptions(Router& r, const AppState& app);  // deal assumptions
void mount_parse(Router& r, const AppState& app);        // parse stream, parse one, parse configuration
void mount_raw(Router& r, const AppState& app);          // raw file and raw preview
void mount_doc_chat(Router& r, const AppState& app);    // documents listing and document chat
void mount_import(Router& r, const AppState& app);      // rent rolls and T12s read without the model

// The deal folder for an id from a request, or HttpError 404 "Deal not found"
// when the id is not a plain name or the test file/folder is missing.
std::string require_deal_dir(const AppState& app, const std::string& deal_id);    // folder exists
std::string require_deal_info(const AppState& app, const std::string& deal_id);   // deal_info.json exists

// A yes/no query parameter: absent is false; the words a boolean field
// takes (bool_from_text); anything else answers 422 bool_parsing.
bool bool_query(const Request& req, std::string_view name);
// The analysis and rewrite runs' opt-in to the engine's figures.
inline const QueryParam GROUNDED_QUERY{
    "grounded",
    "true: the prompt carries the engine's computed figures, and the documents without their raw content "
    "(a rent roll of more than 150 units as its unit mix)",
    false};

// A deal record's `documents` (an empty list when it has none); throws
// std::runtime_error when the record or its list has the wrong shape.
const json::array& deal_documents(const json::value& deal);
// A document entry's page range: absent for null; throws when it is not text.
std::optional<std::string> entry_page_range(const json::object& entry);

// parsed.json of a deal folder as a list (empty when there is no file);
// throws std::runtime_error when it holds anything else.
json::array read_parsed_records(const std::string& dir);
// Puts `record` at the end of `records` in place of every record of its
// file name.
void put_parsed_record(json::array& records, json::object record);

// The engine's result for the deal in `dir`, as GET .../underwriting answers
// it without as_of.
json::object deal_underwriting(const AppState& app, const std::string& dir);
// The same over the deal record and parsed documents already read, without
// the figure check of the stored analysis.
json::object deal_underwriting(const AppState& app, const std::string& dir, const json::object& deal,
                               const json::array& parsed);

}  // namespace tolvane
