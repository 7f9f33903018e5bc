// Quick screen: a lone offering memorandum turned into a kill card, then
// promoted into a deal or discarded.
#include "http/multipart.hpp"
#include "ingest/raw_extract.hpp"
#include "model/claude_client.hpp"
#include "prompts/conversation.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"
#include "text/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <cstring>

namespace tolvane {

json::value _clean_screening_answer(std::string_view answer);

// Strips a Markdown fence around the answer and decodes it. Everything from
// the last fence on goes, so commentary after the JSON never breaks the
// decode; an answer that still is not JSON becomes the fallback card.
json::value _clean_screening_answer(std::string_view answer) {
  std::string text = trim(answer);
  if (text.rfind("```", 0) == 0) {
    size_t nl = text.find('\n');
    text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    size_t fence = text.rfind("```");
    if (fence != std::string::npos) text.resize(fence);
    text = trim(text);
  }
  try {
    return parse_json(text);
  } catch (const std::runtime_error&) {
    return json::object{{"error", "Failed to parse screening response"}, {"raw", text}};
  }
}

namespace {

constexpr long long SCREEN_MAX_TOKENS = 2048;

const FormDecl SCREEN_FORM{};

std::string quickscreens_dir(const AppState& app) { return join_path(app.paths.sessions_dir, "quickscreens"); }

// The screen's folder, or 404 for an id that is not one plain folder name.
std::string screen_dir(const AppState& app, const std::string& qs_id) {
  if (!is_plain_name(qs_id)) throw HttpError(404, "Quick screen not found");
  return join_path(quickscreens_dir(app), qs_id);
}

// Creates a folder under a freshly drawn id; an existing one is never reused.
std::pair<std::string, std::string> make_new_folder(const std::string& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  for (int attempt = 0;; ++attempt) {
    std::string id = new_id();
    std::string dir = join_path(parent, id);
    if (::mkdir(dir.c_str(), 0755) == 0) return {id, dir};
    if (errno != EEXIST || attempt > 100)
      throw std::system_error(errno, std::generic_category(), "cannot create folder " + dir);
  }
}

// Copies a file and gives the copy the source's access and modification times.
void copy_with_times(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + from.string());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set times of " + to.string() + ": " + std::strerror(errno));
}

asio::awaitable<void> quick_screen(const AppState& app, Request& req, Responder& res) {
  UploadForm form = read_upload_form(req, SCREEN_FORM);
  // Checked before the screen's folder is made: a refused name leaves nothing behind.
  std::string name = checked_stored_name(form.filename);
  // Plain locals: structured bindings in a coroutine frame are mishandled by GCC 12.
  std::pair<std::string, std::string> folder = make_new_folder(quickscreens_dir(app));
  const std::string qs_id = folder.first, dir = folder.second;
  std::string path = join_path(dir, name);
  write_file_atomic(path, form.data);

  // Extraction and the model call block: both run off the event loop.
  auto extract_and_ask = [&app, path] {
    std::string om_text = raw_to_text(extract_raw(path));
    FirmContext ctx = load_context(app.paths);
    ClaudeClient client(ctx.api_key, ctx.model);
    return client.complete(build_screening_prompt(om_text), SCREEN_MAX_TOKENS);
  };
  Completion answer = co_await offload(extract_and_ask);

  json::object record;
  record["id"] = qs_id;
  record["created"] = now_timestamp();
  record["filename"] = form.filename;
  record["kill_card"] = _clean_screening_answer(answer.text);
  record["tokens"] = json::object{{"input", answer.input_tokens}, {"output", answer.output_tokens}};
  json::value v(std::move(record));
  {
    auto lock = lock_folder(dir);
    // A discard that came in during the model call has removed the folder.
    if (!dir_exists(dir)) throw std::runtime_error("quick screen folder " + dir + " was removed");
    write_json(join_path(dir, "screen.json"), v);
  }
  co_await res.respond(Response::json_answer(v));
}

json::value card_member(const json::value& card, std::string_view key, json::value def) {
  if (card.is_object())
    if (const json::value* v = find_key(card.get_object(), key)) return *v;
  return def;
}

Response promote_quickscreen(const AppState& app, Request& req) {
  const std::string& qs_id = req.param(0);
  std::string dir = screen_dir(app, qs_id);
  // Held until the folder is gone, so an overlapping discard or second
  // promote finds nothing.
  auto lock = lock_folder(dir);
  std::string screen_file = join_path(dir, "screen.json");
  if (!file_exists(screen_file)) throw HttpError(404, "Quick screen not found");
  json::value rec = read_json(screen_file);
  if (!rec.is_object()) throw std::runtime_error(screen_file + " is not an object");
  const json::object& screen = rec.get_object();
  json::value card = card_member(rec, "kill_card", json::object());
  std::string name = stored_name(get_string(screen, "filename", "om.pdf"));
  if (name.empty() || name == "..") throw std::runtime_error("quick screen file name cannot be stored: '" + name + "'");

  auto [deal_id, deal_dir_path] = make_new_folder(app.paths.sessions_dir);
  NewFolder made(deal_dir_path);
  // Out of space, the half-made deal goes; after any other failure what was
  // written stays, as with every handler.
  auto keep_unless_full = [&made](const std::exception& e) {
    if (!is_disk_full(e)) made.keep();
  };
  std::string docs = join_path(deal_dir_path, "docs");
  try {
    fs::create_directories(docs);
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_regular_file() || e.path().filename() == "screen.json") continue;
      copy_with_times(e.path(), fs::path(docs) / e.path().filename());
    }
  } catch (const std::exception& e) {
    keep_unless_full(e);
    throw;
  }

  std::string now = now_timestamp();
  json::value screened_at(now);
  if (const json::value* c = find_key(screen, "created")) screened_at = *c;
  json::object deal;
  deal["id"] = deal_id;
  deal["property_name"] = card_member(card, "property_name", "");
  deal["address"] = card_member(card, "location", "");
  deal["asking_price"] = card_member(card, "asking_price", nullptr);
  deal["notes"] = "Promoted from quick screen " + qs_id;
  deal["mode"] = "multifamily";
  deal["created"] = now;
  deal["documents"] = json::array{json::object{
      {"filename", name}, {"doc_type", "om"}, {"page_range", nullptr}, {"path", join_path(docs, name)}}};
  deal["stage"] = "underwriting";
  deal["stage_history"] = json::array{json::object{{"stage", "screening"}, {"entered", screened_at}},
                                      json::object{{"stage", "underwriting"}, {"entered", now}}};
  deal["deal_assumptions"] = json::object();
  deal["quick_screen"] = card;
  json::value v(std::move(deal));
  try {
    auto deal_lock = lock_folder(deal_dir_path);
    write_json(join_path(deal_dir_path, "deal_info.json"), v);
  } catch (const std::exception& e) {
    keep_unless_full(e);
    throw;
  }
  made.keep();
  fs::remove_all(dir);
  return Response::json_answer(v);
}

