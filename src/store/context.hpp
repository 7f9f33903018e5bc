#pragma once
// The firm context: profile, assumption overrides, example outputs, style
// text, templates, lessons and scorecard weights, read afresh from the
// config and context folders on every call so edits apply immediately.
#include "json/json.hpp"
#include "store/store.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Characters (code points) kept from each example file.
inline constexpr std::size_t MAX_EXAMPLE_CHARS = 10000;
inline constexpr const char* DEFAULT_MODEL = "claude-sonnet-4-5";

struct Lesson {
  std::string id;
  std::string created;
  std::string category;
  std::string correction;
  std::string original_output;
  std::string corrected_output;

  json::object to_json() const;
  // Absent or non-text members read as "".
  static Lesson from_json(const json::object& o);
};

struct ExampleExcerpt {
  std::string filename;
  std::string excerpt;
};

struct TemplateFile {
  std::string filename;
  std::string type;  // "docx", "xlsx" or "pdf"
};

struct FirmContext {
  std::string firm_name;
  std::string api_key;  // effective key: profile, else ANTHROPIC_API_KEY, else ""
  std::string model = DEFAULT_MODEL;
  json::object assumption_overrides;
  std::vector<ExampleExcerpt> example_excerpts;
  std::string style_instructions;
  std::vector<Lesson> lessons;
  bool has_context_files = false;
  json::object scorecard_weights;
  std::vector<TemplateFile> template_files;

  // All ten members in order, the key in clear. Never answer this to a
  // client: use config_answer.
  json::object to_json() const;
};

// Reads every firm file afresh. Throws std::runtime_error naming the file
// when a configuration or lesson file is not valid JSON or of the wrong
// shape, an example or style file is not UTF-8 text, or a folder sits where
// an example (.txt) or lesson (.json) file is expected. Never writes.
FirmContext load_context(const std::string& config_dir, const std::string& context_dir);
inline FirmContext load_context(const AppPaths& paths) {
  return load_context(paths.config_dir, paths.context_dir);
}

// Creates the folder if needed, draws a fresh id that names no existing
// lesson, writes <id>.json and returns the lesson.
Lesson save_lesson(const std::string& lessons_dir, std::string_view category,
                   std::string_view correction, std::string_view original_output,
                   std::string_view corrected_output);
// Every *.json file of the folder in ascending file-name order; empty when
// the folder is absent. Throws std::runtime_error on an unreadable lesson.
std::vector<Lesson> load_lessons(const std::string& lessons_dir);

// "" for "", else the same number of characters with all but the last four
// replaced by "*" (all "*" for four or fewer).
std::string mask_api_key(std::string_view key);

// The configuration answer: the context with its key masked.
json::object config_answer(const FirmContext& ctx);

// Saves the firm profile. When `api_key` equals the masked form of the key
// currently in effect, the stored key is kept (possibly empty, leaving the
// environment to supply one); otherwise `api_key` is stored as given.
// firm_profile.json is written owner-only (0600), replacing any wider mode.
// `assumptions`, when given, replaces assumptions.json whole. Throws
// std::runtime_error (and writes nothing) when the current context cannot
// be loaded. Takes the config folder's lock itself: do not call it while
// holding that lock.
void save_profile(const AppPaths& paths, const std::string& firm_name, const std::string& api_key,
                  const std::string& model, const std::optional<json::object>& assumptions);

// A client's upload name cut to its last path component: split at "/",
// empty and "." parts dropped; "" when nothing is left.
std::string upload_base_name(std::string_view client_name);

// Stores an uploaded example or template file under context/<context_type>/
// and returns the stored name. Throws std::invalid_argument with
// "context_type must be 'examples' or 'templates'" for any other type, and
// std::runtime_error when the name cannot be stored (empty or ".." last
// component); nothing is written in either case.
std::string save_context_file(const AppPaths& paths, std::string_view context_type,
                              std::string_view client_name, std::string_view data);

// Replaces context/style_instructions.txt (an empty text gives an empty file).
void save_style(const AppPaths& paths, std::string_view text);

// Replaces config/scorecard_weights.json with the weights as sent.
void save_scorecard_weights(const AppPaths& paths, const json::object& weights);

// Weights used when scorecard_weights.json is absent: six dimensions of 3.
json::object default_scorecard_weights();

}  // namespace tolvane
