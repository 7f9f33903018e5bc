// Deal records and document intake.
#include "http/multipart.hpp"
#include "http/validate.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"

#include <algorithm>
#include <system_error>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace tolvane {

// Declared outside the anonymous namespace, so it keeps external linkage.
std::string _guess_doc_type(std::string_view filename);

// Substring tests on the lower-cased name, where the first matching rule wins.
// "Rent_Roll_T12.xlsx" gives t12, because that rule comes first. "Lease_memo.pdf" gives om,
// because memo is tested before lease. Any name containing "om", such as "comps.xlsx", also gives
// om.
std::string _guess_doc_type(std::string_view filename) {
  std::string n(filename);
  // Plain ASCII lower-casing is enough: every rule tests ASCII letters.
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](const char* s) { return n.find(s) != std::string::npos; };
  if (has("t12") || has("trailing")) return "t12";
  if (has("rent") && has("roll")) return "rent_roll";
  if (has("om") || has("offering") || has("memo")) return "om";
  if (has("pro_forma") || has("proforma")) return "pro_forma";
  if (has("lease")) return "lease_abstracts";
  if (has("pcr") || has("inspection")) return "pcr";
  return "unknown";
}

namespace {

// This order is also the order in which create_deal copies the fields into a new record.
const std::vector<FieldDecl>& deal_in_fields() {
  static const std::vector<FieldDecl> f = {
      {"property_name", FieldType::String, false, false, ""},
      {"address", FieldType::String, false, false, ""},
      {"asking_price", FieldType::Real, false, true, nullptr},
      {"units", FieldType::Int, false, true, nullptr},
      {"notes", FieldType::String, false, false, ""},
      {"mode", FieldType::String, false, false, "multifamily"},
  };
  return f;
}

const std::vector<FieldDecl>& stage_in_fields() {
  static const std::vector<FieldDecl> f = {{"stage", FieldType::String, true}};
  return f;
}

// Both fields default to empty text. An empty doc_type means guess from the name; an empty
// page_range is stored as null.
const FormDecl UPLOAD_FORM{{{"doc_type", ""}, {"page_range", ""}}};

// Renders the stages as quoted, comma-separated text in brackets for the 400 message. A list
// holding a and b gives ['a', 'b'].
std::string stages_list_text() {
  std::string s = "[";
  for (size_t i = 0; i < VALID_STAGES.size(); ++i) {
    if (i) s += ", ";
    s += "'" + VALID_STAGES[i] + "'";
  }
  return s + "]";
}

Response create_deal(const AppState& app, Request& req) {
  json::object body = validate_body(req, deal_in_fields());
  std::string id, dir;
  // A fresh id that names an existing folder is drawn again; nothing is overwritten.
  for (int attempt = 0;; ++attempt) {
    id = new_id();
    dir = join_path(app.paths.sessions_dir, id);
    std::error_code ec;
    fs::create_directories(app.paths.sessions_dir, ec);
    if (::mkdir(dir.c_str(), 0755) == 0) break;
    if (errno != EEXIST || attempt > 100)
      throw std::system_error(errno, std::generic_category(), "cannot create deal folder " + dir);
  }
  NewFolder made(dir);
  std::string now = now_timestamp();
  json::object deal;
  deal["id"] = id;
  // Every declared field is copied, defaults included, so a new record always carries all six,
  // even when the body omitted them.
  for (const auto& f : deal_in_fields()) deal[f.name] = body[f.name];
  deal["created"] = now;
  deal["documents"] = json::array();
  deal["stage"] = "screening";
  deal["stage_history"] = json::array{json::object{{"stage", "screening"}, {"entered", now}}};
  deal["deal_assumptions"] = json::object();
  deal["quick_screen"] = nullptr;
  json::value v(std::move(deal));
  {
    auto lock = lock_folder(dir);
    write_json(join_path(dir, "deal_info.json"), v);
  }
  // Reached only after deal_info.json is written; an exception before this skips keep().
  made.keep();
  return Response::json_answer(v);
}

Response list_deals(const AppState& app) {
  json::array out;
  std::error_code ec;
  if (!dir_exists(app.paths.sessions_dir)) return Response::json_answer(out);
  std::vector<std::string> names;
  // Iteration errors go to ec instead of throwing. Sorting the names gives a stable folder-name
  // order.
  for (const auto& e : fs::directory_iterator(app.paths.sessions_dir, ec)) {
    if (!e.is_directory(ec)) continue;
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string info = join_path(join_path(app.paths.sessions_dir, n), "deal_info.json");
    // Folders without deal_info.json are skipped silently, with no warning.
    if (!file_exists(info)) continue;
    // One damaged record never takes the listing down: it is left out,
    // with a warning naming the deal.
    try {
      out.push_back(read_json(info));
    } catch (const std::exception& e) {
      log_warning("deal list: deal " + n + " left out: " + e.what());
    }
  }
  return Response::json_answer(out);
}

Response get_deal(const AppState& app, Request& req) {
  std::string dir = require_deal_info(app, req.param(0));
  // Answered exactly as stored.
  Response r;
  r.body = dump_answer(read_json(join_path(dir, "deal_info.json")));
  return r;
}

Response upload(const AppState& app, Request& req) {
  // Only the folder is required here, but deal_info.json is still read below.
  std::string dir = require_deal_dir(app, req.param(0));
  UploadForm form = read_upload_form(req, UPLOAD_FORM);
  std::string name = checked_stored_name(form.filename);
  std::string docs = join_path(dir, "docs");
  std::error_code ec;
  // Recorded before creating the folder, so the rollback only removes a docs folder this call
  // made.
  bool docs_made = !dir_exists(docs);
  fs::create_directories(docs, ec);
  std::string path = join_path(docs, name);
  std::string type = form.fields["doc_type"].empty() ? _guess_doc_type(name) : form.fields["doc_type"];
  const std::string& range = form.fields["page_range"];
  // Taken before the file write and held through the read-modify-write of deal_info.json, so two
  // uploads cannot drop each other's entry.
  auto lock = lock_folder(dir);
  try {
    write_file_atomic(path, form.data);
  } catch (const std::exception&) {
    // Nothing was stored (a full disk, say): the deal stays as it was,
    // without an empty docs folder either.
    if (docs_made) fs::remove(docs, ec);
    throw;
  }
  std::string info = join_path(dir, "deal_info.json");
  json::value deal = read_json(info);
  if (!deal.is_object()) throw std::runtime_error(info + " is not an object");
  auto& obj = deal.get_object();
  auto* docs_list = obj.if_contains("documents");
  // A missing or non-list documents member is replaced by an empty list before appending.
  if (!docs_list || !docs_list->is_array()) {
    obj["documents"] = json::array();
    docs_list = obj.if_contains("documents");
  }
  docs_list->get_array().push_back(json::object{{"filename", name},
                                                {"doc_type", type},
                                                {"page_range", range.empty() ? json::value(nullptr) : json::value(range)},
                                                {"path", path}});
  // An upload into a screening deal moves it to underwriting. Any other stage is left alone.
  if (auto* st = obj.if_contains("stage"); st && st->is_string() && st->get_string() == "screening")
    enter_stage(obj, "underwriting", now_timestamp());
  write_json(info, deal);
  // The reply echoes the filename as sent, while the stored entry uses the checked name.
  return Response::json_answer(json::object{{"ok", true}, {"filename", form.filename}, {"doc_type", type}});
}

Response set_stage(const AppState& app, Request& req) {
  json::object body = validate_body(req, stage_in_fields());
  std::string stage(body["stage"].get_string());
  // The stage is checked before the deal lookup, so a bad stage on an unknown deal gives 400, not
  // 404.
  if (!is_valid_stage(stage)) throw HttpError(400, "Invalid stage. Must be one of: " + stages_list_text());
  std::string dir = require_deal_info(app, req.param(0));
  // The stage change is applied inside update_json's read-modify-write of the record.
  update_json(dir, join_path(dir, "deal_info.json"), [&](json::value& deal) {
    if (!deal.is_object()) throw std::runtime_error("deal_info.json is not an object");
    enter_stage(deal.get_object(), stage, now_timestamp());
  });
  return Response::json_answer(json::object{{"ok", true}, {"stage", stage}});
}

}  // namespace

