// Rent rolls and T12s read from their tables without the model: the import
// of a deal's documents into parsed.json, and its preview.
#include "http/validate.hpp"
#include "importer/importer.hpp"
#include "ingest/raw_extract.hpp"
#include "json/arena.hpp"
#include "json/error_text.hpp"
#include "json/spans.hpp"
#include "routes/answer_schemas.hpp"
#include "routes/routes.hpp"
#include "store/helper_thread.hpp"
#include "text/text.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <system_error>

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

// `in_arena`: the record is made in an arena of its own, for a record that
// is written and dropped rather than handed on whole.
Outcome import_entry(const json::object& entry, bool in_arena) {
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
    auto arena = in_arena ? std::make_shared<ValueArena>() : nullptr;
    // What this file's reading finds, if anything, says where its import
    // goes, and the writing of the records after the last file's.
    forget_faster_cpu();
    json::value raw = extract_table_source(path, entry_page_range(entry), arena.get());
    on_faster_cpu([&] { out.record = importer::import_record(std::move(raw), doc_type, out.filename); });
    out.record->arena = std::move(arena);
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

// What stat (and the file's generation, where the file system keeps one)
// says of parsed.json: every write is a rename, so a file replaced since
// differs in inode, generation or change time.
struct Stamp {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  long long changed_ns = 0, modified_ns = 0;
  std::optional<unsigned> generation;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  Stamp s{true, st.st_ino, st.st_size, ns(st.st_ctim), ns(st.st_mtim), std::nullopt};
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    int generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) s.generation = static_cast<unsigned>(generation);
    ::close(fd);
  }
  return s;
}

// One record of parsed.json: where its text lies, the file name it names
// and whether it is an import (has an import report).
struct RecordEntry {
  std::size_t at = 0, size = 0;
  std::optional<std::string> filename;
  bool imported = false;
};

// Where the records lie in the parsed.json an import last wrote, by deal
// folder: the next import of the deal reads this instead of scanning the
// file again, when the file is still that one (same stamp, generation
// included). Its text is then read only when a record is copied through or
// compared.
class RecordIndexes {
 public:
  void put(const std::string& dir, const Stamp& stamp, std::vector<RecordEntry> entries) {
    if (!stamp.exists || !stamp.generation) return;  // no generation: not told apart safely
    std::lock_guard lock(mutex_);
    if (indexes_.size() >= MAX && !indexes_.count(dir)) indexes_.erase(indexes_.begin());
    indexes_[dir] = {stamp, std::move(entries)};
  }
  std::optional<std::vector<RecordEntry>> get(const std::string& dir, const Stamp& stamp) const {
    if (!stamp.exists || !stamp.generation) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = indexes_.find(dir);
    if (it == indexes_.end() || !(it->second.first == stamp)) return std::nullopt;
    return it->second.second;
  }

 private:
  static constexpr std::size_t MAX = 256;  // deals; a few entries each
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<Stamp, std::vector<RecordEntry>>> indexes_;
};

RecordIndexes& record_indexes() {
  static RecordIndexes indexes;
  return indexes;
}

// parsed.json as stored. The records are usually read as stretches of the
// file's text: a deal's records carry their documents' raw content, often
// megabytes, and an import only replaces the records of its own files, so
// the others are copied through as written. A file the scan leaves to the
// parser (old forms, NaN tokens, non-ASCII text) is read whole instead.
struct StoredRecords {
  std::string file;
  std::unique_ptr<std::string> text;  // the entries lie in it; null until needed with an index
  std::optional<std::vector<RecordEntry>> entries;
  json::array whole;  // when there are no entries
  Stamp stamp;

  // `indexed`: the index the last write left may stand for a scan.
  explicit StoredRecords(const std::string& dir, bool indexed = true) : file(join_path(dir, "parsed.json")) {
    stamp = stamp_of(file);
    if (!stamp.exists && !file_exists(file)) {
      entries.emplace();
      return;
    }
    if (indexed)
      if ((entries = record_indexes().get(dir, stamp))) return;
    text = std::make_unique<std::string>(read_file(file));
    auto spans = record_list_spans(*text);
    if (!spans) {
      whole = parsed_records_of(*text, file);
      return;
    }
    entries.emplace();
    for (const auto& e : *spans) {
      RecordEntry r{static_cast<std::size_t>(e.text.data() - text->data()), e.text.size(), filename_of(e),
                    e.object && member_named(e, "import") != nullptr};
      entries->push_back(std::move(r));
    }
  }

  // Whether the file is still the one read.
  bool current() const { return stamp.exists && stamp == stamp_of(file); }

