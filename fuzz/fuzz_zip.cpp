// The package zip reader on outside input, and on what the zip writer makes:
// any bytes read as an archive fail cleanly or give members within the
// limits; members written from the input come back unchanged.
#include "ooxml/zip_reader.hpp"
#include "ooxml/zip_writer.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tolvane;

namespace {

void write_file(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/tolvane-fuzz-zip-" + std::to_string(getpid()) + ".zip";
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The input as an archive: members named by a few usual parts.
  write_file(path, input);
  try {
    ZipLimits limits;
    limits.max_total = 64u << 20;
    ZipReader z(path, limits);
    for (const char* name : {"[Content_Types].xml", "xl/workbook.xml", "xl/worksheets/sheet1.xml", "word/document.xml",
                             "a", "m/0"})
      (void)z.read_if_exists(name);
  } catch (const OoxmlError&) {
  }

  // The input split at zero bytes into members, written and read back.
  std::vector<std::pair<std::string, std::string>> members;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i)
    if (i == input.size() || input[i] == '\0') {
      members.emplace_back("m/" + std::to_string(members.size()), std::string(input.substr(start, i - start)));
      start = i + 1;
    }
  ZipWriter::Options options;
  options.force_zip64 = size % 2 == 1;
  ZipWriter w(options);
  for (const auto& [name, bytes] : members) w.add(name, bytes);
  write_file(path, w.finish());
  try {
    ZipReader z(path);
    for (const auto& [name, bytes] : members)
      if (z.read(name) != bytes) std::abort();
  } catch (const OoxmlError& e) {
    std::fprintf(stderr, "a written archive did not read back: %s\n", e.what());
    std::abort();
  }
  return 0;
}
