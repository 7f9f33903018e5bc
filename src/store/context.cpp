/*
 * Loads and saves the firm's settings and writing context, held in two folders: config (profile,
 * assumption overrides, scorecard weights) and context (example texts, style instructions,
 * lessons, templates). load_context rebuilds a FirmContext from disk on every call, reading folder
 * entries in sorted order. to_json and config_answer turn it into a record, with the key masked in
 * the latter. The save functions each write one file. save_profile holds the config folder's lock
 * and reloads the context, so it can tell an echoed masked key from a new one. Lessons are stored
 * one JSON file each, named by a fresh id.
 */
#include "store/context.hpp"

#include "text/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace tolvane {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Entry names of a folder in ascending code-point order (byte order of UTF-8);
// empty when the folder does not exist.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  if (!dir_exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // directory_iterator yields entries in no set order. Sorting keeps the order of examples,
  // lessons and templates the same on every load.
  std::sort(names.begin(), names.end());
  return names;
}

// Reads a file that must hold text; a folder in its place is reported. Bytes
// that are not UTF-8 (an uploaded example saved in another encoding) are
// read as U+FFFD with one warning line: one such file must not take down
// every request that loads the firm context.
std::string read_text_file(const fs::path& p) {
  if (dir_exists(p)) throw std::runtime_error(p.string() + " is a folder, not a file");
  std::string s = read_file(p);
  if (valid_utf8(s)) return s;
  log_warning(p.string() + " is not valid UTF-8 text; its other bytes are read as U+FFFD");
  return to_utf8(to_u32(s));
}

// This gets the same folder check as text files. Any JSON other than an object throws, naming the
// file.
json::object read_json_object(const fs::path& p) {
  if (dir_exists(p)) throw std::runtime_error(p.string() + " is a folder, not a file");
  json::value v = read_json(p);
  if (!v.is_object()) throw std::runtime_error(p.string() + " must hold a JSON object");
  return std::move(v.as_object());
}

// A profile member: nullopt when absent or null, the text otherwise.
std::optional<std::string> profile_text(const json::object& profile, std::string_view key,
                                        const fs::path& file) {
  const json::value* v = find_key(profile, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // A wrong type throws rather than being skipped. For example, "firm_name": 3 fails the whole
  // load.
  if (!v->is_string())
    throw std::runtime_error(file.string() + ": " + std::string(key) + " must be a string");
  return std::string(v->as_string());
}

// The first `n` code points of valid UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  // Only lead bytes are counted (a byte not of the form 10xxxxxx), and the cut falls before the
  // (n+1)th lead byte, so no character is split. For "héllo" with n=2, the cut comes at "l" and
  // gives "hé". Shorter text is returned whole.
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// The key as stored in the profile file ("" when there is none).
std::string stored_api_key(const std::string& config_dir) {
  fs::path file = fs::path(config_dir) / "firm_profile.json";
  if (!file_exists(file)) return "";
  // Only the file is read here, never the environment, so this returns "" when the key in force
  // came from the environment.
  return profile_text(read_json_object(file), "api_key", file).value_or("");
}

}  // namespace

// The six keys written here are the six from_json reads, so a saved lesson loads back with the
// same members.
json::object Lesson::to_json() const {
  json::object o;
  o["id"] = id;
  o["created"] = created;
  o["category"] = category;
  o["correction"] = correction;
  o["original_output"] = original_output;
  o["corrected_output"] = corrected_output;
  return o;
}

Lesson Lesson::from_json(const json::object& o) {
  return Lesson{get_string(o, "id"),         get_string(o, "created"),
                get_string(o, "category"),   get_string(o, "correction"),
                get_string(o, "original_output"), get_string(o, "corrected_output")};
}

// The raw api_key is included here. config_answer is the variant that masks it.
json::object FirmContext::to_json() const {
  json::object o;
  o["firm_name"] = firm_name;
  o["api_key"] = api_key;
  o["model"] = model;
  o["assumption_overrides"] = assumption_overrides;
  json::array examples;
  for (const auto& e : example_excerpts) examples.emplace_back(json::object{{"filename", e.filename}, {"excerpt", e.excerpt}});
  o["example_excerpts"] = std::move(examples);
  o["style_instructions"] = style_instructions;
  json::array ls;
  for (const auto& l : lessons) ls.emplace_back(l.to_json());
  o["lessons"] = std::move(ls);
  o["has_context_files"] = has_context_files;
  o["scorecard_weights"] = scorecard_weights;
  json::array templates;
  for (const auto& t : template_files) templates.emplace_back(json::object{{"filename", t.filename}, {"type", t.type}});
  o["template_files"] = std::move(templates);
  return o;
}

