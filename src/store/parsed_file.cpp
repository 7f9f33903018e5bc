#include "store/parsed_file.hpp"

#include "json/spans.hpp"
#include "store/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tolvane {

namespace {

// The new file is handed to the disk in pieces of about this size: the
// text is never held whole, and the write-back of the first megabytes
// starts while the rest is written (AtomicFile::write).
constexpr std::size_t PIECE = 256 * 1024;

// The file name a stored record names, if it names one.
std::optional<std::string> filename_of(const ElementSpan& e) {
  const MemberSpan* m = e.object ? member_named(e, "filename") : nullptr;
  if (!m || m->value.empty() || m->value.front() != '"') return std::nullopt;
  if (m->value.find('\\') == std::string_view::npos) return std::string(m->value.substr(1, m->value.size() - 2));
  return std::string(parse_json(m->value).get_string());
}

}  // namespace

json::array parsed_records_of(std::string_view text, const std::string& file) {
  json::value stored;
  try {
    stored = parse_record(text, file);
  } catch (const std::exception& e) {
    throw std::runtime_error(file + ": " + e.what());  // as read_json words it
  }
  if (!stored.is_array()) throw std::runtime_error("parsed.json is not a list");
  return std::move(stored.get_array());
}

ParsedFile::ParsedFile(const std::string& dir, const std::set<std::string>& compared)
    : file_(join_path(dir, "parsed.json")) {
  fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno != ENOENT) fail(errno);
    entries_.emplace();
    return;
  }
  const std::string text = read_all();
  auto spans = record_list_spans(text);
  if (!spans) {
    whole_ = parsed_records_of(text, file_);
    for (const auto& r : whole_)
      if (r.is_object() && !find_key(r.get_object(), "import")) {
        std::string name = get_string(r.get_object(), "filename");
        if (compared.count(name) && !model_readings_.count(name)) model_readings_[name] = r.get_object();
      }
    return;
  }
  entries_.emplace();
  for (const auto& e : *spans) {
    Entry entry{static_cast<std::size_t>(e.text.data() - text.data()), e.text.size(), filename_of(e)};
    if (entry.filename && compared.count(*entry.filename) && !model_readings_.count(*entry.filename) &&
        !member_named(e, "import")) {
      json::object& reading = model_readings_[*entry.filename];
      if (const MemberSpan* parsed = member_named(e, "parsed")) reading["parsed"] = parse_json(parsed->value);
    }
    entries_->push_back(std::move(entry));
  }
}

ParsedFile::~ParsedFile() {
  if (fd_ >= 0) ::close(fd_);
}

const json::object* ParsedFile::model_reading(const std::string& filename) const {
  auto it = model_readings_.find(filename);
  return it == model_readings_.end() ? nullptr : &it->second;
}

void ParsedFile::replace(const std::vector<NewRecord>& records) && {
  std::vector<const NewRecord*> last;  // of each name, in order
  for (const auto& r : records) {
    std::erase_if(last, [&](const NewRecord* p) { return p->filename == r.filename; });
    last.push_back(&r);
  }
  std::set<std::string> names;
  for (const auto& r : records) names.insert(r.filename);

  AtomicFile out(file_);
  std::string buffer;
  buffer.reserve(PIECE);
  const Sink put = [&](std::string_view t) {
    if (buffer.size() + t.size() > PIECE) {
      out.write(buffer);
      buffer.clear();
    }
    if (t.size() >= PIECE) out.write(t);  // a long text goes as it is
    else buffer += t;
  };
  bool first = true;
  auto next_element = [&] {
    put(first ? "[\n  " : ",\n  ");
    first = false;
  };
  if (entries_) {
    for (const auto& e : *entries_) {
      if (e.filename && names.count(*e.filename)) continue;
      next_element();
      copy_through(e, put);
    }
  } else {
    for (const auto& r : whole_) {
      const json::value* f = r.is_object() ? find_key(r.get_object(), "filename") : nullptr;
      if (f && f->is_string() && names.count(std::string(f->get_string()))) continue;
      next_element();
      dump_file_pieces(r, 1, put);
    }
  }
  for (const NewRecord* r : last) {
    next_element();
    r->write(put);
  }
  put(first ? "[]" : "\n]");
  out.write(buffer);
  out.commit();
}

void ParsedFile::fail(int e) const { throw std::runtime_error("cannot read " + file_ + ": " + std::strerror(e)); }

// The whole file; its size and time are kept, to tell a change by another
// program before its records are copied.
std::string ParsedFile::read_all() {
  if (::fstat(fd_, &scanned_) != 0) fail(errno);
  std::string text(static_cast<std::size_t>(std::max<off_t>(scanned_.st_size, 0)), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd_, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// A stored record's text, from the file as scanned. Every write of ours
// replaces a file whole, and the caller holds the deal's lock: only another
// program writing into the file in place changes it, and then nothing is
// copied.
void ParsedFile::copy_through(const Entry& e, const Sink& put) const {
  struct stat now {};
  if (::fstat(fd_, &now) != 0) fail(errno);
  if (now.st_size != scanned_.st_size || now.st_mtim.tv_sec != scanned_.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != scanned_.st_mtim.tv_nsec)
    throw std::runtime_error(file_ + " was changed by another program while it was being replaced");
  std::string piece;
  for (std::size_t done = 0; done < e.size;) {
    piece.resize(std::min(PIECE, e.size - done));
    ssize_t n = ::pread(fd_, piece.data(), piece.size(), static_cast<off_t>(e.at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    if (n == 0) fail(EIO);
    put(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tolvane
