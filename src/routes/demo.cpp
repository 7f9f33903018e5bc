// The demo deal: a ready-analysed sample copied into the workspace as a new deal.
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <cstring>

namespace tolvane {

namespace {

// A temporary name beside `dst`, so the final step is a rename or link in one folder.
fs::path temp_beside(const fs::path& dst) {
  return dst.parent_path() / ("." + dst.filename().string() + ".tmp-" + new_id());
}

// Copies content, permission bits and access/modification times of `src` to
// a fresh temporary file beside `dst` and returns its path.
fs::path copy_to_temp(const fs::path& src, const fs::path& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0)
    throw std::runtime_error("cannot read " + src.string() + ": " + std::strerror(errno));
  fs::path tmp = temp_beside(dst);
  try {
    fs::copy_file(src, tmp, fs::copy_options::overwrite_existing);
    fs::permissions(tmp, static_cast<fs::perms>(st.st_mode & 07777));
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, tmp.c_str(), times, 0) != 0)
      throw std::runtime_error("cannot set times of " + tmp.string() + ": " + std::strerror(errno));
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  return tmp;
}

// Copies one file over `dst`, replacing it in one step.
void copy_keep(const fs::path& src, const fs::path& dst) {
  fs::path tmp = copy_to_temp(src, dst);
  std::error_code ec;
  fs::rename(tmp, dst, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::system_error(ec, "cannot write " + dst.string());
  }
}

// Copies one file to `dst` only when nothing is there; a firm file that
// appears meanwhile is still never replaced (link fails on an existing name).
void copy_if_absent(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dst, ec))) return;
  fs::path tmp = copy_to_temp(src, dst);
  int rc = ::link(tmp.c_str(), dst.c_str());
  int err = errno;
  fs::remove(tmp, ec);
  if (rc != 0 && err != EEXIST)
    throw std::runtime_error("cannot write " + dst.string() + ": " + std::strerror(err));
}

// Merges the tree under `src` into `dst`, replacing files of the same name.
void copy_tree(const fs::path& src, const fs::path& dst) {
  fs::create_directories(dst);
  for (const auto& e : fs::directory_iterator(src)) {
    fs::path target = dst / e.path().filename();
    if (e.is_directory()) copy_tree(e.path(), target);
    else if (e.is_regular_file()) copy_keep(e.path(), target);
  }
}

std::string make_demo_folder(const AppState& app, std::string& id) {
  fs::create_directories(app.paths.sessions_dir);
  // A fresh id that names an existing folder is drawn again; nothing is overwritten.
  for (int attempt = 0;; ++attempt) {
    id = "demo-" + new_id();
    std::string dir = join_path(app.paths.sessions_dir, id);
    if (::mkdir(dir.c_str(), 0755) == 0) return dir;
    if (errno != EEXIST || attempt > 100)
      throw std::system_error(errno, std::generic_category(), "cannot create deal folder " + dir);
  }
}

void rewrite_document_paths(json::object& deal, const std::string& docs_dir) {
  auto* docs = deal.if_contains("documents");
  if (!docs || docs->is_null()) return;
  if (!docs->is_array()) throw std::runtime_error("demo documents is not a list");
  for (auto& d : docs->get_array()) {
    if (!d.is_object()) throw std::runtime_error("demo document entry is not an object");
    auto& entry = d.get_object();
    const auto* name = entry.if_contains("filename");
    if (name && !name->is_string()) throw std::runtime_error("demo document filename is not text");
    entry["path"] = name ? join_path(docs_dir, std::string(name->get_string())) : docs_dir;
  }
}

Response create_demo_deal(const AppState& app) {
  fs::path demo = fs::path(join_path(app.program_dir, "demo"));
  if (!dir_exists(demo)) return Response::json_answer(json::object{{"error", "Demo data not found"}}, 404);

  std::string id;
  std::string dir = make_demo_folder(app, id);
  NewFolder made(dir);
  try {
    std::string docs_dir = join_path(dir, "docs");
    auto lock = lock_folder(dir);
    if (dir_exists(demo / "docs")) copy_tree(demo / "docs", docs_dir);

    json::value record = read_json(demo / "deal_info.json");
    if (!record.is_object()) throw std::runtime_error("demo deal_info.json is not an object");
    json::object& deal = record.get_object();
    deal["id"] = id;
    deal["is_demo"] = true;
    rewrite_document_paths(deal, docs_dir);
    write_json(join_path(dir, "deal_info.json"), record);

    for (const char* name : {"analysis.json", "parsed.json"})
      if (file_exists(demo / name)) copy_keep(demo / name, fs::path(dir) / name);
  } catch (const std::exception& e) {
    // Out of space, the half-made deal goes; after any other failure what
    // was written stays, as with every handler.
    if (!is_disk_full(e)) made.keep();
    throw;
  }
  made.keep();

  if (dir_exists(demo / "config")) {
    auto config_lock = lock_folder(app.paths.config_dir);
    fs::create_directories(app.paths.config_dir);
    for (const char* name : {"assumptions.json", "scorecard_weights.json"})
      if (file_exists(demo / "config" / name))
        copy_if_absent(demo / "config" / name, fs::path(app.paths.config_dir) / name);
  }
  if (dir_exists(demo / "context")) {
    fs::path from = demo / "context";
    for (const auto& e : fs::recursive_directory_iterator(from)) {
      if (!e.is_regular_file()) continue;
      fs::path target = fs::path(app.paths.context_dir) / e.path().lexically_relative(from);
      fs::create_directories(target.parent_path());
      copy_if_absent(e.path(), target);
    }
  }
  return Response::json_answer(json::object{{"dealId", id}, {"success", true}});
}

}  // namespace

void mount_demo(Router& r, const AppState& app) {
  r.add("POST", "/api/demo/create",
        {.summary = "Copy the demo deal into the workspace",
         .tag = "demo",
         .answer = json_answer("{dealId, success}", demo_answer_schema()),
         .errors = {{404, "No demo data beside the program",
                     NamedSchema{"DemoError",
                                 json::object{{"type", "object"},
                                              {"properties", json::object{{"error", json::object{{"type", "string"}}}}},
                                              {"required", json::array{"error"}}},
                                 {}}}}},
        [&app](Request&) { return create_demo_deal(app); });
}

}  // namespace tolvane
