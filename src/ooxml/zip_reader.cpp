#include "ooxml/zip_reader.hpp"

#include <filesystem>

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace tolvane {

namespace {

std::string zip_message(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string msg = zip_error_strerror(&err);
  zip_error_fini(&err);
  return msg;
}

std::string trim_slash(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return std::string(name);
}

}  // namespace

ZipReader::ZipReader(const std::string& path, ZipLimits limits) : limits_(limits) {
  int code = 0;
  zip_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!zip_) {
    if (code == ZIP_ER_NOZIP)
      throw OoxmlError("File is not a zip file (an encrypted or legacy Office file?)");
    throw OoxmlError("Cannot open package: " + zip_message(code));
  }
  std::error_code ec;
  archive_size_ = std::filesystem::file_size(path, ec);
  if (ec) archive_size_ = 0;
}

ZipReader::~ZipReader() {
  if (zip_) zip_discard(zip_);
}

std::string ZipReader::inflate_whole(std::uint64_t index, std::uint64_t packed, std::uint64_t size,
                                     std::uint32_t crc, std::string_view name) {
  // The directory's sizes are the file's own word: packed data larger than
  // the whole file is a damaged (or hostile) entry, not a buffer to allocate.
  if (packed > archive_size_)
    throw OoxmlError("Damaged package part " + trim_slash(name) + ": its entry claims more data than the file holds");
  std::string in;
  {
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen_index(zip_, index, ZIP_FL_COMPRESSED),
                                                          &zip_fclose);
    if (!f) {
      int code = zip_error_code_zip(zip_get_error(zip_));
      throw OoxmlError("Cannot open package part " + trim_slash(name) + ": " + zip_message(code));
    }
    in.resize(static_cast<std::size_t>(packed));
    std::size_t got = 0;
    while (got < in.size()) {
      zip_int64_t n = zip_fread(f.get(), in.data() + got, in.size() - got);
      if (n <= 0) throw OoxmlError("Damaged package part " + trim_slash(name) + ": cut short");
      got += static_cast<std::size_t>(n);
    }
  }
  if (!decompressor_) {
    decompressor_.reset(libdeflate_alloc_decompressor());
    if (!decompressor_) throw std::bad_alloc();
  }
  std::string out;
  out.resize(static_cast<std::size_t>(size));
  // No "actual size" argument: the stream must fill the buffer exactly.
  libdeflate_result r =
      libdeflate_deflate_decompress(decompressor_.get(), in.data(), in.size(), out.data(), out.size(), nullptr);
  if (r != LIBDEFLATE_SUCCESS)
    throw OoxmlError("Damaged package part " + trim_slash(name) +
                     (r == LIBDEFLATE_INSUFFICIENT_SPACE ? ": inflates beyond its declared size" : ": bad data"));
  if (static_cast<std::uint32_t>(libdeflate_crc32(0, out.data(), out.size())) != crc)
    throw OoxmlError("Damaged package part " + trim_slash(name) + ": checksum mismatch");
  return out;
}

void ZipReader::DecompressorFree::operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }

std::int64_t ZipReader::locate(std::string_view name) const {
  std::string n = trim_slash(name);
  zip_int64_t idx = zip_name_locate(zip_, n.c_str(), 0);
  if (idx < 0) idx = zip_name_locate(zip_, n.c_str(), ZIP_FL_NOCASE);
  return idx;
}

bool ZipReader::has(std::string_view name) const { return locate(name) >= 0; }

std::optional<std::string> ZipReader::read_if_exists(std::string_view name) {
  if (!has(name)) return std::nullopt;
  return read(name);
}

bool ZipReader::over_limits(std::uint64_t size, std::uint64_t packed) const {
  // Written so that no sum or product of the entry's claimed sizes can wrap.
  if (total_ > limits_.max_total || size > limits_.max_total - total_) return true;
  const std::uint64_t ratio = limits_.max_ratio;
  return size > limits_.ratio_floor && (ratio == 0 || (packed <= UINT64_MAX / ratio && size > packed * ratio));
}

ZipReader::Entry ZipReader::entry(std::string_view name) {
  std::int64_t idx = locate(name);
  if (idx < 0) throw OoxmlError("Package part is missing: " + trim_slash(name));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(idx), 0, &st) != 0)
    throw OoxmlError("Cannot read package part: " + trim_slash(name));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    throw OoxmlError("Package part is encrypted: " + trim_slash(name));
  Entry e;
  e.index = static_cast<std::uint64_t>(idx);
  e.sized = (st.valid & ZIP_STAT_SIZE) != 0;
  e.declared = e.sized ? st.size : 0;
  e.packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  e.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
  if (over_limits(e.declared, e.packed))
    throw OoxmlError("Package part inflates beyond the allowed size: " + trim_slash(name));
  e.inflatable = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_DEFLATE && e.sized &&
                 (st.valid & ZIP_STAT_CRC) && (st.valid & ZIP_STAT_COMP_SIZE) && e.declared > 0;
  return e;
}