Response discard_quickscreen(const AppState& app, Request& req) {
  std::string dir = screen_dir(app, req.param(0));
  auto lock = lock_folder(dir);
  if (!dir_exists(dir)) throw HttpError(404, "Quick screen not found");
  fs::remove_all(dir);
  return Response::json_answer(json::object{{"ok", true}});
}

}  // namespace

void mount_quickscreen(Router& r, const AppState& app) {
  const char* tag = "quickscreen";
  r.add_async("POST", "/api/quickscreen",
              {.summary = "Quick-screen an offering memorandum into a kill card",
               .tag = tag,
               .calls_model = true,
               .body = form_body(SCREEN_FORM),
               .answer = json_answer("The quick-screen record: {id, created, filename, kill_card, tokens}",
                                           quick_screen_schema())},
              [&app](Request& req, Responder& res) { return quick_screen(app, req, res); });
  r.add("POST", "/api/quickscreen/{qs_id}/promote",
        {.summary = "Turn a quick screen into a deal",
         .tag = tag,
         .answer = json_answer("The new deal record", deal_info_schema()),
         .errors = {{404, "No such quick screen"}}},
        [&app](Request& req) { return promote_quickscreen(app, req); });
  r.add("POST", "/api/quickscreen/{qs_id}/discard",
        {.summary = "Discard a quick screen",
         .tag = tag,
         .answer = json_answer("{ok}", ok_schema()),
         .errors = {{404, "No such quick screen"}}},
        [&app](Request& req) { return discard_quickscreen(app, req); });
}

}  // namespace tolvane
