// Rent rolls and T12s read from their tables without the model: the import
// of a deal's documents into parsed.json, and its preview.
#include "http/validate.hpp"
#include "importer/importer.hpp"
#include "ingest/raw_extract.hpp"
#include "json/error_text.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"
#include "text/text.hpp"

#include <optional>

namespace tolvane {

namespace {

const std::vector<FieldDecl> IMPORT_IN = {{"filenames", FieldType::List, false, true, nullptr, FieldType::String}};

bool importable_type(std::string_view doc_type) { return doc_type == "rent_roll" || doc_type == "t12"; }

// The record of one document, or the reason it cannot be imported.
struct Outcome {
  std::string filename;
  std::optional<json::object> record;
  std::string reason;
};

Outcome import_entry(const json::object& entry) {
  Outcome out;
  out.filename = get_string(entry, "filename");
  std::string doc_type = get_string(entry, "doc_type");
  std::string path = get_string(entry, "path");
  if (!importable_type(doc_type)) {
    out.reason = "registered as " + (doc_type.empty() ? std::string("no type") : doc_type) +
                 "; only rent_roll and t12 documents are imported";
    return out;
  }
  if (!table_source_name(out.filename)) {
    out.reason = "only xlsx, xlsm, csv and pdf files are imported";
    return out;
  }
  try {
    json::value raw = extract_table_source(path, entry_page_range(entry));
    out.record = importer::import_document(std::move(raw), doc_type, out.filename);
  } catch (const importer::ImportRefused& e) {
    out.reason = e.text();
  } catch (const std::exception& e) {
    out.reason = "the file cannot be read: " + error_text(e);
  }
  return out;
}

const json::object* entry_named(const json::array& documents, std::string_view filename) {
  for (const auto& d : documents)
    if (d.is_object() && get_string(d.get_object(), "filename") == filename) return &d.get_object();
  return nullptr;
}

// The model's reading of the same file, when parsed.json holds one.
const json::object* model_record(const json::array& parsed, std::string_view filename) {
  for (const auto& r : parsed)
    if (r.is_object() && get_string(r.get_object(), "filename") == filename && !find_key(r.get_object(), "import"))
      return &r.get_object();
  return nullptr;
}

// Replaces every record of each imported file by its new record, at the end,
// in one atomic write under the deal's lock. Returns the answer summaries.
json::array store_records(const std::string& dir, std::vector<json::object> records) {
  json::array summaries;
  auto lock = lock_folder(dir);
  json::array parsed = read_parsed_records(dir);
  for (auto& record : records) {
    json::object summary = importer::import_summary(record);
    if (const json::object* model = model_record(parsed, get_string(record, "filename")))
      summary["differences"] = importer::compare_readings(*model, record);
    put_parsed_record(parsed, std::move(record));
    summaries.push_back(std::move(summary));
  }
  write_json(join_path(dir, "parsed.json"), json::value(std::move(parsed)));
  return summaries;
}

asio::awaitable<void> import_documents(const AppState& app, Request& req, Responder& res) {
  std::string dir = require_deal_info(app, req.param(0));
  std::optional<std::vector<std::string>> names;
  bool has_body = req.has_body && trim(req.body) != "";
  if (has_body) {
    json::object body = validate_body(req, IMPORT_IN);
    if (body["filenames"].is_array()) {
      names.emplace();
      for (const auto& n : body["filenames"].get_array()) names->emplace_back(n.get_string());
    }
  }
  auto work = [&]() {
    json::value deal = read_json(join_path(dir, "deal_info.json"));
    const json::array& documents = deal_documents(deal);
    std::vector<Outcome> outcomes;
    json::array skipped;
    if (names) {
      for (const auto& n : *names) {
        const json::object* entry = entry_named(documents, n);
        if (!entry) {
          skipped.emplace_back(json::object{{"filename", n}, {"reason", "no registered document of that name"}});
          continue;
        }
        outcomes.push_back(import_entry(*entry));
      }
    } else {
      for (const auto& d : documents)
        if (d.is_object() && importable_type(get_string(d.get_object(), "doc_type")))
          outcomes.push_back(import_entry(d.get_object()));
    }
    std::vector<json::object> records;
    for (auto& o : outcomes) {
      if (o.record) records.push_back(std::move(*o.record));
      else skipped.emplace_back(json::object{{"filename", o.filename}, {"reason", o.reason}});
    }
    json::array imported = records.empty() ? json::array() : store_records(dir, std::move(records));
    return json::object{{"imported", std::move(imported)}, {"skipped", std::move(skipped)}};
  };
  json::object answer = co_await offload(work);
  co_await res.respond(Response::json_answer(answer));
}

asio::awaitable<void> preview_import(const AppState& app, Request& req, Responder& res) {
  std::string dir = require_deal_info(app, req.param(0));
  std::string filename = req.param(1);
  auto work = [&]() {
    json::value deal = read_json(join_path(dir, "deal_info.json"));
    const json::object* entry = entry_named(deal_documents(deal), filename);
    if (!entry) throw HttpError(404, "Document not found");
    Outcome o = import_entry(*entry);
    if (!o.record) throw HttpError(400, o.reason);
    json::object summary = importer::import_summary(*o.record);
    json::array parsed = read_parsed_records(dir);
    if (const json::object* model = model_record(parsed, filename))
      summary["differences"] = importer::compare_readings(*model, *o.record);
    return json::object{{"record", std::move(*o.record)}, {"summary", std::move(summary)}};
  };
  json::object answer = co_await offload(work);
  co_await res.respond(Response::json_answer(answer));
}

}  // namespace

void mount_import(Router& r, const AppState& app) {
  const char* tag = "documents";
  r.add_async("POST", "/api/deals/{deal_id}/import",
              {.summary = "Import rent rolls and T12s from their tables, without the model",
               .tag = tag,
               .body = record_body(IMPORT_IN),
               .answer = json_answer("{imported: [summary...], skipped: [{filename, reason}]}; each imported file's "
                                     "records in parsed.json are replaced by one record, at the end",
                                     import_answer_schema()),
               .errors = {{404, "No such deal"}}},
              [&app](Request& req, Responder& res) { return import_documents(app, req, res); });
  r.add_async("GET", "/api/deals/{deal_id}/import/{filename}",
              {.summary = "Preview the import of one document; nothing is written",
               .tag = tag,
               .answer = json_answer("{record, summary}", import_preview_schema()),
               .errors = {{404, "No such deal, or no registered document of that name"},
                          {400, "The document cannot be imported; the detail says why"}}},
              [&app](Request& req, Responder& res) { return preview_import(app, req, res); });
}

}  // namespace tolvane
