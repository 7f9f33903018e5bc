// Rent rolls and T12s read from their tables without the model: the import
// of a deal's documents into parsed.json, and its preview.
#include "http/validate.hpp"
#include "importer/importer.hpp"
#include "ingest/raw_extract.hpp"
#include "json/error_text.hpp"
#include "json/spans.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"
#include "text/text.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

namespace tolvane {

namespace {

const std::vector<FieldDecl> IMPORT_IN = {{"filenames", FieldType::List, false, true, nullptr, FieldType::String}};

bool importable_type(std::string_view doc_type) { return doc_type == "rent_roll" || doc_type == "t12"; }

// The record of one document, or the reason it cannot be imported.
struct Outcome {
  std::string filename;
  std::optional<importer::ImportedRecord> record;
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
    out.record = importer::import_record(std::move(raw), doc_type, out.filename);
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

// parsed.json as stored. The records are usually read as stretches of the
// file's text: a deal's records carry their documents' raw content, often
// megabytes, and an import only replaces the records of its own files, so
// the others are copied through as written. A file the scan leaves to the
// parser (old forms, NaN tokens, non-ASCII text) is read whole instead.
struct StoredRecords {
  std::unique_ptr<std::string> text;  // the spans point into it, wherever this moves
  std::optional<std::vector<ElementSpan>> spans;
  json::array whole;  // when there are no spans

  // What stat says of the file as read: replaced files (every write is a
  // rename) differ in inode or change time.
  struct Stamp {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    long long changed_ns = 0, modified_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp;

  static Stamp stamp_of(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
    return {true, st.st_ino, st.st_size, ns(st.st_ctim), ns(st.st_mtim)};
  }

  explicit StoredRecords(const std::string& dir) {
    std::string file = join_path(dir, "parsed.json");
    stamp = stamp_of(file);
    if (!file_exists(file)) {
      spans.emplace();
      return;
    }
    text = std::make_unique<std::string>(read_file(file));
    spans = record_list_spans(*text);
    if (!spans) whole = parsed_records_of(*text, file);
  }

  // Whether the file is still the one read.
  bool current(const std::string& dir) const { return stamp.exists && stamp == stamp_of(join_path(dir, "parsed.json")); }

  // The file name a stored record names, if it names one.
  static std::optional<std::string> filename_of(const ElementSpan& e) {
    const MemberSpan* m = e.object ? member_named(e, "filename") : nullptr;
    if (!m || m->value.empty() || m->value.front() != '"') return std::nullopt;
    if (m->value.find('\\') == std::string_view::npos) return std::string(m->value.substr(1, m->value.size() - 2));
    return std::string(parse_json(m->value).get_string());
  }

  // The model's reading of the file (a record of that name without an
  // import report), when one is stored.
  std::optional<json::object> model_record(std::string_view filename) const {
    if (!spans) {
      for (const auto& r : whole)
        if (r.is_object() && get_string(r.get_object(), "filename") == filename && !find_key(r.get_object(), "import"))
          return r.get_object();
      return std::nullopt;
    }
    for (const auto& e : *spans)
      if (!member_named(e, "import") && filename_of(e) == filename) return parse_json(e.text).as_object();
    return std::nullopt;
  }
};

// Hands text to an atomic file in pieces of about 64 KB, written by a thread
// of its own: the copy of one piece to the disk's cache, and the start of
// its write-back, overlap the making of the next. At most a few pieces wait.
class PieceWriter {
 public:
  explicit PieceWriter(AtomicFile& file) : file_(file), thread_([this] { run(); }) {}
  ~PieceWriter() { stop(); }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  void put(std::string_view t) {
    buffer_.append(t);
    if (buffer_.size() >= PIECE) hand_on();
  }

  // The same for text that lasts until finish() returns: a long one is
  // written from where it lies, not copied.
  void put_lasting(std::string_view t) {
    if (t.size() < PIECE) return put(t);
    hand_on();
    enqueue({std::string(), t});
  }

  // Writes what is left and waits for the thread; throws what writing threw.
  void finish() {
    hand_on();
    stop();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  static constexpr std::size_t PIECE = 64 * 1024, WAITING = 4;

  struct Piece {
    std::string owned;
    std::string_view lasting;  // when owned is empty
  };

  void hand_on() {
    if (buffer_.empty()) return;
    enqueue({std::move(buffer_), {}});
    buffer_ = std::string();
    buffer_.reserve(PIECE + 4096);
  }

  void enqueue(Piece p) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < WAITING; });
    queue_.push_back(std::move(p));
    ready_.notify_one();
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  void run() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        piece = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      if (error_) continue;  // after a failure, only drained
      try {
        file_.write(piece.owned.empty() ? piece.lasting : std::string_view(piece.owned));
      } catch (...) {
        error_ = std::current_exception();
      }
    }
  }

