// The workbook answer written straight from the sheet XML, and the record
// read by the sheet scanner as the part is inflated, against the record the
// generic XML event reader makes: on any workbook all of them give the same
// bytes or all fail with the same kind of error. An input that is no zip is
// taken as a worksheet's XML and wrapped in a workbook, so the mutations
// reach the sheet readers rather than the deflate stream.
#include "ingest/errors.hpp"
#include "ingest/raw_extract.hpp"
#include "ooxml/zip_writer.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>

namespace {

enum class Path { Direct, Scanned, Events };

std::string outcome(Path how, const std::string& path) {
  try {
    switch (how) {
      case Path::Direct: return tolvane::extract_raw_answer(path);
      case Path::Scanned: return tolvane::dump_answer(tolvane::extract_raw(path));
      case Path::Events: break;
    }
    return tolvane::dump_answer(tolvane::_extract_xlsx_events(path));
  } catch (const std::runtime_error& e) {
    return std::string("threw ") + typeid(e).name();
  }
}

std::string workbook_around(std::string_view sheet_xml) {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string pkg = "http://schemas.openxmlformats.org/package/2006/relationships";
  tolvane::ZipWriter z;
  z.add("_rels/.rels", "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"r1\" Type=\"" + rel +
                           "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  z.add("xl/workbook.xml", "<workbook xmlns:r=\"" + rel +
                               "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  z.add("xl/_rels/workbook.xml.rels",
        "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"rId1\" Type=\"" + rel +
            "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rS\" Type=\"" + rel +
            "/sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rT\" Type=\"" + rel +
            "/styles\" Target=\"styles.xml\"/></Relationships>");
  z.add("xl/worksheets/sheet1.xml", sheet_xml);
  z.add("xl/sharedStrings.xml", "<sst><si><t>a</t></si><si><r><t>b</t></r></si></sst>");
  z.add("xl/styles.xml",
        "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/></numFmts>"
        "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>");
  return z.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/tolvane-fuzz-answer-" + std::to_string(getpid()) + ".xlsx";
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.starts_with("PK")) bytes = workbook_around(bytes);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  const std::string events = outcome(Path::Events, path);
  if (outcome(Path::Direct, path) != events) {
    std::fprintf(stderr, "the direct workbook answer differs from the event reader's\n");
    std::abort();
  }
  if (outcome(Path::Scanned, path) != events) {
    std::fprintf(stderr, "the scanned workbook record differs from the event reader's\n");
    std::abort();
  }
  return 0;
}