// Six dimensions with a weight of 3 each. These apply only when scorecard_weights.json does not
// exist.
json::object default_scorecard_weights() {
  json::object w;
  for (const char* k : {"income_quality", "expense_risk", "market_conditions", "capex_burden",
                        "returns_profile", "broker_reliability"})
    w[k] = std::int64_t{3};
  return w;
}

FirmContext load_context(const std::string& config_dir, const std::string& context_dir) {
  const fs::path config(config_dir);
  const fs::path context(context_dir);
  FirmContext ctx;

  const fs::path profile_file = config / "firm_profile.json";
  std::string profile_key;
  // A folder at the path is passed on to read_json_object so that it throws, instead of being
  // treated as an absent profile.
  if (file_exists(profile_file) || dir_exists(profile_file)) {
    json::object profile = read_json_object(profile_file);
    ctx.firm_name = profile_text(profile, "firm_name", profile_file).value_or("");
    profile_key = profile_text(profile, "api_key", profile_file).value_or("");
    // An absent or null model falls back to DEFAULT_MODEL.
    ctx.model = profile_text(profile, "model", profile_file).value_or(DEFAULT_MODEL);
  }
  // The environment is read on every load so a key set there applies at once.
  if (!profile_key.empty()) {
    // A non-empty key in the profile wins. The environment variable is used only when the profile
    // has none.
    ctx.api_key = profile_key;
  } else if (const char* env = std::getenv("ANTHROPIC_API_KEY")) {
    ctx.api_key = env;
  }

  const fs::path assumptions_file = config / "assumptions.json";
  if (file_exists(assumptions_file) || dir_exists(assumptions_file))
    ctx.assumption_overrides = read_json_object(assumptions_file);

  const fs::path examples = context / "examples";
  // Only .txt files are used, each cut to its first MAX_EXAMPLE_CHARS code points.
  for (const auto& name : sorted_names(examples)) {
    if (!ends_with(name, ".txt")) continue;
    std::string text = read_text_file(examples / name);
    ctx.example_excerpts.push_back({name, first_chars(text, MAX_EXAMPLE_CHARS)});
  }

  const fs::path style_file = context / "style_instructions.txt";
  if (file_exists(style_file) || dir_exists(style_file))
    ctx.style_instructions = read_text_file(style_file);

  ctx.lessons = load_lessons((context / "lessons").string());

  // Style instructions of only whitespace do not count as context.
  ctx.has_context_files = !ctx.example_excerpts.empty() || !trim(ctx.style_instructions).empty() ||
                          !ctx.lessons.empty();

  const fs::path weights_file = config / "scorecard_weights.json";
  // A weights file replaces the defaults rather than merging with them. A file holding only
  // income_quality leaves the other five dimensions unset.
  if (file_exists(weights_file) || dir_exists(weights_file))
    ctx.scorecard_weights = read_json_object(weights_file);
  else
    ctx.scorecard_weights = default_scorecard_weights();

  const fs::path templates = context / "templates";
  for (const auto& name : sorted_names(templates)) {
    // The stored type is the extension without its dot, so "plan.xlsx" gives "xlsx". The match is
    // case-sensitive, so "PLAN.PDF" is skipped.
    for (const char* ext : {"docx", "xlsx", "pdf"}) {
      if (ends_with(name, std::string(".") + ext)) {
        ctx.template_files.push_back({name, ext});
        break;
      }
    }
  }
  return ctx;
}

// Names not ending in .json are skipped. A lesson file that fails to read throws, and the whole
// load fails with it.
std::vector<Lesson> load_lessons(const std::string& lessons_dir) {
  std::vector<Lesson> out;
  const fs::path dir(lessons_dir);
  for (const auto& name : sorted_names(dir)) {
    if (!ends_with(name, ".json")) continue;
    out.push_back(Lesson::from_json(read_json_object(dir / name)));
  }
  return out;
}