  AtomicFile& file_;
  std::string buffer_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Piece> queue_;
  bool done_ = false;
  std::exception_ptr error_;  // the writing thread's; read after it is joined
  std::thread thread_;        // last: started once the rest is made
};

// Replaces every record of each imported file by its new record (objects),
// at the end, in one atomic write under the deal's lock. Returns the answer
// summaries. The records, the file as read and the file replaced (held open
// in `replaced`) are left to the caller to drop: releasing megabytes is no
// part of the answer.
json::array store_records(const std::string& dir, std::vector<importer::ImportedRecord>& records,
                          std::optional<StoredRecords>& stored, ReplacedFile& replaced) {
  json::array summaries;
  auto lock = lock_folder(dir);
  // Read beside the documents, before the lock: read again unless unchanged.
  if (!stored || !stored->current(dir)) stored.emplace(dir);
  // Records are put in turn, each replacing every earlier one of its name:
  // only the last record of a name stays, and a name's stored model reading
  // is compared once, against the first record of that name.
  std::set<std::string> put_names;
  std::vector<bool> stays(records.size(), true);
  for (std::size_t r = 0; r < records.size(); ++r) {
    const json::object& record = records[r].record;
    std::string name = get_string(record, "filename");
    json::object summary = importer::import_summary(records[r]);
    if (!put_names.count(name))
      if (auto model = stored->model_record(name)) {
        // The comparison reads the units as objects: made here for it.
        json::object parsed = record.at("parsed").as_object();
        if (records[r].units.size() > 0) parsed["units"] = records[r].units.objects();
        json::object reading{{"doc_type", record.at("doc_type")}, {"parsed", std::move(parsed)}};
        summary["differences"] = importer::compare_readings(*model, reading);
      }
    put_names.insert(name);
    for (std::size_t later = r + 1; later < records.size(); ++later)
      if (get_string(records[later].record, "filename") == name) stays[r] = false;
    summaries.push_back(std::move(summary));
  }
  std::string file = join_path(dir, "parsed.json");
  if (!stored->spans) {
    for (std::size_t r = 0; r < records.size(); ++r)
      if (stays[r]) put_parsed_record(stored->whole, std::move(records[r]).filled());
    write_json(file, json::value(std::move(stored->whole)));
    return summaries;
  }
  AtomicFile out(file);
  PieceWriter w(out);
  bool first = true;
  auto next_element = [&] {
    w.put(first ? "[\n  " : ",\n  ");
    first = false;
  };
  for (const auto& e : *stored->spans) {
    auto name = StoredRecords::filename_of(e);
    if (name && put_names.count(*name)) continue;
    next_element();
    w.put_lasting(e.text);
  }
  std::function<void(std::string_view)> sink = [&](std::string_view t) { w.put(t); };
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (!stays[r]) continue;
    next_element();
    records[r].write_file(1, sink);
  }
  w.put(first ? "[]" : "\n]");
  w.finish();
  replaced = out.commit_holding_replaced();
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
  // The records (raw content and all), parsed.json as read and the file it
  // replaced are dropped on the work pool once the answer is sent.
  std::vector<importer::ImportedRecord> records;
  std::optional<StoredRecords> stored;
  ReplacedFile replaced;
  auto work = [&]() {
    json::value deal = read_json(join_path(dir, "deal_info.json"));
    const json::array& documents = deal_documents(deal);
    // parsed.json (often megabytes) is read and scanned on a second thread
    // while the documents are read; its failures count only if it is used.
    // That thread yields to the document's reading (itself on two threads):
    // it has until the record is written, and takes the time they leave.
    std::future<StoredRecords> early = std::async(std::launch::async, [&dir] {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);  // this thread only; it ends here
      return StoredRecords(dir);
    });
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
    for (auto& o : outcomes) {
      if (o.record) records.push_back(std::move(*o.record));
      else skipped.emplace_back(json::object{{"filename", o.filename}, {"reason", o.reason}});
    }
    json::array imported;
    if (!records.empty()) {
      try {
        stored.emplace(early.get());
      } catch (const std::exception&) {
        // Read again under the lock, where its failure is reported as before.
      }
      imported = store_records(dir, records, stored, replaced);
    }
    return json::object{{"imported", std::move(imported)}, {"skipped", std::move(skipped)}};
  };
  json::object answer = co_await offload(work);
  co_await res.respond(Response::json_answer(answer));
  struct Spent {
    std::vector<importer::ImportedRecord> records;
    std::optional<StoredRecords> stored;
    ReplacedFile replaced;
  };
  asio::post(work_pool(), [spent = std::make_shared<Spent>(
                               Spent{std::move(records), std::move(stored), std::move(replaced)})]() mutable {
    spent.reset();
  });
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
    json::object record = std::move(*o.record).filled();
    json::object summary = importer::import_summary(record);
    if (auto model = StoredRecords(dir).model_record(filename))
      summary["differences"] = importer::compare_readings(*model, record);
    return json::object{{"record", std::move(record)}, {"summary", std::move(summary)}};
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