std::string ZipReader::read(std::string_view name) {
  const Entry e = entry(name);
  const bool sized = e.sized;
  const std::uint64_t declared = e.declared;
  const std::uint64_t packed = e.packed;
  const std::int64_t idx = static_cast<std::int64_t>(e.index);
  auto over_limits = [&](std::uint64_t size) { return this->over_limits(size, packed); };

  // A deflated member of known size and checksum is inflated in one call
  // (libdeflate, about twice zlib's speed) into a buffer of exactly its
  // declared size, so it cannot inflate beyond what the limits allowed.
  if (e.inflatable) {
    std::string out = inflate_whole(e.index, packed, declared, e.crc, name);
    total_ += out.size();
    return out;
  }

  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(
      zip_fopen_index(zip_, static_cast<zip_uint64_t>(idx), 0), &zip_fclose);
  if (!f) {
    int code = zip_error_code_zip(zip_get_error(zip_));
    throw OoxmlError("Cannot open package part " + trim_slash(name) + ": " + zip_message(code));
  }
  std::string out;
  // The declared size is only a hint: the stream itself is what gets capped.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, 64u << 20)));
  char buf[1 << 16];
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) {
      int code = zip_error_code_zip(zip_file_get_error(f.get()));
      throw OoxmlError("Damaged package part " + trim_slash(name) + ": " + zip_message(code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if ((sized && out.size() > declared) || over_limits(out.size()))
      throw OoxmlError("Package part inflates beyond the allowed size: " + trim_slash(name));
  }
  total_ += out.size();
  return out;
}

namespace {

// A member already read whole, handed out in pieces.
class HeldPart : public ZipPart {
 public:
  explicit HeldPart(std::string data) : data_(std::move(data)) {}
  std::size_t read(std::string& out, std::size_t max) override {
    std::size_t n = std::min(max, data_.size() - at_);
    out.append(data_, at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

}  // namespace

// A deflated member of known size and checksum, inflated as it is read: the
// same checks as inflate_whole, in the same words. ISA-L's inflate is
// several times faster than zlib's: a large worksheet's part is inflated in a
// small part of the time its rows take to read.
class InflatingPart : public ZipPart {
 public:
  InflatingPart(ZipReader& zip, const ZipReader::Entry& e, std::string_view name)
      : zip_(zip), entry_(e), name_(trim_slash(name)), file_(nullptr, &zip_fclose) {
    if (e.packed > zip.archive_size_)
      throw OoxmlError("Damaged package part " + name_ + ": its entry claims more data than the file holds");
    file_.reset(zip_fopen_index(zip.zip_, e.index, ZIP_FL_COMPRESSED));
    if (!file_) {
      int code = zip_error_code_zip(zip_get_error(zip.zip_));
      throw OoxmlError("Cannot open package part " + name_ + ": " + zip_message(code));
    }
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_DEFLATE;  // a raw stream; its CRC-32 is taken below
  }

  std::size_t read(std::string& out, std::size_t max) override {
    if (done_ || max == 0) return 0;
    const std::size_t start = out.size();
    out.resize(start + max);
    state_.next_out = reinterpret_cast<std::uint8_t*>(out.data() + start);
    state_.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(max, 1u << 30));
    const std::uint32_t room = state_.avail_out;
    while (state_.avail_out > 0 && state_.block_state != ISAL_BLOCK_FINISH) {
      if (state_.avail_in == 0) fill();
      const std::uint32_t in = state_.avail_in, left = state_.avail_out;
      const int r = isal_inflate(&state_);
      if (r != ISAL_DECOMP_OK && r != ISAL_END_INPUT) damaged(": bad data");
      // Nothing taken and nothing made: the stream ends without its last block.
      if (state_.block_state != ISAL_BLOCK_FINISH && state_.avail_in == in && state_.avail_out == left)
        damaged(": bad data");
    }
    const std::size_t got = room - state_.avail_out;
    out.resize(start + got);
    // libdeflate's CRC-32 is zlib's, several times faster.
    crc_ = libdeflate_crc32(crc_, out.data() + start, got);
    produced_ += got;
    // The declared size passed the limits when the part was opened, and
    // nothing beyond it is taken.
    if (produced_ > entry_.declared) damaged(": inflates beyond its declared size");
    zip_.total_ += got;
    if (state_.block_state == ISAL_BLOCK_FINISH) {
      done_ = true;
      if (produced_ != entry_.declared) damaged(": bad data");
      if (crc_ != entry_.crc) damaged(": checksum mismatch");
    }
    return got;
  }

 private:
  [[noreturn]] void damaged(const char* what) { throw OoxmlError("Damaged package part " + name_ + what); }

  void fill() {
    const std::uint64_t left = entry_.packed - read_packed_;
    if (left == 0) return;  // the inflater then says whether the stream had ended
    zip_int64_t n = zip_fread(file_.get(), in_, static_cast<zip_uint64_t>(std::min<std::uint64_t>(left, sizeof in_)));
    if (n <= 0) damaged(": cut short");
    read_packed_ += static_cast<std::uint64_t>(n);
    state_.next_in = reinterpret_cast<std::uint8_t*>(in_);
    state_.avail_in = static_cast<std::uint32_t>(n);
  }

  ZipReader& zip_;
  ZipReader::Entry entry_;
  std::string name_;
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file_;
  inflate_state state_{};
  bool done_ = false;
  std::uint64_t read_packed_ = 0, produced_ = 0;
  std::uint32_t crc_ = 0;
  char in_[1 << 16];
};

std::unique_ptr<ZipPart> ZipReader::open(std::string_view name) {
  const Entry e = entry(name);
  if (!e.inflatable) return std::make_unique<HeldPart>(read(name));
  return std::make_unique<InflatingPart>(*this, e, name);
}

}  // namespace tolvane