  // Whether the text is at hand; when the entries came from an index, reads
  // it, false when it is not the file indexed after all (the records an
  // import writes are objects, so each entry must lie between braces).
  bool load_text() {
    if (text || !entries || entries->empty()) return true;
    auto t = std::make_unique<std::string>(read_file(file));
    if (static_cast<off_t>(t->size()) != stamp.size || !current()) return false;
    for (const auto& e : *entries)
      if (e.at + e.size > t->size() || e.size < 2 || (*t)[e.at] != '{' || (*t)[e.at + e.size - 1] != '}') return false;
    text = std::move(t);
    return true;
  }

  std::string_view text_of(const RecordEntry& e) const { return std::string_view(*text).substr(e.at, e.size); }

  // The file name a stored record names, if it names one.
  static std::optional<std::string> filename_of(const ElementSpan& e) {
    const MemberSpan* m = e.object ? member_named(e, "filename") : nullptr;
    if (!m || m->value.empty() || m->value.front() != '"') return std::nullopt;
    if (m->value.find('\\') == std::string_view::npos) return std::string(m->value.substr(1, m->value.size() - 2));
    return std::string(parse_json(m->value).get_string());
  }

  // The model's reading of the file (a record of that name without an
  // import report), when one is stored; the text must be at hand.
  std::optional<json::object> model_record(std::string_view filename) const {
    if (!entries) {
      for (const auto& r : whole)
        if (r.is_object() && get_string(r.get_object(), "filename") == filename && !find_key(r.get_object(), "import"))
          return r.get_object();
      return std::nullopt;
    }
    for (const auto& e : *entries)
      if (!e.imported && e.filename == filename) return parse_json(text_of(e)).as_object();
    return std::nullopt;
  }
};

// Hands text to an atomic file in pieces of about 256 KB, written by a thread
// of its own: the copy of one piece to the disk's cache, and the start of
// its write-back, overlap the making of the next. At most a few pieces wait.
// A third thread flushes what is written, a megabyte at a time: a flush here
// takes time by the bytes it covers, so the commit's own waits for the tail.
class PieceWriter {
 public:
  explicit PieceWriter(AtomicFile& file) : file_(file), thread_([this] { run(); }) {
    flush_fd_ = file.duplicate();
    if (flush_fd_ < 0) return;
    try {
      flusher_ = HelperThread([this] { flush_ahead(); });
    } catch (const std::system_error&) {  // no thread to be had: the commit flushes it all
      ::close(flush_fd_);
      flush_fd_ = -1;
    }
  }
  ~PieceWriter() { stop(); }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  void put(std::string_view t) {
    size_ += t.size();
    buffer_.append(t);
    if (buffer_.size() >= PIECE) hand_on();
  }

  // The bytes put so far.
  std::size_t size() const { return size_; }

