// Document workspace: the listing of parsed documents and the document chat.
#include "http/validate.hpp"
#include "prompts/conversation.hpp"
#include "routes/model_stream.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"

namespace tolvane {


namespace {

// message is required. pins defaults to an empty list whose items must be objects, and active_doc
// defaults to empty text.
const std::vector<FieldDecl> DOC_CHAT_IN = {
    {"message", FieldType::String, true},
    {"pins", FieldType::List, false, false, json::array(), FieldType::Object},
    {"active_doc", FieldType::String, false, false, ""},
};

// Unlike its namesake in the assumptions routes, this one takes the deal folder, not the file
// path. Both sit in anonymous namespaces, so they do not clash.
json::object read_deal_object(const std::string& dir) {
  std::string info = join_path(dir, "deal_info.json");
  json::value deal = read_json(info);
  if (!deal.is_object()) throw std::runtime_error(info + " is not an object");
  return std::move(deal.get_object());
}

// The stored parse results; the empty list before the first parse.
json::array read_parse_results(const std::string& dir) {
  std::string file = join_path(dir, "parsed.json");
  if (!file_exists(file)) return {};
  json::value v = read_json(file);
  if (!v.is_array()) throw std::runtime_error(file + " is not a list");
  return std::move(v.get_array());
}

// Returns a copy of the member, or def only when the key is absent. A stored null comes back as
// null.
json::value member_or(const json::object& o, std::string_view key, json::value def) {
  if (const json::value* v = find_key(o, key)) return *v;
  return def;
}

Response list_documents(const AppState& app, Request& req) {
  std::string dir = require_deal_info(app, req.param(0));
  json::object deal = read_deal_object(dir);
  json::array docs;
  // A record that is not an object is listed with all defaults: {filename "", doc_type "unknown",
  // parsed {}, source_refs {}}.
  static const json::object empty;
  for (const auto& rec : read_parse_results(dir)) {
    const json::object& o = rec.is_object() ? rec.get_object() : empty;
    // `raw` and `tokens` stay out: the listing is what the analyst checks.
    docs.push_back(json::object{{"filename", member_or(o, "filename", "")},
                                {"doc_type", member_or(o, "doc_type", "unknown")},
                                {"parsed", member_or(o, "parsed", json::object())},
                                {"source_refs", member_or(o, "source_refs", json::object())}});
  }
  // A three-field summary of the deal, each field with its own default when absent.
  json::object info{{"property_name", member_or(deal, "property_name", "")},
                    {"asking_price", member_or(deal, "asking_price", nullptr)},
                    {"mode", member_or(deal, "mode", "multifamily")}};
  return Response::json_answer(json::object{{"documents", std::move(docs)}, {"deal_info", std::move(info)}});
}

asio::awaitable<void> doc_chat(const AppState& app, Request& req, Responder& res) {
  // The body is validated before the deal lookup, so a malformed body on an unknown deal reports
  // the validation problem first.
  json::object body = validate_body(req, DOC_CHAT_IN);
  std::string dir = require_deal_info(app, req.param(0));
  json::object deal = read_deal_object(dir);
  json::array parsed = read_parse_results(dir);
  FirmContext ctx = load_context(app.paths);
  std::string prompt = build_doc_chat_prompt(deal, parsed, body["message"].get_string(),
                                             body["pins"].get_array(), body["active_doc"].get_string());
  // The chat keeps no history and stores nothing: the answer only goes to the client.
  co_await relay_model_stream(res, ctx, std::move(prompt), 8192);
}

}  // namespace

void mount_doc_chat(Router& r, const AppState& app) {
  const char* tag = "documents";
  r.add("GET", "/api/deals/{deal_id}/documents",
        {.summary = "The parsed documents of a deal",
         .tag = tag,
         .answer = json_answer("{documents: [{filename, doc_type, parsed, source_refs}], deal_info}",
                                    documents_listing_schema()),
         .errors = {{404, "No such deal"}}},
        [&app](Request& req) { return list_documents(app, req); });
  // Registered with add_async because the answer is streamed through the Responder rather than
  // returned whole.
  r.add_async("POST", "/api/deals/{deal_id}/doc-chat",
              {.summary = "Answer a question about the documents",
               .tag = tag,
               .calls_model = true,
               .body = record_body(DOC_CHAT_IN),
               .answer = event_stream_answer("The model's answer as it is written", MODEL_STREAM_EVENTS),
               .errors = {{404, "No such deal"}}},
              [&app](Request& req, Responder& res) { return doc_chat(app, req, res); });
}

}  // namespace tolvane
