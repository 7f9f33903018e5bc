/*
 * Shared helpers for route handlers. They resolve a deal id to its folder, with a 404 when it is
 * missing, and read a boolean query parameter, with a 422 when the text is not a boolean. They
 * pull the documents list and a page range out of deal JSON, and they read parsed-document records
 * or replace one by filename. Stored JSON of the wrong shape raises std::runtime_error instead of
 * an HTTP error.
 */
#include "routes/routes.hpp"

#include "http/validate.hpp"
#include "store/parsed_file.hpp"

namespace tolvane {

// Accepts a deal folder even when it has no deal_info.json. A null result from deal_dir is also a
// 404.
std::string require_deal_dir(const AppState& app, const std::string& deal_id) {
  auto dir = deal_dir(app.paths, deal_id);
  if (!dir || !dir_exists(*dir)) throw HttpError(404, "Deal not found");
  return *dir;
}

std::string require_deal_info(const AppState& app, const std::string& deal_id) {
  auto dir = deal_dir(app.paths, deal_id);
  if (!dir || !file_exists(join_path(*dir, "deal_info.json"))) throw HttpError(404, "Deal not found");
  return *dir;
}

// An absent parameter reads as false. Text that bool_from_text cannot read gives a 422 at loc
// ["query", name].
bool bool_query(const Request& req, std::string_view name) {
  auto q = req.query_param(name);
  if (!q) return false;
  if (auto b = bool_from_text(*q)) return *b;
  throw HttpError::with_detail(
      422, json::value(json::array{validation_problem("bool_parsing", json::array{"query", json::string(name)},
                                                      "Input should be a valid boolean, unable to interpret input",
                                                      json::string(*q))}));
}

// With no documents member, a function-local static empty list is returned, so the reference stays
// valid after the call.
const json::array& deal_documents(const json::value& deal) {
  static const json::array none;
  if (!deal.is_object()) throw std::runtime_error("deal_info.json is not an object");
  const auto* docs = find_key(deal.get_object(), "documents");
  if (!docs) return none;
  if (!docs->is_array()) throw std::runtime_error("documents in deal_info.json is not a list");
  return docs->get_array();
}

// An absent page_range and an explicit null both give nullopt.
std::optional<std::string> entry_page_range(const json::object& entry) {
  const auto* pr = find_key(entry, "page_range");
  if (!pr || pr->is_null()) return std::nullopt;
  if (!pr->is_string()) throw std::runtime_error("page_range is not text");
  return std::string(pr->get_string());
}

json::array read_parsed_records(const std::string& dir) {
  std::string file = join_path(dir, "parsed.json");
  if (!file_exists(file)) return {};
  return parsed_records_of(read_file(file), file);
}

// Drops every record with the same filename and appends the new one last, so [a, b, c] plus a new
// b becomes [a, c, b]. A record without a filename removes nothing.
void put_parsed_record(json::array& records, json::object record) {
  const json::value* name = find_key(record, "filename");
  json::array kept;
  kept.reserve(records.size() + 1);
  for (auto& r : records) {
    const auto* f = r.is_object() ? find_key(r.get_object(), "filename") : nullptr;
    if (f && name && f->is_string() && *f == *name) continue;
    kept.push_back(std::move(r));
  }
  kept.push_back(std::move(record));
  records = std::move(kept);
}

}  // namespace tolvane
