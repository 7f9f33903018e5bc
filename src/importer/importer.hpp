#pragma once
// Rent rolls and T12 operating statements read straight from their tables,
// without the model: the header row decides every column, each value keeps
// the cell it came from, and the report's own totals are tied out.
//
// Pure functions over the raw content of an uploaded file (xlsx sheets, csv
// rows, pdf tables); nothing here reads or writes files.
#include "json/error_text.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::importer {

// The file holds no table the importer can read; the message says why.
struct ImportRefused : TextError {
  using TextError::TextError;
};

// The units of an imported rent roll, kept compact: a unit's object (as
// parsed.units lists it) is made when asked for. Thousands of units as JSON
// objects, beside the raw rows, would be most of an import's memory.
class UnitList {
 public:
  struct Units;  // the importer's own
  UnitList();
  explicit UnitList(std::shared_ptr<const Units> units);
  std::size_t size() const;
  json::object unit(std::size_t i) const;
  json::array objects() const;  // every unit's object, in order
  // Appends unit i's object in the file form at `depth`, as append_file
  // writes unit(i), without making the object.
  void append_file_form(std::string& out, std::size_t i, int depth) const;
  // What the import summary counts, without making the objects.
  std::string_view status(std::size_t i) const;
  double in_place_rent(std::size_t i) const;
  double market_rent(std::size_t i) const;

 private:
  std::shared_ptr<const Units> units_;
};

// A parse result whose parsed.units (rent rolls) stands empty, its units
// in `units`: filled() gives the whole record, write_file() its file form.
struct ImportedRecord {
  json::object record;
  UnitList units;

  // The record with its units in place.
  json::object filled() &&;
  // The record in the file form of parsed.json, as dump_file_pieces writes
  // it at `depth`, each unit's object made as it is written.
  void write_file(int depth, const std::function<void(std::string_view)>& sink) const;
};

// The parse result for `raw` read as `doc_type` ("rent_roll" or "t12"):
// doc_type, parsed, source_refs, raw, tokens, filename, import. An empty
// doc_type tries a rent roll first, then a T12. Throws ImportRefused.
json::object import_document(json::value raw, std::string_view doc_type, std::string_view filename);
// The same, its units left in their compact list. The record is made in
// raw's memory resource.
ImportedRecord import_record(json::value raw, std::string_view doc_type, std::string_view filename);

// The short report of one imported record, as the import answers list it.
json::object import_summary(const json::object& record);
json::object import_summary(const ImportedRecord& record);

// Where a model's reading of the same file differs from the import:
// {unit_count, units, categories}. Both are parse results of one doc_type.
json::object compare_readings(const json::object& model_record, const json::object& import_record);

}  // namespace tolvane::importer
