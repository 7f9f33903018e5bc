#include "ooxml/zip_writer.hpp"

#include <libdeflate.h>

#include <memory>
#include <stdexcept>

namespace tolvane {

namespace {

constexpr std::uint32_t MAX32 = 0xFFFFFFFFu;
constexpr std::uint16_t MAX16 = 0xFFFFu;
// 1980-01-02 00:00 in MS-DOS form: a fixed time, so the same workbook always
// gives the same bytes.
constexpr std::uint16_t DOS_TIME = 0;
constexpr std::uint16_t DOS_DATE = (0 << 9) | (1 << 5) | 2;

void put16(std::string& out, std::uint16_t v) {
  char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  out.append(b, 2);
}
void put32(std::string& out, std::uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(b, 4);
}
void put64(std::string& out, std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(b, 8);
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

ZipWriter::ZipWriter() : ZipWriter(Options{}) {}
ZipWriter::ZipWriter(Options options) : options_(options) {}
ZipWriter::~ZipWriter() = default;

std::uint32_t ZipWriter::crc32(std::string_view data) {
  return static_cast<std::uint32_t>(libdeflate_crc32(0, data.data(), data.size()));
}

void ZipWriter::CompressorFree::operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }

void ZipWriter::add(std::string_view name, std::string_view data) {
  if (name.size() > MAX16) throw std::runtime_error("Zip member name too long");
  if (!compressor_) {
    compressor_.reset(libdeflate_alloc_compressor(options_.level));
    if (!compressor_) throw std::runtime_error("Cannot start the compressor");
  }
  Entry e;
  e.name = std::string(name);
  e.crc = crc32(data);
  e.size = data.size();
  e.offset = out_.size();
  e.method = data.empty() ? 0 : 8;  // an empty member is stored: nothing to deflate
  const std::size_t bound =
      e.method == 8 ? libdeflate_deflate_compress_bound(compressor_.get(), data.size()) : 0;
  // Decided before the sizes are known; the bound is never below the result.
  const bool zip64 = options_.force_zip64 || e.size >= MAX32 || bound >= MAX32;

  put32(out_, 0x04034b50);
  put16(out_, zip64 ? 45 : 20);  // version needed to extract
  put16(out_, is_ascii(name) ? 0 : 0x0800);
  put16(out_, e.method);
  put16(out_, DOS_TIME);
  put16(out_, DOS_DATE);
  put32(out_, e.crc);
  const std::size_t packed_at = out_.size();
  put32(out_, MAX32);  // the packed size, filled in below
  put32(out_, zip64 ? MAX32 : static_cast<std::uint32_t>(e.size));
  put16(out_, static_cast<std::uint16_t>(name.size()));
  put16(out_, zip64 ? 20 : 0);
  out_.append(name);
  std::size_t packed64_at = 0;
  if (zip64) {  // a local header's ZIP64 field holds both sizes, always
    put16(out_, 0x0001);
    put16(out_, 16);
    put64(out_, e.size);
    packed64_at = out_.size();
    put64(out_, 0);
  }
  if (e.method == 8) {
    // Into a buffer kept between members (and never cleared), then only the
    // bytes made are copied behind the header.
    if (scratch_.size() < bound) scratch_.resize(bound);
    std::size_t n = libdeflate_deflate_compress(compressor_.get(), data.data(), data.size(), scratch_.data(), bound);
    if (n == 0) throw std::runtime_error("Compression failed");
    out_.append(scratch_.data(), n);
    e.packed = n;
  } else {
    out_.append(data);
    e.packed = data.size();
  }
  std::string patch;
  if (zip64) {
    put64(patch, e.packed);
    out_.replace(packed64_at, 8, patch);
  } else {
    put32(patch, static_cast<std::uint32_t>(e.packed));
    out_.replace(packed_at, 4, patch);
  }
  entries_.push_back(std::move(e));
}

std::string ZipWriter::finish() {
  const std::uint64_t cd_offset = out_.size();
  for (const Entry& e : entries_) {
    const bool big_size = options_.force_zip64 || e.size >= MAX32;
    const bool big_packed = options_.force_zip64 || e.packed >= MAX32;
    const bool big_offset = options_.force_zip64 || e.offset >= MAX32;
    const std::uint16_t extra = static_cast<std::uint16_t>((big_size + big_packed + big_offset) * 8);
    put32(out_, 0x02014b50);
    put16(out_, (3 << 8) | 45);  // made by: Unix, 4.5
    put16(out_, extra ? 45 : 20);
    put16(out_, is_ascii(e.name) ? 0 : 0x0800);
    put16(out_, e.method);
    put16(out_, DOS_TIME);
    put16(out_, DOS_DATE);
    put32(out_, e.crc);
    put32(out_, big_packed ? MAX32 : static_cast<std::uint32_t>(e.packed));
    put32(out_, big_size ? MAX32 : static_cast<std::uint32_t>(e.size));
    put16(out_, static_cast<std::uint16_t>(e.name.size()));
    put16(out_, extra ? static_cast<std::uint16_t>(extra + 4) : 0);
    put16(out_, 0);  // comment length
    put16(out_, 0);  // disk number
    put16(out_, 0);  // internal attributes
    put32(out_, 0100644u << 16);  // external attributes: a regular file, rw-r--r--
    put32(out_, big_offset ? MAX32 : static_cast<std::uint32_t>(e.offset));
    out_.append(e.name);
    if (extra) {  // only the fields that overflowed, in this order
      put16(out_, 0x0001);
      put16(out_, extra);
      if (big_size) put64(out_, e.size);
      if (big_packed) put64(out_, e.packed);
      if (big_offset) put64(out_, e.offset);
    }
  }
  const std::uint64_t cd_size = out_.size() - cd_offset;
  const std::uint64_t count = entries_.size();
  const bool zip64 = options_.force_zip64 || count >= MAX16 || cd_size >= MAX32 || cd_offset >= MAX32;
  if (zip64) {
    const std::uint64_t end64 = out_.size();
    put32(out_, 0x06064b50);
    put64(out_, 44);  // size of the rest of this record
    put16(out_, (3 << 8) | 45);
    put16(out_, 45);
    put32(out_, 0);  // this disk
    put32(out_, 0);  // disk of the central directory
    put64(out_, count);
    put64(out_, count);
    put64(out_, cd_size);
    put64(out_, cd_offset);
    put32(out_, 0x07064b50);  // ZIP64 end locator
    put32(out_, 0);
    put64(out_, end64);
    put32(out_, 1);  // total disks
  }
  put32(out_, 0x06054b50);
  put16(out_, 0);
  put16(out_, 0);
  put16(out_, zip64 ? MAX16 : static_cast<std::uint16_t>(count));
  put16(out_, zip64 ? MAX16 : static_cast<std::uint16_t>(count));
  put32(out_, zip64 ? MAX32 : static_cast<std::uint32_t>(cd_size));
  put32(out_, zip64 ? MAX32 : static_cast<std::uint32_t>(cd_offset));
  put16(out_, 0);  // comment length
  entries_.clear();
  return std::move(out_);
}

}  // namespace tolvane
