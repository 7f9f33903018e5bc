// Export listing, generation, downloads, the memo PDF, previews and review
// statuses. The request logic lives in exporters/registry; this file turns
// requests into its calls and its errors into answers. Generation and
// extraction run on the work pool so a large workbook stalls no other request.
#include "exporters/registry.hpp"
#include "http/validate.hpp"
#include "ingest/raw_extract.hpp"
#include "modes/assumptions.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"
#include "store/context.hpp"

#include <boost/asio/bind_executor.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tolvane {

namespace {

// The deal's effective assumptions, from the firm context as it is now.
json::object _load_assumptions(const AppState& app, const json::object& deal_info) {
  FirmContext ctx = load_context(app.paths);
  return deal_effective_assumptions(deal_info, ctx.assumption_overrides);
}

const std::vector<FieldDecl> GENERATE_IN = {{"types", FieldType::List, false, false, json::array(), FieldType::String}};
const std::vector<FieldDecl> STATUS_IN = {{"status", FieldType::String, true}};

// The media types an export download may carry, in catalogue order.
std::vector<std::string> export_media_types() {
  std::vector<std::string> out;
  for (const auto& [key, meta] : EXPORT_META) {
    std::string m = export_media_type(meta);
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  return out;
}

// The firm's default underwriting inputs.
json::object _firm_underwriting_inputs(const AppState& app) {
  return read_underwriting_inputs(join_path(app.paths.config_dir, UNDERWRITING_INPUTS_FILE));
}

fs::path templates_dir(const AppState& app) { return fs::path(join_path(app.paths.context_dir, "templates")); }

// Runs one registry call, turning its reported failures into HTTP errors.
template <class F>
auto answering(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ExportRequestError& e) {
    throw HttpError(e.status, e.text());
  }
}

// Two generations of one deal's exports at once would race on the model
// workbook's intermediate name; one at a time per deal keeps both whole.
// A lock of its own: the stage move and status writes inside take the deal
// folder's lock, which must stay free.
std::unique_lock<std::mutex> lock_generation(const std::string& dir) {
  return lock_folder(join_path(dir, "exports"));
}

asio::awaitable<void> list_exports_answer(const AppState& app, Request& req, Responder& res) {
  auto dir = deal_dir(app.paths, req.param(0));
  if (!dir) throw HttpError(404, "Deal not found");
  std::string folder = *dir;
  // Under the generation lock: a model workbook that is being written sits
  // for a moment under a name the lookup takes, then moves away.
  auto list = [folder] {
    return answering([&] {
      auto lock = lock_generation(folder);
      return list_exports(fs::path(folder));
    });
  };
  json::array answer = co_await offload(list);
  co_await res.respond(Response::json_answer(answer));
}

asio::awaitable<void> generate_exports_answer(const AppState& app, Request& req, Responder& res) {
  json::object body = validate_body(req, GENERATE_IN);
  std::vector<std::string> types;
  for (const auto& t : body["types"].as_array()) types.emplace_back(t.as_string());
  auto dir = deal_dir(app.paths, req.param(0));
  // A refused id is a deal without an analysis, checked before the types.
  if (!dir) throw HttpError(404, "No analysis found for deal");
  std::string folder = *dir;
  auto generate = [&app, folder, types] {
    return answering([&] {
      auto lock = lock_generation(folder);
      return generate_exports(fs::path(folder), templates_dir(app), types,
                              [&app](const json::object& deal) { return _load_assumptions(app, deal); },
                              [&app] { return _firm_underwriting_inputs(app); });
    });
  };
  json::object answer = co_await offload(generate);
  co_await res.respond(Response::json_answer(answer));
}

asio::awaitable<void> export_deal_answer(const AppState& app, Request& req, Responder& res) {
  std::string fmt = req.param(1);
  auto dir = deal_dir(app.paths, req.param(0));
  if (!dir) {
    if (!find_export_meta(fmt_to_type(fmt))) throw HttpError(400, "Unknown export format: " + fmt);
    throw HttpError(404, "No analysis found for deal");
  }
  std::string folder = *dir;
  auto produce = [&app, folder, fmt] {
    return answering([&] {
      ExportFile f;
      {
        auto lock = lock_generation(folder);
        f = export_deal(fs::path(folder), templates_dir(app), fmt,
                        [&app](const json::object& deal) { return _load_assumptions(app, deal); },
                              [&app] { return _firm_underwriting_inputs(app); });
      }
      return Response::file(f.path.string(), f.media_type, f.path.filename().string());
    });
  };
  Response r = co_await offload(produce);
  co_await res.respond(std::move(r));
}

asio::awaitable<void> export_pdf_answer(const AppState& app, Request& req, Responder& res) {
  std::string type_key = req.param(1);
  auto dir = deal_dir(app.paths, req.param(0));
  if (!dir) {
    const ExportMeta* meta = find_export_meta(type_key);
    if (!meta) throw HttpError(400, "Unknown export type: " + type_key);
    if (meta->format != "docx") throw HttpError(400, "PDF export only available for document types");
    throw HttpError(404, "No analysis found for deal");
  }
  std::string folder = *dir;
  auto produce = [folder, type_key] {
    return answering([&] {
      ExportFile f;
      {
        auto lock = lock_generation(folder);
        f = export_deal_pdf(fs::path(folder), type_key);
      }
      return Response::file(f.path.string(), f.media_type, f.path.filename().string());
    });
  };
  Response r = co_await offload(produce);
  co_await res.respond(std::move(r));
}

asio::awaitable<void> export_preview_answer(const AppState& app, Request& req, Responder& res) {
  std::string type_key = req.param(1);
  auto dir = deal_dir(app.paths, req.param(0));
  if (!dir) {
    if (!find_export_meta(type_key)) throw HttpError(400, "Unknown export type: " + type_key);
    throw HttpError(404, "Export file not found. Generate it first.");
  }
  std::string folder = *dir;
  auto extract = [folder, type_key] {
    auto lock = lock_generation(folder);
    fs::path file = answering([&] { return export_preview_file(fs::path(folder), type_key); });
    return extract_raw(file.string());
  };
  json::value raw = co_await offload(extract);
  co_await res.respond(Response::json_answer(raw));
}

Response update_status_answer(const AppState& app, Request& req) {
  json::object body = validate_body(req, STATUS_IN);
  std::string type_key = req.param(1);
  std::string status(body["status"].as_string());
  auto dir = deal_dir(app.paths, req.param(0));
  if (!dir) {
    // The request checks come first; an empty path is no folder, so the
    // call stops at its missing-deal answer without touching the disk.
    answering([&] { return update_export_status(fs::path(), type_key, status); });
    throw HttpError(404, "Deal not found");
  }
  return Response::json_answer(answering([&] { return update_export_status(fs::path(*dir), type_key, status); }));
}

}  // namespace

