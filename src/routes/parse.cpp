// Structured parsing of a deal's documents with the model, and the firm's
// per-document-type parse settings.
#include "http/validate.hpp"
#include "ingest/parse_document.hpp"
#include "json/error_text.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"
#include "store/context.hpp"
#include "text/text.hpp"

#include <optional>

namespace tolvane {

namespace {

// The `type` of each event of the parse stream, in the order they come.
const std::vector<std::string> PARSE_STREAM_EVENTS = {"parsing", "parsed", "error", "done"};

// The parse-doc body. Its members are read as they are, without the 422
// check: a member of the wrong kind fails the parse.
const std::vector<FieldDecl> PARSE_DOC_IN = {{"filename", FieldType::String, true},
                                             {"instructions", FieldType::String, false, false, ""},
                                             {"effort", FieldType::String, false, false, "full"}};

// Read on every parse request, and read or replaced whole by the parse-config routes.
std::string parse_config_path(const AppState& app) { return join_path(app.paths.config_dir, "parse_config.json"); }

// The stored settings keyed by document type; an empty object when absent.
json::object read_parse_config(const AppState& app) {
  std::string path = parse_config_path(app);
  // A missing file is not an error: every type then parses without custom fields or instructions.
  if (!file_exists(path)) return {};
  json::value v = read_json(path);
  // Since put_parse_config stores any JSON as sent, a non-object is refused here, at the next
  // parse, not when it was written.
  if (!v.is_object()) throw std::runtime_error("parse_config.json is not an object keyed by document type");
  return std::move(v.get_object());
}

// Each member stays empty when the type's entry or that key is absent, so the parse gets nullopt
// rather than an empty list or empty text.
struct DocSettings {
  std::optional<std::vector<std::string>> custom_fields;
  std::optional<std::string> instructions;
};

// A type without an entry gets empty settings; a malformed entry throws, which parse_deal turns
// into that document's error event and which fails a single-document parse.
DocSettings settings_for(const json::object& config, std::string_view doc_type) {
  DocSettings s;
  auto it = config.find(doc_type);
  if (it == config.end()) return s;
  if (!it->value().is_object())
    throw std::runtime_error("parse settings for " + std::string(doc_type) + " are not an object");
  const auto& entry = it->value().get_object();
  if (const auto* f = find_key(entry, "custom_fields")) {
    if (!f->is_array()) throw std::runtime_error("custom_fields for " + std::string(doc_type) + " is not a list");
    std::vector<std::string> names;
    // Names are checked one by one; for example, ["noi", 3] throws on the 3, so no custom fields
    // are used.
    for (const auto& n : f->get_array()) {
      if (!n.is_string()) throw std::runtime_error("custom_fields for " + std::string(doc_type) + " holds a non-text name");
      names.emplace_back(n.get_string());
    }
    s.custom_fields = std::move(names);
  }
  if (const auto* i = find_key(entry, "instructions")) {
    if (!i->is_string()) throw std::runtime_error("instructions for " + std::string(doc_type) + " is not text");
    s.instructions = std::string(i->get_string());
  }
  return s;
}

// Everything one parse needs, held by value and moved into the producer, so the parse thread
// shares no state with the request.
struct ParseJob {
  std::string api_key;
  std::string model;
  std::string path;
  std::string doc_type;
  std::optional<std::string> page_range;
  std::optional<std::vector<std::string>> custom_fields;
  std::optional<std::string> instructions;
  std::string effort;
};

// Runs one document's parse on a thread of its own: extraction and a model
// call that may take minutes, kept off the event loop and out of the small
// work pool that exports and previews share.
asio::awaitable<json::object> run_parse(ParseJob job) {
  std::optional<json::object> out;
  Producer produce = [job = std::move(job)](const std::function<bool(json::value)>& emit,
                                            const std::atomic<bool>& cancel) {
    ClaudeClient client(job.api_key, job.model);
    json::object r = parse_document(job.path, job.doc_type, client, job.page_range, job.custom_fields,
                                    job.instructions, job.effort, &cancel);
    emit(json::value(std::move(r)));
  };
  co_await consume_producer(std::move(produce), [&](json::value v) -> asio::awaitable<bool> {
    // One result is expected; a second emit would overwrite the first.
    out = std::move(v.as_object());
    co_return true;
  });
  // A producer that finishes without emitting leaves no result, and this throw is then handled by
  // callers like any other parse failure.
  if (!out) throw std::runtime_error("document parse ended without a result");
  co_return std::move(*out);
}

// Only '/' separates; "uploads/a/rent.xlsx" gives "rent.xlsx", and a path without a slash is
// returned whole.
std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Event and answer objects are built outside the coroutines: GCC 12 cannot
// keep braced lists of string literals in a coroutine frame.
json::object parsing_event(const std::string& doc_type, const json::value* name) {
  // A missing filename is sent as empty text rather than left out.
  return json::object{{"type", "parsing"}, {"doc_type", doc_type}, {"filename", name ? *name : json::value("")}};
}

json::object error_event(const std::string& doc_type, const std::string& message) {
  return json::object{{"type", "error"}, {"doc_type", doc_type}, {"error", message}};
}

// Takes result by non-const reference because operator[] inserts null for a missing key, so an
// absent tokens member shows as null.
json::object parsed_event(json::object& result) {
  return json::object{{"type", "parsed"},
                      {"doc_type", result["doc_type"]},
                      {"filename", result["filename"]},
                      {"tokens", result["tokens"]}};
}

json::object done_event(std::size_t count) { return json::object{{"type", "done"}, {"parsed_count", count}}; }

json::object parse_doc_answer(const std::string& doc_type, const json::value& tokens) {
  return json::object{{"ok", true}, {"doc_type", doc_type}, {"tokens", tokens}};
}

// The deal, the firm context and the parse config are read before the stream opens, so their
// failures answer as ordinary errors; after start_stream each document's failure becomes an event.
asio::awaitable<void> parse_deal(const AppState& app, Request& req, Responder& res) {
  std::string dir = require_deal_info(app, req.param(0));
  std::string effort = req.query_param("effort").value_or("full");
  json::value deal = read_json(join_path(dir, "deal_info.json"));
  json::array documents = deal_documents(deal);
  FirmContext ctx = load_context(app.paths);
  json::object config = read_parse_config(app);

  co_await res.start_stream();
  json::array results;
  for (const auto& item : documents) {
    // A non-object entry reads as empty: its type is unknown, it has no filename, and it ends in
    // an error event for the missing path.
    static const json::object empty;
    const json::object& entry = item.is_object() ? item.get_object() : empty;
    std::string doc_type = get_string(entry, "doc_type", "unknown");
    const json::value* name = find_key(entry, "filename");
    json::value parsing = parsing_event(doc_type, name);
    if (!co_await res.send_event(parsing))
      co_return;  // the client left: parsed.json stays as it was

    std::optional<json::object> result;
    std::string failure;
    // A failure for one document, from a missing path to a model error, becomes its error event
    // and the loop moves on to the next document.
    try {
      const json::value* path = find_key(entry, "path");
      if (!path || !path->is_string()) throw std::runtime_error("document entry has no stored path");
      DocSettings settings = settings_for(config, doc_type);
      ParseJob job{ctx.api_key, ctx.model, std::string(path->get_string()), doc_type, entry_page_range(entry),
                   settings.custom_fields, settings.instructions, effort};
      json::object parsed = co_await run_parse(std::move(job));
      // The stored record takes the registered filename, else the last segment of its path.
      result = std::move(parsed);
      (*result)["filename"] = name ? *name : json::value(base_name(path->get_string()));
    } catch (const std::exception& e) {
      failure = error_text(e);
      result.reset();
    }
    if (!result) {
      json::value error = error_event(doc_type, failure);
      if (!co_await res.send_event(error))
        co_return;
      continue;
    }
    json::value event = parsed_event(*result);
    results.push_back(std::move(*result));
    // A client that leaves at any point discards every result, because parsed.json is written only
    // after the loop.
    if (!co_await res.send_event(event)) co_return;
  }

  // Failed documents are not in results, so the rewrite drops any earlier record of theirs; three
  // documents with one failure write two records and report parsed_count 2.
  std::size_t count = results.size();
  {
    // The run's results replace the file whole; the lock orders this write
    // against a single-document parse of the same deal.
    auto lock = lock_folder(dir);
    write_json(join_path(dir, "parsed.json"), json::value(std::move(results)));
  }
  json::value done = done_event(count);
  // The file is already written, so whether this last send succeeds changes nothing.
  co_await res.send_event(done);
}

// Takes defaults from PARSE_DOC_IN so the documented and the applied defaults agree; asking for an
// undeclared member is a logic error.
std::string parse_doc_default(std::string_view name) {
  for (const auto& f : PARSE_DOC_IN)
    if (f.name == name) return std::string(f.def.as_string());
  throw std::logic_error("parse-doc declares no member " + std::string(name));
}

// A body member that must be text when present.
std::string text_member(const json::object& body, std::string_view key, std::string_view def) {
  // An absent member gives the default; a present member that is not text, null included, throws,
  // so effort: 2 fails the request.
  const auto* v = find_key(body, key);
  if (!v) return std::string(def);
  if (!v->is_string()) throw std::runtime_error(std::string(key) + " must be text");
  return std::string(v->get_string());
}

asio::awaitable<void> parse_single_doc(const AppState& app, Request& req, Responder& res) {
  std::string dir = require_deal_info(app, req.param(0));
  json::value body_value = parse_json_body(req);
  if (!body_value.is_object()) throw std::runtime_error("parse-doc body is not a JSON object");
  const json::object& body = body_value.get_object();
  const json::value* requested = find_key(body, "filename");
  std::string body_instructions = text_member(body, "instructions", parse_doc_default("instructions"));
  std::string effort = text_member(body, "effort", parse_doc_default("effort"));

  json::value deal = read_json(join_path(dir, "deal_info.json"));
  const json::object* entry = nullptr;
  for (const auto& d : deal_documents(deal)) {
    // A filename that is missing or not text matches no entry, so the request ends in the 404
    // below.
    if (!d.is_object() || !requested || !requested->is_string()) continue;
    const auto* f = find_key(d.get_object(), "filename");
    if (f && *f == *requested) {
      entry = &d.get_object();
      break;
    }
  }
  if (!entry) throw HttpError(404, "Document not found");
  // requested is known to be text here, because an entry is found only when it is.
  std::string filename(requested->get_string());
  std::string doc_type = get_string(*entry, "doc_type", "unknown");
  const json::value* path = find_key(*entry, "path");
  if (!path || !path->is_string()) throw std::runtime_error("document entry has no stored path");

  FirmContext ctx = load_context(app.paths);
  DocSettings settings = settings_for(read_parse_config(app), doc_type);
  std::string instructions = settings.instructions.value_or("");
  // Body instructions follow the configured ones after a blank line; config "Use gross rent" and
  // body "Skip vacant units" give both, in that order, and with no configured text the trim drops
  // the leading blank lines.
  if (!body_instructions.empty()) instructions = trim(instructions + "\n\n" + body_instructions);

  // Empty combined instructions are passed as nullopt, the same as a type with none configured.
  ParseJob job{ctx.api_key,
               ctx.model,
               std::string(path->get_string()),
               doc_type,
               entry_page_range(*entry),
               settings.custom_fields,
               instructions.empty() ? std::nullopt : std::optional<std::string>(instructions),
               effort};
  json::object result = co_await run_parse(std::move(job));
  result["filename"] = filename;
  // Copied before result is moved into the stored records.
  json::value tokens = result["tokens"];

  {
    // Read and write under the deal's lock so an overlapping parse stream
    // or another single parse is never half undone.
    auto lock = lock_folder(dir);
    // Unlike parse_deal's whole-file write, the other stored records are read back and written
    // again alongside this one.
    json::array records = read_parsed_records(dir);
    put_parsed_record(records, std::move(result));
    write_json(join_path(dir, "parsed.json"), json::value(std::move(records)));
  }
  Response answer = Response::json_answer(parse_doc_answer(doc_type, tokens));
  co_await res.respond(std::move(answer));
}

Response get_parse_config(const AppState& app) {
  std::string path = parse_config_path(app);
  // A missing file answers an empty object, matching what read_parse_config treats as no settings.
  if (!file_exists(path)) return Response::json_answer(json::object());
  return Response::json_answer(read_json(path));
}

Response put_parse_config(const AppState& app, Request& req) {
  // Any JSON is stored as sent; a body that is not JSON is refused before anything is written.
  json::value v = parse_json_body(req);
  // The config folder's lock serialises concurrent replacements and is taken before the folder is
  // created.
  auto lock = lock_folder(app.paths.config_dir);
  std::error_code ec;
  // A creation error is ignored here; a folder that still does not exist makes write_json fail
  // instead.
  fs::create_directories(app.paths.config_dir, ec);
  write_json(parse_config_path(app), v);
  return Response::json_answer(json::object{{"ok", true}});
}

}  // namespace

void mount_parse(Router& r, const AppState& app) {
  const char* tag = "documents";
  // The effort query defaults to full and is passed unchecked to every document's parse.
  r.add_async("POST", "/api/deals/{deal_id}/parse",
              {.summary = "Parse every registered document",
               .tag = tag,
               .calls_model = true,
               .answer = event_stream_answer("One event as each document starts and ends, then done; "
                                             "parsed.json is replaced before the done event",
                                             PARSE_STREAM_EVENTS),
               .errors = {{404, "No such deal"}},
               .query = {{"effort", "\"quick\" reads a rent roll into its summary only", "full"}}},
              [&app](Request& req, Responder& res) { return parse_deal(app, req, res); });
  // The unchecked body matches the manual member reads in parse_single_doc, which raise their own
  // errors rather than a 422.
  r.add_async("POST", "/api/deals/{deal_id}/parse-doc",
              {.summary = "Parse one document",
               .tag = tag,
               .calls_model = true,
               .body = unchecked_record_body(PARSE_DOC_IN, "The document's file name, extra instructions and the effort"),
               .answer = json_answer("{ok, doc_type, tokens}", parse_doc_answer_schema()),
               .errors = {{404, "No such deal, or no registered document of that name"}}},
              [&app](Request& req, Responder& res) { return parse_single_doc(app, req, res); });
  r.add("GET", "/api/parse-config",
        {.summary = "Read the parse configuration",
         .tag = tag,
         .answer = json_answer("Per document type: custom_fields and instructions", parse_config_schema())},
        [&app](Request&) { return get_parse_config(app); });
  r.add("PUT", "/api/parse-config",
        {.summary = "Replace the parse configuration",
         .tag = tag,
         .body = json_body("Per document type: {custom_fields: [...], instructions: text}; stored as sent"),
         .answer = json_answer("{ok}", ok_schema())},
        [&app](Request& req) { return put_parse_config(app, req); });
}

}  // namespace tolvane