void mount_deals(Router& r, const AppState& app) {
  const char* tag = "deals";
  r.add("POST", "/api/deals",
        {.summary = "Create a deal",
         .tag = tag,
         .body = record_body(deal_in_fields()),
         .answer = json_answer("The new deal record, as written", deal_info_schema())},
        [&app](Request& req) { return create_deal(app, req); });
  r.add("GET", "/api/deals",
        {.summary = "List every deal, in folder-name order",
         .tag = tag,
         .answer = json_list_answer("Every deal record, as stored", deal_info_schema())},
        [&app](Request&) { return list_deals(app); });
  r.add("GET", "/api/deals/{deal_id}",
        {.summary = "Read one deal record",
         .tag = tag,
         .answer = json_answer("The deal record, as stored", deal_info_schema()),
         .errors = {{404, "No such deal"}}},
        [&app](Request& req) { return get_deal(app, req); });
  r.add("POST", "/api/deals/{deal_id}/upload",
        {.summary = "Store a document and register it with the deal",
         .tag = tag,
         .body = form_body(UPLOAD_FORM),
         .answer = json_answer("{ok, filename (as sent), doc_type (as registered)}", upload_answer_schema()),
         .errors = {{400, "A file name that cannot be stored (empty, \".\", \"..\", a control character, "
                          "over 200 bytes)"},
                    {404, "No such deal"}}},
        [&app](Request& req) { return upload(app, req); });
  r.add("PATCH", "/api/deals/{deal_id}/stage",
        {.summary = "Move a deal to a pipeline stage",
         .tag = tag,
         .body = record_body(stage_in_fields()),
         .answer = json_answer("{ok, stage}", stage_answer_schema()),
         .errors = {{400, "Not one of the pipeline stages"}, {404, "No such deal"}}},
        [&app](Request& req) { return set_stage(app, req); });
  mount_review(r, app);
  mount_analysis(r, app);
  mount_assumptions(r, app);
}

}  // namespace tolvane
