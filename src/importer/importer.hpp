#pragma once
// Rent rolls and T12 operating statements read straight from their tables,
// without the model: the header row decides every column, each value keeps
// the cell it came from, and the report's own totals are tied out.
//
// Pure functions over the raw content of an uploaded file (xlsx sheets, csv
// rows, pdf tables); nothing here reads or writes files.
#include "json/error_text.hpp"
#include "json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::importer {

// The file holds no table the importer can read; the message says why.
struct ImportRefused : TextError {
  using TextError::TextError;
};

// The parse result for `raw` read as `doc_type` ("rent_roll" or "t12"):
// doc_type, parsed, source_refs, raw, tokens, filename, import. An empty
// doc_type tries a rent roll first, then a T12. Throws ImportRefused.
json::object import_document(json::value raw, std::string_view doc_type, std::string_view filename);

// The short report of one imported record, as the import answers list it.
json::object import_summary(const json::object& record);

// Where a model's reading of the same file differs from the import:
// {unit_count, units, categories}. Both are parse results of one doc_type.
json::object compare_readings(const json::object& model_record, const json::object& import_record);

}  // namespace tolvane::importer