void mount_export(Router& r, const AppState& app) {
  const char* tag = "export";
  r.add_async("GET", "/api/deals/{deal_id}/exports",
              {.summary = "List the export types with their state",
               .tag = tag,
               .answer = json_answer("One entry per export type", export_list_schema()),
               .errors = {{404, "No such deal"}}},
              [&app](Request& req, Responder& res) { return list_exports_answer(app, req, res); });
  r.add_async("POST", "/api/deals/{deal_id}/generate-exports",
              {.summary = "Generate exports (when none is named, every type but the IC package)",
               .tag = tag,
               .body = record_body(GENERATE_IN),
               .answer = json_answer("{generated: [{type, filename, size}]}", generated_exports_schema()),
               .errors = {{400, "An unknown export type"}, {404, "No stored analysis"}}},
              [&app](Request& req, Responder& res) { return generate_exports_answer(app, req, res); });
  r.add_async("POST", "/api/deals/{deal_id}/export/{fmt}",
              {.summary = "Download one export, generating it if needed (fmt: a type key, excel or word)",
               .tag = tag,
               .answer = file_answer("The export file as an attachment", export_media_types()),
               .errors = {{400, "An unknown export format"}, {404, "No stored analysis"}}},
              [&app](Request& req, Responder& res) { return export_deal_answer(app, req, res); });
  r.add_async("POST", "/api/deals/{deal_id}/export/{type_key}/pdf",
              {.summary = "Download the memo as PDF",
               .tag = tag,
               .answer = file_answer("The memo PDF as an attachment", {"application/pdf"}),
               .errors = {{400, "An unknown type, or one that is no document"}, {404, "No stored analysis"}}},
              [&app](Request& req, Responder& res) { return export_pdf_answer(app, req, res); });
  r.add_async("GET", "/api/deals/{deal_id}/export-preview/{type_key}",
              {.summary = "Raw content of a generated export",
               .tag = tag,
               .answer = json_answer("The file's raw content, keyed by file_type", raw_content_schema()),
               .errors = {{400, "An unknown export type"}, {404, "The export was never generated"}}},
              [&app](Request& req, Responder& res) { return export_preview_answer(app, req, res); });
  r.add("PATCH", "/api/deals/{deal_id}/exports/{type_key}/status",
        {.summary = "Set an export's review status",
         .tag = tag,
         .body = record_body(STATUS_IN),
         .answer = json_answer("{type, review_status}", export_status_schema()),
         .errors = {{400, "An unknown export type or review status"}, {404, "No such deal"}}},
        [&app](Request& req) { return update_status_answer(app, req); });
}

}  // namespace tolvane
