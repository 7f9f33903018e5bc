#pragma once
// The export catalogue, the generator registry, the template and export
// file lookups, the review statuses, and the request logic behind the
// export endpoints. The endpoint handlers (routes/export) parse the request,
// call these functions and turn ExportRequestError into an HTTP error body:
//
//   GET    /api/deals/{deal_id}/exports                 -> list_exports
//   POST   /api/deals/{deal_id}/generate-exports        -> generate_exports
//   POST   /api/deals/{deal_id}/export/{fmt}            -> export_deal
//   POST   /api/deals/{deal_id}/export/{type_key}/pdf   -> export_deal_pdf
//   GET    /api/deals/{deal_id}/export-preview/{type}   -> export_preview_file
//                                                          (then extract_raw)
//   PATCH  /api/deals/{deal_id}/exports/{type}/status   -> update_export_status
//
// `deal_folder` is the resolved sessions/<deal_id> folder; an id that fails
// the id check must be answered by the handler as the functions answer a
// missing deal (pass a path that does not exist, or answer directly).
#include "exporters/exporter.hpp"
#include "json/error_text.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {

struct ExportMeta {
  std::string title;
  std::string format;  // "docx" or "xlsx"
  std::string description;
  std::string pattern;
  std::string alt_pattern;  // empty when the type has none
};

// Catalogue order is the order of every listing.
extern const std::vector<std::pair<std::string, ExportMeta>> EXPORT_META;
extern const std::vector<std::string> EXPORT_TYPES;
// Download format words: "excel" -> "model", "word" -> "ic-memo".
extern const std::vector<std::pair<std::string, std::string>> FMT_TO_TYPE;
// Sorted alphabetically: analyst_reviewed, draft, ready_for_ic.
extern const std::vector<std::string> VALID_REVIEW_STATUSES;

const ExportMeta* find_export_meta(std::string_view type_key);
std::string fmt_to_type(std::string_view fmt);
bool is_valid_review_status(std::string_view status);
// The media type of an export answer, following the catalogue format.
std::string export_media_type(const ExportMeta& meta);

// A reported failure: HTTP status and the `detail` message.
struct ExportRequestError : TextError {
  int status;
  ExportRequestError(int s, const std::string& detail) : TextError(detail), status(s) {}
};

// What the generators get besides the analysis and the output folder.
struct GenerationInputs {
  // The records read for one request live in one arena and go at once with
  // it, instead of node by node (a large rent roll is tens of thousands).
  std::unique_ptr<json::monotonic_resource> arena = std::make_unique<json::monotonic_resource>();
  json::object analysis{json::storage_ptr(arena.get())};
  std::optional<json::array> parsed_data;   // parsed.json when present
  json::object deal_info{json::storage_ptr(arena.get())};  // deal_info.json, or {} when absent
  std::optional<json::object> assumptions;  // effective assumptions when deal_info is non-empty
  // The underwriting inputs, the deal's own (its underwriting.json) and the
  // firm's defaults: the model workbook's live sheets come from the
  // underwriting engine's result for them.
  json::object deal_underwriting_inputs;
  json::object firm_underwriting_inputs;
};

using Generator = std::function<fs::path(const GenerationInputs&, const fs::path& output_dir,
                                         const fs::path& templates_dir)>;

// Throws std::invalid_argument("Unknown export type: {type_key}").
Generator get_generator(std::string_view type_key);

// The first entry (file-system listing order) of `templates_dir` whose
// lower-cased extension equals `ext` (".xlsx", ".docx").
std::optional<fs::path> _find_template(const fs::path& templates_dir, std::string_view ext);
// The first entry of `exports_dir` whose name contains the type's pattern
// or alternative pattern; nullopt for an unknown type or a missing folder.
std::optional<fs::path> _find_export_file(const fs::path& exports_dir, std::string_view type_key);
// export_status.json of the deal folder; {} when absent. Throws on a
// malformed file.
json::object _load_export_status(const fs::path& deal_folder);
void _save_export_status(const fs::path& deal_folder, const json::object& status);

// A file's modification time as 2025-03-01T14:05:09.123456+00:00.
std::string file_mtime_iso(const fs::path& p);

// Computes the effective assumptions of a deal record (load the firm
// context, look up the mode, get_effective); supplied by the caller.
using AssumptionLoader = std::function<json::object(const json::object& deal_info)>;
// The firm's default underwriting inputs ({name: value}); supplied by the
// caller, none when absent.
using FirmInputsLoader = std::function<json::object()>;

// Reads analysis.json (404 "No analysis found for deal" when absent),
// parsed.json and deal_info.json, and computes the assumptions once when
// the deal record is non-empty.
GenerationInputs gather_inputs(const fs::path& deal_folder, const AssumptionLoader& load_assumptions,
                               const FirmInputsLoader& firm_inputs = {});

// Moves a deal that was "reviewed" in `deal_info` (as read at the start)
// to "exported", re-reading deal_info.json under the deal's lock.
void apply_stage_move(const fs::path& deal_folder, const json::object& deal_info);

// GET .../exports. 404 "Deal not found" when the folder is missing.
json::array list_exports(const fs::path& deal_folder);

// POST .../generate-exports. `types` empty means every type. Errors:
// 404 "No analysis found for deal"; 400 "Unknown export type: {t}".
// Returns {"generated": [{type, filename, size}, ...]}.
json::object generate_exports(const fs::path& deal_folder, const fs::path& templates_dir,
                              const std::vector<std::string>& types, const AssumptionLoader& load_assumptions,
                              const FirmInputsLoader& firm_inputs = {});

struct ExportFile {
  fs::path path;
  std::string media_type;
};

// POST .../export/{fmt}. Errors: 400 "Unknown export format: {fmt}";
// 404 "No analysis found for deal" when nothing is stored and nothing can
// be generated.
ExportFile export_deal(const fs::path& deal_folder, const fs::path& templates_dir, std::string_view fmt,
                       const AssumptionLoader& load_assumptions, const FirmInputsLoader& firm_inputs = {});

// POST .../export/{type_key}/pdf. Errors: 400 "Unknown export type: {t}";
// 400 "PDF export only available for document types"; 404 "No analysis
// found for deal". Media type "application/pdf".
ExportFile export_deal_pdf(const fs::path& deal_folder, std::string_view type_key);

// GET .../export-preview/{type_key}: the file to hand to extract_raw.
// Errors: 400 "Unknown export type: {t}"; 404 "Export file not found.
// Generate it first.".
fs::path export_preview_file(const fs::path& deal_folder, std::string_view type_key);

// PATCH .../exports/{type_key}/status. Errors, in this order: 400 "Unknown
// export type: {t}"; 400 "Invalid status. Must be one of: analyst_reviewed,
// draft, ready_for_ic"; 404 "Deal not found". Returns {type, review_status}.
json::object update_export_status(const fs::path& deal_folder, std::string_view type_key,
                                  std::string_view status);

}  // namespace tolvane
