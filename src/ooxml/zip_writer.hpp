#pragma once
// Write side of an OOXML package: a zip archive built in memory. Every
// member is known whole before it is written, so each one is deflated in one
// call (libdeflate, several times faster than zlib's streaming deflate) and
// its sizes and CRC go straight into its local header; no data descriptor
// is needed. ZIP64 records are written where a size, an offset or the
// member count outgrows the classic fields.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct libdeflate_compressor;

namespace tolvane {

class ZipWriter {
 public:
  struct Options {
    // libdeflate level: 1 is the fastest; package parts are repetitive XML,
    // which compresses well even there.
    int level = 1;
    // Writes ZIP64 fields for every member and the end records even when the
    // classic fields would do (for readers' tests).
    bool force_zip64 = false;
  };
  ZipWriter();
  explicit ZipWriter(Options options);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds a member (names are stored as given; UTF-8 names are flagged).
  void add(std::string_view name, std::string_view data);
  // Room for this many archive bytes, to spare regrowing the archive.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // The archive: the members in order, the central directory and its end.
  std::string finish();

  static std::uint32_t crc32(std::string_view data);

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc;
    std::uint64_t size, packed, offset;
    std::uint16_t method;
  };
  struct CompressorFree {
    void operator()(libdeflate_compressor* c) const;
  };
  Options options_;
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor_;
  std::string out_;
  std::string scratch_;
  std::vector<Entry> entries_;
};

}  // namespace tolvane