  // The same for text that lasts until finish() returns: a long one is
  // written from where it lies, not copied.
  void put_lasting(std::string_view t) {
    if (t.size() < PIECE) return put(t);
    size_ += t.size();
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
  static constexpr std::size_t PIECE = 256 * 1024, WAITING = 4, FLUSH_STEP = 1 << 20;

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
    if (spin_) spin_until([&] { return queued_.load(std::memory_order_acquire) < WAITING; }, CREATOR_SPIN);
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < WAITING; });
    queue_.push_back(std::move(p));
    queued_.store(queue_.size(), std::memory_order_release);
    ready_.notify_one();
  }

  void stop() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        done_.store(true, std::memory_order_release);
      }
      ready_.notify_one();
      thread_.join();
    }
    if (flusher_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        flushed_all_ = true;
      }
      to_flush_.notify_one();
      flusher_.join();
    }
    if (flush_fd_ >= 0) ::close(flush_fd_);
    flush_fd_ = -1;
  }

  // Flushes while more is written; a failure is the commit's to find.
  void flush_ahead() {
    std::size_t flushed = 0;
    for (;;) {
      std::size_t written;
      {
        std::unique_lock lock(mutex_);
        to_flush_.wait(lock, [&] { return flushed_all_ || written_ - flushed >= FLUSH_STEP; });
        if (flushed_all_) return;
        written = written_;
      }
      ::fdatasync(flush_fd_);
      flushed = written;
    }
  }

  void run() {
    for (;;) {
      Piece piece;
      if (spin_)
        spin_until(
            [&] { return queued_.load(std::memory_order_acquire) > 0 || done_.load(std::memory_order_acquire); },
            HELPER_SPIN);
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        piece = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
        room_.notify_one();
      }
      if (error_) continue;  // after a failure, only drained
      try {
        const std::string_view text = piece.owned.empty() ? piece.lasting : std::string_view(piece.owned);
        file_.write(text);
        bool flush = false;
        {
          std::lock_guard lock(mutex_);
          written_ += text.size();
          flush = written_ >= next_flush_;
          if (flush) next_flush_ = written_ + FLUSH_STEP;
        }
        if (flush) to_flush_.notify_one();
      } catch (...) {
        error_ = std::current_exception();
      }
    }
  }

  AtomicFile& file_;
  std::size_t size_ = 0;
  std::string buffer_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Piece> queue_;
  // Set under the lock, and read without it while a wait spins; as is
  // queued_, queue_.size().
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> queued_{0};
  const bool spin_ = several_cpus();
  std::exception_ptr error_;  // the writing thread's; read after it is joined
  // The flushing thread's: what the file holds, when next to flush, its end.
  int flush_fd_ = -1;
  std::size_t written_ = 0, next_flush_ = FLUSH_STEP;
  bool flushed_all_ = false;
  std::condition_variable to_flush_;
  HelperThread thread_;  // started once the rest is made
  HelperThread flusher_;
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
  if (!stored || !stored->current()) stored.emplace(dir);
  std::set<std::string> put_names;
  for (const auto& r : records) put_names.insert(get_string(r.record, "filename"));
  // The text of the records kept or compared, when the index of the last
  // write stood for the scan; scanned after all if it is not that file.
  if (stored->entries && !stored->text) {
    bool needed = false;
    for (const auto& e : *stored->entries)
      needed = needed || !e.filename || !put_names.count(*e.filename) || !e.imported;
    if (needed && !stored->load_text()) stored.emplace(dir, false);
  }
  // Records are put in turn, each replacing every earlier one of its name:
  // only the last record of a name stays, and a name's stored model reading
  // is compared once, against the first record of that name.
  std::set<std::string> compared;
  std::vector<bool> stays(records.size(), true);
  for (std::size_t r = 0; r < records.size(); ++r) {
    const json::object& record = records[r].record;
    std::string name = get_string(record, "filename");
    json::object summary = importer::import_summary(records[r]);
    if (compared.insert(name).second)
      if (auto model = stored->model_record(name)) {
        // The comparison reads the units as objects: made here for it.
        json::object parsed = record.at("parsed").as_object();
        if (records[r].units.size() > 0) parsed["units"] = records[r].units.objects();
        json::object reading{{"doc_type", record.at("doc_type")}, {"parsed", std::move(parsed)}};
        summary["differences"] = importer::compare_readings(*model, reading);
      }
    for (std::size_t later = r + 1; later < records.size(); ++later)
      if (get_string(records[later].record, "filename") == name) stays[r] = false;
    summaries.push_back(std::move(summary));
  }
  const std::string& file = stored->file;
  if (!stored->entries) {
    for (std::size_t r = 0; r < records.size(); ++r)
      if (stays[r]) put_parsed_record(stored->whole, std::move(records[r]).filled());
    write_json(file, json::value(std::move(stored->whole)));
    return summaries;
  }
  AtomicFile out(file);
  PieceWriter w(out);
  std::vector<RecordEntry> written;  // the index of the new file
  auto next_element = [&] { w.put(written.empty() ? "[\n  " : ",\n  "); };
  for (const auto& e : *stored->entries) {
    if (e.filename && put_names.count(*e.filename)) continue;
    next_element();
    RecordEntry kept = e;
    kept.at = w.size();
    w.put_lasting(stored->text_of(e));
    written.push_back(std::move(kept));
  }
  std::function<void(std::string_view)> sink = [&](std::string_view t) { w.put(t); };
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (!stays[r]) continue;
    next_element();
    const std::size_t at = w.size();
    records[r].write_file(1, sink);
    written.push_back({at, w.size() - at, get_string(records[r].record, "filename"), true});
  }
  w.put(written.empty() ? "[]" : "\n]");
  w.finish();
  const ino_t inode = out.inode();
  replaced = out.commit_holding_replaced();
  // Indexed only as the file this wrote: one put at the name by another
  // program the moment after the rename is not taken for it.
  if (Stamp now = stamp_of(file); now.inode == inode) record_indexes().put(dir, now, std::move(written));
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
    std::promise<StoredRecords> early_promise;
    std::future<StoredRecords> early = early_promise.get_future();
    HelperThread early_thread([&dir, &early_promise] {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);  // this thread only; it ends here
      try {
        early_promise.set_value(StoredRecords(dir));
      } catch (...) {
        early_promise.set_exception(std::current_exception());
      }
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
        outcomes.push_back(import_entry(*entry, true));
      }
    } else {
      for (const auto& d : documents)
        if (d.is_object() && importable_type(get_string(d.get_object(), "doc_type")))
          outcomes.push_back(import_entry(d.get_object(), true));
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
      on_faster_cpu([&] { imported = store_records(dir, records, stored, replaced); });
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
    Outcome o = import_entry(*entry, false);
    if (!o.record) throw HttpError(400, o.reason);
    json::object record = std::move(*o.record).filled();
    json::object summary = importer::import_summary(record);
    if (auto model = StoredRecords(dir, false).model_record(filename))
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
