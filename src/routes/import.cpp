// Rent rolls and T12s read from their tables without the model: the import
// of a deal's documents into parsed.json, and its preview.
#include "http/validate.hpp"
#include "importer/importer.hpp"
#include "ingest/raw_extract.hpp"
#include "json/error_text.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"
#include "store/parsed_file.hpp"
#include "text/text.hpp"

#include <optional>
#include <set>

namespace tolvane {

namespace {

// With the default nullptr, a body without filenames leaves the member a non-array, and
// import_documents then takes every rent roll and T12; a given list, even an empty one, names
// exactly the documents to import.
const std::vector<FieldDecl> IMPORT_IN = {{"filenames", FieldType::List, false, true, nullptr, FieldType::String}};

// Only these two types are imported: import_entry refuses every other type, and the default
// selection picks only these.
bool importable_type(std::string_view doc_type) { return doc_type == "rent_roll" || doc_type == "t12"; }

// The record of one document, or the reason it cannot be imported.
struct Outcome {
  // The name as registered, reported with either the record or the reason.
  std::string filename;
  // Set only when the import succeeded; left empty whenever a reason is recorded.
  std::optional<importer::ImportedRecord> record;
  std::string reason;
};

// Checks the registered type first, then the file kind, then reads and imports, stopping at the
// first refusal.
Outcome import_entry(const json::object& entry) {
  Outcome out;
  out.filename = get_string(entry, "filename");
  std::string doc_type = get_string(entry, "doc_type");
  if (!importable_type(doc_type)) {
    // A blank type is named as such; for example, doc_type "" gives "registered as no type; only
    // rent_roll and t12 documents are imported".
    out.reason = "registered as " + (doc_type.empty() ? std::string("no type") : doc_type) +
                 "; only rent_roll and t12 documents are imported";
    return out;
  }
  // A file kind without a table reader is refused before any disk read.
  if (!table_source_name(out.filename)) {
    out.reason = "only xlsx, xlsm, csv and pdf files are imported";
    return out;
  }
  // ImportRefused is caught first so its own text becomes the reason; any other failure from
  // reading or importing is reported as an unreadable file.
  try {
    json::value raw = extract_table_source(get_string(entry, "path"), entry_page_range(entry));
    out.record = importer::import_record(std::move(raw), doc_type, out.filename);
  } catch (const importer::ImportRefused& e) {
    out.reason = e.text();
  } catch (const std::exception& e) {
    out.reason = "the file cannot be read: " + error_text(e);
  }
  return out;
}

// Returns the first object entry with that filename, or null; the pointer is valid only while the
// documents array lives.
const json::object* entry_named(const json::array& documents, std::string_view filename) {
  for (const auto& d : documents)
    if (d.is_object() && get_string(d.get_object(), "filename") == filename) return &d.get_object();
  return nullptr;
}

// The answer's summary of each record, with where the model's stored
// reading of the same file differs (compared once a name, against the
// first record of that name).
json::array summaries_of(const std::vector<importer::ImportedRecord>& records, const ParsedFile& stored) {
  json::array summaries;
  std::set<std::string> compared;
  for (const auto& r : records) {
    json::object summary = importer::import_summary(r);
    const std::string name = get_string(r.record, "filename");
    if (compared.insert(name).second)
      if (const json::object* model = stored.model_reading(name)) {
        // The comparison reads the units as objects: made here for it.
        json::object parsed = r.record.at("parsed").as_object();
        // Units are added only when there are some, so an empty unit list leaves the parsed object
        // as the record holds it.
        if (r.units.size() > 0) parsed["units"] = r.units.objects();
        json::object reading{{"doc_type", r.record.at("doc_type")}, {"parsed", std::move(parsed)}};
        summary["differences"] = importer::compare_readings(*model, reading);
      }
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

asio::awaitable<void> import_documents(const AppState& app, Request& req, Responder& res) {
  std::string dir = require_deal_info(app, req.param(0));
  std::optional<std::vector<std::string>> names;
  // A missing or blank body means no list, so every importable document is taken.
  if (req.has_body && trim(req.body) != "") {
    json::object body = validate_body(req, IMPORT_IN);
    if (body["filenames"].is_array()) {
      names.emplace();
      for (const auto& n : body["filenames"].get_array()) names->emplace_back(n.get_string());
    }
  }
  json::object answer = co_await offload([&] {
    // Everything from reading deal_info.json to rewriting parsed.json runs under the deal folder's
    // lock, so a parse or another import cannot interleave with this read-modify-write.
    auto lock = lock_folder(dir);
    json::value deal = read_json(join_path(dir, "deal_info.json"));
    const json::array& documents = deal_documents(deal);

    // The documents to import: each named one, else every rent roll and T12.
    std::vector<const json::object*> entries;
    json::array skipped;
    if (names) {
      for (const auto& n : *names) {
        // An unregistered name is only skipped, not an error; a registered name of the wrong type
        // still reaches import_entry and is skipped there with its reason.
        if (const json::object* entry = entry_named(documents, n)) entries.push_back(entry);
        else skipped.emplace_back(json::object{{"filename", n}, {"reason", "no registered document of that name"}});
      }
    } else {
      for (const auto& d : documents)
        if (d.is_object() && importable_type(get_string(d.get_object(), "doc_type"))) entries.push_back(&d.get_object());
    }
    // parsed.json scanned before any document is read: its text is let go
    // before their rows are made.
    std::set<std::string> filenames;
    for (const json::object* entry : entries) filenames.insert(get_string(*entry, "filename"));
    ParsedFile stored(dir, filenames);

    // Each read and imported.
    std::vector<importer::ImportedRecord> records;
    for (const json::object* entry : entries) {
      Outcome o = import_entry(*entry);
      if (o.record) records.push_back(std::move(*o.record));
      else skipped.emplace_back(json::object{{"filename", o.filename}, {"reason", o.reason}});
    }

    // Merged into parsed.json: each file's records replaced by its new one.
    json::array imported;
    // With no record read, parsed.json is not written and imported stays an empty list.
    if (!records.empty()) {
      imported = summaries_of(records, stored);
      std::vector<ParsedFile::NewRecord> written;
      for (const auto& r : records)
        written.push_back({get_string(r.record, "filename"), [&r](const auto& sink) { r.write_file(1, sink); }});
      // stored is consumed by the replace and not used afterwards.
      std::move(stored).replace(written);
    }
    return json::object{{"imported", std::move(imported)}, {"skipped", std::move(skipped)}};
  });
  co_await res.respond(Response::json_answer(answer));
}

// Reads like the import but takes no lock and writes nothing; an unknown name answers 404 and a
// refused document 400 with its reason.
asio::awaitable<void> preview_import(const AppState& app, Request& req, Responder& res) {
  std::string dir = require_deal_info(app, req.param(0));
  std::string filename = req.param(1);
  json::object answer = co_await offload([&] {
    json::value deal = read_json(join_path(dir, "deal_info.json"));
    const json::object* entry = entry_named(deal_documents(deal), filename);
    if (!entry) throw HttpError(404, "Document not found");
    Outcome o = import_entry(*entry);
    if (!o.record) throw HttpError(400, o.reason);
    json::object record = std::move(*o.record).filled();
    json::object summary = importer::import_summary(record);
    // The stored file is scanned for this one name only, just to find the model's reading to
    // compare against.
    if (const json::object* model = ParsedFile(dir, {filename}).model_reading(filename))
      summary["differences"] = importer::compare_readings(*model, record);
    return json::object{{"record", std::move(record)}, {"summary", std::move(summary)}};
  });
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
  // The filename segment is matched against the registered filenames exactly as given.
  r.add_async("GET", "/api/deals/{deal_id}/import/{filename}",
              {.summary = "Preview the import of one document; nothing is written",
               .tag = tag,
               .answer = json_answer("{record, summary}", import_preview_schema()),
               .errors = {{404, "No such deal, or no registered document of that name"},
                          {400, "The document cannot be imported; the detail says why"}}},
              [&app](Request& req, Responder& res) { return preview_import(app, req, res); });
}

}  // namespace tolvane
