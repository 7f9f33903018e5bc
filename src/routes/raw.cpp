// Uploaded files as stored, and the raw content the extractor reads from them.
#include "ingest/raw_extract.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"
#include "text/text.hpp"

#include <filesystem>

namespace tolvane {

namespace {

const std::pair<const char*, const char*> RAW_MEDIA_TYPES[] = {
    {".pdf", "application/pdf"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xls", "application/vnd.ms-excel"},
    {".csv", "text/csv"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".txt", "text/plain"},
};
const char* const RAW_OTHER_MEDIA_TYPE = "application/octet-stream";

std::string raw_media_type(const std::string& path) {
  std::string ext = to_lower(file_suffix(path));
  for (const auto& [e, type] : RAW_MEDIA_TYPES)
    if (ext == e) return type;
  return RAW_OTHER_MEDIA_TYPE;
}

std::vector<std::string> raw_media_types() {
  std::vector<std::string> out;
  for (const auto& [e, type] : RAW_MEDIA_TYPES) out.emplace_back(type);
  out.emplace_back(RAW_OTHER_MEDIA_TYPE);
  return out;
}

// The canonical path of `filename` inside the deal's docs/ folder, symbolic
// links followed, or HttpError 400 when it leads anywhere else. A missing
// deal gives a docs/ path that does not exist, so the caller answers
// "File not found" for it.
fs::path resolve_doc(const AppState& app, const std::string& deal_id, const std::string& filename) {
  auto dir = deal_dir(app.paths, deal_id);
  if (!dir) throw HttpError(404, "File not found");
  // The OS would cut the name at a NUL byte and open some other path.
  if (filename.find('\0') != std::string::npos) throw HttpError(400, "Invalid filename");
  // A name the file system cannot even look up (too long, say) names no file.
  std::error_code rc;
  fs::path docs = fs::weakly_canonical(fs::absolute(fs::path(join_path(*dir, "docs"))), rc);
  if (rc) throw HttpError(404, "File not found");
  // An absolute name replaces the folder, and is then refused unless it leads back inside.
  fs::path file = fs::weakly_canonical(docs / fs::path(filename), rc);
  if (rc) throw HttpError(404, "File not found");
  std::string d = docs.string(), f = file.string();
  bool inside = f == d || (f.size() > d.size() && f.compare(0, d.size(), d) == 0 &&
                           (d.back() == '/' || f[d.size()] == '/'));
  if (!inside) throw HttpError(400, "Invalid filename");
  // Only a regular file inside docs/ is a document: the folder itself, a
  // subfolder or a device is no file to send or read.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw HttpError(404, "File not found");
  return file;
}

asio::awaitable<void> raw_file(const AppState& app, Request& req, Responder& res) {
  fs::path file = resolve_doc(app, req.param(0), req.param(1));
  std::string path = file.string();
  // Named, not a temporary: GCC 12 destroys a capturing lambda temporary
  // passed to a coroutine twice.
  auto read = [path] {
    // Gone since it was resolved: as if it had never been there.
    if (!fs::is_regular_file(path)) throw HttpError(404, "File not found");
    // Only PDF and plain text are shown in the browser; anything else
    // (an HTML or SVG file named .csv, say) is saved, never rendered here.
    std::string type = raw_media_type(path);
    bool inline_ok = type == "application/pdf" || type == "text/plain";
    return Response::file(path, type, inline_ok ? "" : fs::path(path).filename().string());
  };
  Response r = co_await offload(read);
  co_await res.respond(std::move(r));
}

asio::awaitable<void> raw_preview(const AppState& app, Request& req, Responder& res) {
  fs::path file = resolve_doc(app, req.param(0), req.param(1));
  std::string path = file.string();
  // Unsupported types and undecodable text are the client's file, answered 400;
  // any other reader failure propagates as an unexpected one.
  // The answer text is made on the work pool: a large workbook's rows go
  // straight from its XML into it.
  std::optional<std::string> raw;
  std::string refused;
  try {
    auto extract = [path] { return extract_raw_answer(path); };
    raw = co_await offload(extract);
  } catch (const UnsupportedFileType& e) {
    refused = e.text();
  } catch (const InvalidUtf8& e) {
    refused = e.text();
  }
  if (!raw) throw HttpError(400, refused);
  Response answer;
  answer.body = std::move(*raw);
  co_await res.respond(std::move(answer));
}

}  // namespace

void mount_raw(Router& r, const AppState& app) {
  const char* tag = "documents";
  r.add_async("GET", "/api/deals/{deal_id}/raw/{filename}",
              {.summary = "The stored document file itself",
               .tag = tag,
               .answer = file_answer("The file as uploaded, typed by its extension", raw_media_types()),
               .errors = {{400, "A name that leads out of the deal's documents"}, {404, "No such file"}}},
              [&app](Request& req, Responder& res) { return raw_file(app, req, res); });
  r.add_async("GET", "/api/deals/{deal_id}/raw-preview/{filename}",
              {.summary = "Raw content of a stored document",
               .tag = tag,
               .answer = json_answer("The file's raw content, keyed by file_type", raw_content_schema()),
               .errors = {{400, "A name that leads out of the deal's documents, or a file type that cannot be read"},
                          {404, "No such file"}}},
              [&app](Request& req, Responder& res) { return raw_preview(app, req, res); });
}

}  // namespace tolvane
