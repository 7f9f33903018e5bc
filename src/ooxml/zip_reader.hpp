#pragma once
// Read side of an OOXML package: a zip archive whose members ("parts") are
// inflated whole, under limits, because every document is outside input.
// libzip reads the directory; deflated members are inflated by libdeflate
// when read whole, by ISA-L's inflate when read in pieces.
#include "json/error_text.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct zip;
struct libdeflate_decompressor;

namespace tolvane {

// Any failure to read a package or one of its parts: not a zip, encrypted,
// damaged, over the inflate limits, malformed XML.
class OoxmlError : public TextError {
 public:
  using TextError::TextError;
};

// Caps on what reading members may inflate to, against zip bombs.
struct ZipLimits {
  // Sum over every member read through one reader.
  std::uint64_t max_total = std::uint64_t{1} << 30;
  // A member larger than this ...
  std::uint64_t ratio_floor = 100'000'000;
  // ... must not inflate more than this many times its compressed size.
  std::uint64_t max_ratio = 100;
};

// A member read in pieces (ZipReader::open), so a large part is never held
// whole.
class ZipPart {
 public:
  virtual ~ZipPart() = default;
  // Appends at most `max` bytes of the member to `out` and returns how many;
  // 0 once all of it has been read and checked. Throws OoxmlError as
  // ZipReader::read does, with the same messages.
  virtual std::size_t read(std::string& out, std::size_t max) = 0;
};

class InflatingPart;

class ZipReader {
 public:
  // Throws OoxmlError when the file is missing, not a zip or damaged.
  explicit ZipReader(const std::string& path, ZipLimits limits = {});
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Part names without a leading "/"; matched exactly, then ignoring case
  // (part names are case-insensitive in a package).
  bool has(std::string_view name) const;
  // The inflated member; throws OoxmlError when it is missing, encrypted,
  // fails its checksum or breaks the limits.
  std::string read(std::string_view name);
  std::optional<std::string> read_if_exists(std::string_view name);
  // The same member in pieces, under the same limits and checks. The reader
  // must outlive the part and read nothing else while it is being read.
  std::unique_ptr<ZipPart> open(std::string_view name);

  // What has been inflated so far, counted against max_total. A reader that
  // gives up on a part and reads it again from the start sets the count
  // back to where it stood before, so that part is counted once.
  std::uint64_t counted() const { return total_; }
  void count_from(std::uint64_t counted) { total_ = counted; }

 private:
  friend class InflatingPart;

  // A member's directory entry, checked against the limits.
  struct Entry {
    std::uint64_t index = 0, declared = 0, packed = 0;
    std::uint32_t crc = 0;
    bool sized = false;
    bool inflatable = false;  // deflated, with its size and checksum known
  };
  Entry entry(std::string_view name);
  bool over_limits(std::uint64_t size, std::uint64_t packed) const;
  std::int64_t locate(std::string_view name) const;
  std::string inflate_whole(std::uint64_t index, std::uint64_t packed, std::uint64_t size, std::uint32_t crc,
                            std::string_view name);

  struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const;
  };
  ::zip* zip_ = nullptr;
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor_;
  ZipLimits limits_;
  std::uint64_t total_ = 0;
  std::uint64_t archive_size_ = 0;  // bytes of the file: no member's packed data is larger
};

}  // namespace tolvane