Lesson save_lesson(const std::string& lessons_dir, std::string_view category,
                   std::string_view correction, std::string_view original_output,
                   std::string_view corrected_output) {
  const fs::path dir(lessons_dir);
  fs::create_directories(dir);
  std::string id = new_id();
  // Never overwrite an earlier lesson on the rare id collision.
  while (fs::exists(dir / (id + ".json"))) id = new_id();
  Lesson lesson{id,
                now_timestamp(),
                std::string(category),
                std::string(correction),
                std::string(original_output),
                std::string(corrected_output)};
  // The lesson is written under its id and returned as written, timestamp included.
  write_json(dir / (id + ".json"), lesson.to_json());
  return lesson;
}

// Code points are counted, not bytes. All but the last four become '*', so "abcdefgh" gives
// "****efgh". A key of four or fewer is all stars ("abc" gives "***"), and an empty key gives "".
std::string mask_api_key(std::string_view key) {
  std::u32string cps = to_u32(key);
  if (cps.size() <= 4) return std::string(cps.size(), '*');
  std::string out(cps.size() - 4, '*');
  out += to_utf8(std::u32string_view(cps).substr(cps.size() - 4));
  return out;
}

json::object config_answer(const FirmContext& ctx) {
  json::object o = ctx.to_json();
  // Every other member is as in to_json; only the key is replaced by its mask.
  o["api_key"] = mask_api_key(ctx.api_key);
  return o;
}

void save_profile(const AppPaths& paths, const std::string& firm_name, const std::string& api_key,
                  const std::string& model, const std::optional<json::object>& assumptions) {
  // The lock covers the reload, the comparison and the writes, so the mask is compared against the
  // profile being replaced.
  auto lock = lock_folder(paths.config_dir);
  // The client echoes the masked key when the analyst did not touch it.
  const FirmContext current = load_context(paths);
  std::string key = api_key;
  // When the client sends back exactly the mask of the key in force, the stored key is kept. A key
  // that came from the environment is then not copied into the file.
  if (api_key == mask_api_key(current.api_key)) key = stored_api_key(paths.config_dir);

  json::object profile;
  profile["firm_name"] = firm_name;
  profile["api_key"] = key;
  profile["model"] = model;
  fs::create_directories(paths.config_dir);
  // Owner-only from the first byte: the temporary file gets 0600 before the
  // key is written, and the rename replaces any wider-mode file.
  write_json(fs::path(paths.config_dir) / "firm_profile.json", profile, 0600);
  // Without assumptions the existing assumptions.json is left as it is.
  if (assumptions) write_json(fs::path(paths.config_dir) / "assumptions.json", *assumptions);
}

// The name is split on '/' only, keeping the last part that is neither empty nor ".". For "a/b/./"
// the result is "b", for "../x" it is "x", and for "a/.." it is "..", which the caller refuses.
std::string upload_base_name(std::string_view client_name) {
  std::string last;
  std::size_t start = 0;
  while (start <= client_name.size()) {
    std::size_t end = client_name.find('/', start);
    if (end == std::string_view::npos) end = client_name.size();
    std::string_view part = client_name.substr(start, end - start);
    if (!part.empty() && part != ".") last = std::string(part);
    start = end + 1;
  }
  return last;
}

std::string save_context_file(const AppPaths& paths, std::string_view context_type,
                              std::string_view client_name, std::string_view data) {
  if (context_type != "examples" && context_type != "templates")
    throw std::invalid_argument("context_type must be 'examples' or 'templates'");
  std::string name = upload_base_name(client_name);
  // The folder is created and the file written only after the name passes these checks.
  if (name.empty() || name == ".." || name.find('\0') != std::string::npos)
    throw std::runtime_error("cannot store a context file named '" + std::string(client_name) + "'");
  const fs::path dir = fs::path(paths.context_dir) / std::string(context_type);
  fs::create_directories(dir);
  // A file of the same name in that folder is replaced.
  write_file_atomic(dir / name, data);
  return name;
}

void save_style(const AppPaths& paths, std::string_view text) {
  fs::create_directories(paths.context_dir);
  // The whole style text is replaced. An empty text leaves a file that load_context reads but does
  // not count as context.
  write_file_atomic(fs::path(paths.context_dir) / "style_instructions.txt", text);
}

void save_scorecard_weights(const AppPaths& paths, const json::object& weights) {
  fs::create_directories(paths.config_dir);
  // The object is stored as given, and at the next load it replaces the default weights whole.
  write_json(fs::path(paths.config_dir) / "scorecard_weights.json", weights);
}

}  // namespace tolvane
