/*
 * Catalogues the export types and runs the export endpoints: listing, generating, downloading,
 * PDF, preview and review-status updates. A request first checks its type keys against
 * EXPORT_META. gather_inputs then reads the deal folder's JSON into one arena-backed
 * GenerationInputs, and get_generator's closures hand those inputs to the generate_* functions,
 * which write into the deal's exports folder. A deal that was "reviewed" is afterwards moved to
 * "exported". Stored exports are found again by filename substrings, and review statuses are kept
 * in export_status.json, which is rewritten under the deal's lock.
 */
#include "exporters/registry.hpp"
#include "store/store.hpp"
#include "text/text.hpp"
#include "underwrite/underwrite.hpp"

#include <sys/stat.h>

#include <ctime>

namespace tolvane {

// Each entry maps a type key to title, format, description, a filename pattern and an optional
// alternative pattern. Both patterns are case-sensitive substrings: a file named "deal_memo.docx"
// counts as the ic-memo through "_memo", and "deal_analysis.xlsx" counts as the model.
const std::vector<std::pair<std::string, ExportMeta>> EXPORT_META = {
    {"ic-memo",
     {"IC Memo", "docx", "Full investment committee memo with all analysis sections", "IC_Memo", "_memo"}},
    {"model",
     {"Underwriting Model", "xlsx", "Multi-tab Excel underwriting model with assumptions and projections",
      "Underwriting_Model", "_analysis"}},
    {"rent-roll-summary",
     {"Rent Roll Summary", "xlsx", "Unit mix, loss to lease, and lease expiration analysis", "Rent_Roll_Summary", ""}},
    {"exec-summary",
     {"Executive Summary", "docx", "1-2 page executive summary for senior partners", "Executive_Summary", ""}},
    {"dd-checklist",
     {"DD Checklist", "xlsx", "Due diligence checklist with red flags and broker questions", "DD_Checklist", ""}},
    {"ic-package",
     {"IC Package", "docx", "Investment committee package: computed underwriting with the formatted analysis",
      "IC_Package", ""}},
};

// The set generated when a request names none: the IC package is asked for
// by name only.
const std::vector<std::string> EXPORT_TYPES = {"ic-memo", "model", "rent-roll-summary", "exec-summary",
                                               "dd-checklist"};

// Only these two words are translated; fmt_to_type passes any other word through, so a type key
// such as "exec-summary" also works as a download format.
const std::vector<std::pair<std::string, std::string>> FMT_TO_TYPE = {{"excel", "model"}, {"word", "ic-memo"}};

// The invalid-status message in update_export_status joins these in this order, so the order is
// part of the error text.
const std::vector<std::string> VALID_REVIEW_STATUSES = {"analyst_reviewed", "draft", "ready_for_ic"};

// The returned pointer points into the global catalogue vector, so it stays valid for as long as
// that vector lives; nullptr means the key is unknown.
const ExportMeta* find_export_meta(std::string_view type_key) {
  for (const auto& [key, meta] : EXPORT_META)
    if (key == type_key) return &meta;
  return nullptr;
}

// An unmatched word comes back unchanged, e.g. "pdf" stays "pdf", and is then rejected by the
// catalogue lookup in export_deal.
std::string fmt_to_type(std::string_view fmt) {
  for (const auto& [word, type] : FMT_TO_TYPE)
    if (word == fmt) return type;
  return std::string(fmt);
}

bool is_valid_review_status(std::string_view status) {
  for (const auto& s : VALID_REVIEW_STATUSES)
    if (s == status) return true;
  return false;
}

// Only "xlsx" selects the spreadsheet type; every other format gets the Word document type.
std::string export_media_type(const ExportMeta& meta) {
  return meta.format == "xlsx" ? "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
                               : "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
}

// The extension is lower-cased before comparing, so "Memo.DOCX" matches ".docx"; `ext` must be
// given lower-case with its dot. The error_code only guards the directory test, and the iterator
// uses the throwing overload.
std::optional<fs::path> _find_template(const fs::path& templates_dir, std::string_view ext) {
  std::error_code ec;
  if (!fs::is_directory(templates_dir, ec)) return std::nullopt;
  for (const auto& entry : fs::directory_iterator(templates_dir))  // listing order, unsorted
    if (to_lower(entry.path().extension().string()) == ext) return entry.path();
  return std::nullopt;
}

// With several matching files, the one returned depends on the unsorted listing order;
// subdirectory names are matched too.
std::optional<fs::path> _find_export_file(const fs::path& exports_dir, std::string_view type_key) {
  const ExportMeta* meta = find_export_meta(type_key);
  std::error_code ec;
  if (!meta || !fs::is_directory(exports_dir, ec)) return std::nullopt;
  for (const auto& entry : fs::directory_iterator(exports_dir)) {
    std::string name = entry.path().filename().string();
    if (name.find(meta->pattern) != std::string::npos) return entry.path();
    if (!meta->alt_pattern.empty() && name.find(meta->alt_pattern) != std::string::npos) return entry.path();
  }
  return std::nullopt;
}

// A missing file yields {}, which makes every type read as "draft" in list_exports.
json::object _load_export_status(const fs::path& deal_folder) {
  fs::path p = deal_folder / "export_status.json";
  if (!file_exists(p)) return {};
  json::value v = read_json(p);
  if (!v.is_object()) throw std::runtime_error("export_status.json is not an object");
  return v.get_object();
}

void _save_export_status(const fs::path& deal_folder, const json::object& status) {
  write_json(deal_folder / "export_status.json", status);
}

// Formats the modification time in UTC from st_mtim, truncating nanoseconds to microseconds:
// tv_nsec 123456789 gives ".123456". A time on an exact second gets no fraction at all.
std::string file_mtime_iso(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  std::tm tm{};
  gmtime_r(&st.st_mtim.tv_sec, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long micros = st.st_mtim.tv_nsec / 1000;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", micros);
    out += buf;
  }
  return out + "+00:00";
}

namespace {

// The engine's result for the deal as the export request read it: the same
// figures GET .../underwriting answers (its date checks as of the T12's
// last month, else today).
json::object underwriting_of(const GenerationInputs& in) {
  // These static empties give UnderwriteIn something to refer to when parsed.json or the
  // assumptions are absent.
  static const json::array no_documents;
  static const json::object no_assumptions;
  // Whole days since the epoch in UTC: seconds divided by 86400, dropping the remainder.
  uw::Date today = uw::date_of_days(static_cast<long>(std::time(nullptr) / 86400));
  return uw::underwrite(uw::UnderwriteIn{in.deal_info, in.parsed_data ? *in.parsed_data : no_documents,
                                         in.assumptions ? *in.assumptions : no_assumptions,
                                         in.deal_underwriting_inputs, in.firm_underwriting_inputs, &in.analysis,
                                         std::nullopt, today});
}

}  // namespace

// Closures are built on each call and capture nothing. Only ic-memo, model and ic-package look up
// a template. An unknown key throws std::invalid_argument rather than ExportRequestError, so the
// request functions check keys against the catalogue before calling this.
Generator get_generator(std::string_view type_key) {
  const std::string key(type_key);
  if (key == "ic-memo")
    return [](const GenerationInputs& in, const fs::path& out, const fs::path& templates) {
      return generate_ic_memo(in.analysis, out, _find_template(templates, ".docx"));
    };
  if (key == "model")
    return [](const GenerationInputs& in, const fs::path& out, const fs::path& templates) {
      // The underwriting result is computed before generation and passed by address, so it must
      // stay alive through generate_model.
      json::object underwriting = underwriting_of(in);
      return generate_model(in.analysis, out, _find_template(templates, ".xlsx"),
                            in.parsed_data ? &*in.parsed_data : nullptr,
                            in.assumptions ? &*in.assumptions : nullptr, &underwriting);
    };
  if (key == "rent-roll-summary")
    return [](const GenerationInputs& in, const fs::path& out, const fs::path&) {
      return generate_rent_roll_summary(in.analysis, out, in.parsed_data ? &*in.parsed_data : nullptr);
    };
  if (key == "exec-summary")
    return [](const GenerationInputs& in, const fs::path& out, const fs::path&) {
      return generate_exec_summary(in.analysis, out);
    };
  if (key == "dd-checklist")
    return [](const GenerationInputs& in, const fs::path& out, const fs::path&) {
      return generate_dd_checklist(in.analysis, out);
    };
  if (key == "ic-package")
    return [](const GenerationInputs& in, const fs::path& out, const fs::path& templates) {
      // Stamps the package with today's UTC date as YYYY-MM-DD; the 16-byte buffer holds those 10
      // characters plus the terminator.
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      gmtime_r(&now, &tm);
      char date[16];
      std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
      return generate_ic_package(in.analysis, out, _find_template(templates, ".docx"), underwriting_of(in), date);
    };
  throw std::invalid_argument("Unknown export type: " + key);
}

namespace {

// Given the request's arena as `sp`, the object's nodes are allocated there; with no `sp`, the
// JSON library's default storage is used.
json::object read_object(const fs::path& p, json::storage_ptr sp = {}) {
  json::value v = read_json(p, std::move(sp));
  if (!v.is_object()) throw std::runtime_error(p.filename().string() + " is not a JSON object");
  return std::move(v.get_object());
}

}  // namespace

// The storage_ptr built from the raw arena pointer does not own it; the GenerationInputs that is
// returned does. `arena` is its first member, so it is destroyed last, after the values allocated
// in it, and moving the struct moves the pointer without moving the arena.
GenerationInputs gather_inputs(const fs::path& deal_folder, const AssumptionLoader& load_assumptions,
                               const FirmInputsLoader& firm_inputs) {
  fs::path analysis_path = deal_folder / "analysis.json";
  if (!file_exists(analysis_path)) throw ExportRequestError(404, "No analysis found for deal");
  GenerationInputs in;
  json::storage_ptr arena(in.arena.get());
  in.analysis = read_object(analysis_path, arena);
  if (fs::path p = deal_folder / "parsed.json"; file_exists(p)) {
    json::value v = read_json(p, arena);
    // A non-array parsed.json raises std::runtime_error, not an ExportRequestError with an HTTP
    // status.
    if (!v.is_array()) throw std::runtime_error("parsed.json is not a list");
    in.parsed_data.emplace(std::move(v.get_array()));
  }
  if (fs::path p = deal_folder / "deal_info.json"; file_exists(p)) in.deal_info = read_object(p, arena);
  // Assumptions are computed at most once per request and only when deal_info.json gave a
  // non-empty object and a loader was supplied.
  if (!in.deal_info.empty() && load_assumptions) in.assumptions = load_assumptions(in.deal_info);
  // The deal's underwriting inputs are read on every request, with no existence check here.
  in.deal_underwriting_inputs = read_underwriting_inputs(deal_folder / UNDERWRITING_INPUTS_FILE);
  if (firm_inputs) in.firm_underwriting_inputs = firm_inputs();
  return in;
}

// The "reviewed" test uses the snapshot taken at the start of the request, while enter_stage is
// applied to deal_info.json as re-read inside update_json.
void apply_stage_move(const fs::path& deal_folder, const json::object& deal_info) {
  const json::value* stage = find_key(deal_info, "stage");
  if (!stage || !stage->is_string() || stage->get_string() != "reviewed") return;
  update_json(deal_folder.string(), deal_folder / "deal_info.json", [](json::value& v) {
    if (v.is_object()) enter_stage(v.get_object(), "exported", now_timestamp());
  });
}

// Emits one entry per catalogue type, in catalogue order, whether or not a file exists. For
// example, a missing model file gives status "not_generated", review_status "draft" (unless one is
// stored) and null generated_at and filename.
json::array list_exports(const fs::path& deal_folder) {
  std::error_code ec;
  if (!fs::is_directory(deal_folder, ec)) throw ExportRequestError(404, "Deal not found");
  json::object statuses = _load_export_status(deal_folder);
  fs::path exports_dir = deal_folder / "exports";
  json::array out;
  for (const auto& [key, meta] : EXPORT_META) {
    std::optional<fs::path> file = _find_export_file(exports_dir, key);
    json::object e;
    e["type"] = key;
    e["title"] = meta.title;
    e["format"] = meta.format;
    e["description"] = meta.description;
    e["status"] = file ? "generated" : "not_generated";
    const json::value* rs = find_key(statuses, key);
    e["review_status"] = rs ? *rs : json::value("draft");
    e["generated_at"] = file ? json::value(file_mtime_iso(*file)) : json::value(nullptr);
    e["filename"] = file ? json::value(file->filename().string()) : json::value(nullptr);
    out.push_back(std::move(e));
  }
  return out;
}

json::object generate_exports(const fs::path& deal_folder, const fs::path& templates_dir,
                              const std::vector<std::string>& types, const AssumptionLoader& load_assumptions,
                              const FirmInputsLoader& firm_inputs) {
  // Every type key is checked before gather_inputs, so a request naming one unknown type gets a
  // 400 and writes no file.
  if (!file_exists(deal_folder / "analysis.json")) throw ExportRequestError(404, "No analysis found for deal");
  // A key named twice is generated twice. If a generator throws, files already written stay on
  // disk and the stage move is skipped.
  const std::vector<std::string>& chosen = types.empty() ? EXPORT_TYPES : types;
  for (const auto& t : chosen)
    if (!find_export_meta(t)) throw ExportRequestError(400, "Unknown export type: " + t);
  GenerationInputs in = gather_inputs(deal_folder, load_assumptions, firm_inputs);
  fs::path exports_dir = deal_folder / "exports";
  json::array generated;
  for (const auto& t : chosen) {
    fs::path written = get_generator(t)(in, exports_dir, templates_dir);
    json::object e;
    e["type"] = t;
    e["filename"] = written.filename().string();
    e["size"] = static_cast<std::int64_t>(fs::file_size(written));
    generated.push_back(std::move(e));
  }
  // The stage moves only after every requested export was written.
  apply_stage_move(deal_folder, in.deal_info);
  json::object answer;
  answer["generated"] = std::move(generated);
  return answer;
}

// A stored file is served as it is; generation runs only when no file matches the type's patterns.
// For example, "excel" maps to "model", which is served with the spreadsheet media type.
ExportFile export_deal(const fs::path& deal_folder, const fs::path& templates_dir, std::string_view fmt,
                       const AssumptionLoader& load_assumptions, const FirmInputsLoader& firm_inputs) {
  std::string type = fmt_to_type(fmt);
  const ExportMeta* meta = find_export_meta(type);
  if (!meta) throw ExportRequestError(400, "Unknown export format: " + std::string(fmt));
  std::optional<fs::path> file = _find_export_file(deal_folder / "exports", type);
  if (!file) {
    GenerationInputs in = gather_inputs(deal_folder, load_assumptions, firm_inputs);  // 404 without analysis
    file = get_generator(type)(in, deal_folder / "exports", templates_dir);
    apply_stage_move(deal_folder, in.deal_info);
  }
  return {*file, export_media_type(*meta)};
}

// The type key only decides whether the request is allowed (docx types only); the PDF itself is
// made from analysis.json alone.
ExportFile export_deal_pdf(const fs::path& deal_folder, std::string_view type_key) {
  const ExportMeta* meta = find_export_meta(type_key);
  if (!meta) throw ExportRequestError(400, "Unknown export type: " + std::string(type_key));
  if (meta->format != "docx") throw ExportRequestError(400, "PDF export only available for document types");
  fs::path analysis_path = deal_folder / "analysis.json";
  if (!file_exists(analysis_path)) throw ExportRequestError(404, "No analysis found for deal");
  return {export_pdf(read_object(analysis_path), deal_folder / "exports"), "application/pdf"};
}

// Never generates anything: with no stored file matching the type's patterns it answers 404.
fs::path export_preview_file(const fs::path& deal_folder, std::string_view type_key) {
  if (!find_export_meta(type_key)) throw ExportRequestError(400, "Unknown export type: " + std::string(type_key));
  std::optional<fs::path> file = _find_export_file(deal_folder / "exports", type_key);
  if (!file) throw ExportRequestError(404, "Export file not found. Generate it first.");
  return *file;
}

json::object update_export_status(const fs::path& deal_folder, std::string_view type_key,
                                  std::string_view status) {
  // Checks run in this order: type, then status, then deal folder, so an invalid type is reported
  // even for a missing deal.
  if (!find_export_meta(type_key)) throw ExportRequestError(400, "Unknown export type: " + std::string(type_key));
  if (!is_valid_review_status(status)) {
    std::string list;
    for (std::size_t i = 0; i < VALID_REVIEW_STATUSES.size(); ++i)
      list += (i ? ", " : "") + VALID_REVIEW_STATUSES[i];
    throw ExportRequestError(400, "Invalid status. Must be one of: " + list);
  }
  std::error_code ec;
  if (!fs::is_directory(deal_folder, ec)) throw ExportRequestError(404, "Deal not found");
  {
    // Read and write under the deal's lock so overlapping updates keep
    // each other's entries.
    auto lock = lock_folder(deal_folder.string());
    json::object current = _load_export_status(deal_folder);
    // Replaces any earlier status for this type and keeps the entries of the other types read
    // under the same lock.
    current[type_key] = status;
    _save_export_status(deal_folder, current);
  }
  // The answer echoes the validated inputs rather than re-reading the file.
  json::object answer;
  answer["type"] = type_key;
  answer["review_status"] = status;
  return answer;
}

}  // namespace tolvane
