#include "ooxml/zip_reader.hpp"

#include <filesystem>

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

std::string ZipReader::read(std::string_view name) {
  std::int64_t idx = locate(name);
  if (idx < 0) throw OoxmlError("Package part is missing: " + trim_slash(name));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(idx), 0, &st) != 0)
    throw OoxmlError("Cannot read package part: " + trim_slash(name));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    throw OoxmlError("Package part is encrypted: " + trim_slash(name));
  const bool sized = (st.valid & ZIP_STAT_SIZE) != 0;
  const std::uint64_t declared = sized ? st.size : 0;
  const std::uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  auto over_limits = [&](std::uint64_t size) {
    // Written so that no sum or product of the entry's claimed sizes can wrap.
    if (total_ > limits_.max_total || size > limits_.max_total - total_) return true;
    const std::uint64_t ratio = limits_.max_ratio;
    return size > limits_.ratio_floor &&
           (ratio == 0 || (packed <= UINT64_MAX / ratio && size > packed * ratio));
  };
  if (over_limits(declared))
    throw OoxmlError("Package part inflates beyond the allowed size: " + trim_slash(name));

  // A deflated member of known size and checksum is inflated in one call
  // (libdeflate, about twice zlib's speed) into a buffer of exactly its
  // declared size, so it cannot inflate beyond what the limits allowed.
  const bool whole = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_DEFLATE && sized &&
                     (st.valid & ZIP_STAT_CRC) && (st.valid & ZIP_STAT_COMP_SIZE) && declared > 0;
  if (whole) {
    std::string out = inflate_whole(static_cast<std::uint64_t>(idx), packed, declared, st.crc, name);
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

}  // namespace tolvane
