// Random sheets through the importer: any table is read or refused with a
// reason, and what it reads is valid JSON with the record's members.
#include "importer/importer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tolvane;

namespace {

// Rows split at line feeds, cells at commas; a cell "#<number>" is a number
// cell, "~" an empty PDF cell (null), anything else text.
json::array rows_of(std::string_view text) {
  json::array rows;
  json::array row;
  std::string cell;
  auto end_cell = [&] {
    if (cell == "~") row.emplace_back(nullptr);
    else if (cell.size() > 1 && cell[0] == '#') {
      char* stop = nullptr;
      double x = std::strtod(cell.c_str() + 1, &stop);
      if (stop && *stop == '\0' && x == x && x - x == 0) {
        if (x == static_cast<double>(static_cast<long long>(x)) && x > -1e15 && x < 1e15)
          row.emplace_back(static_cast<std::int64_t>(x));
        else
          row.emplace_back(x);
      } else {
        row.emplace_back(cell);
      }
    } else row.emplace_back(cell);
    cell.clear();
  };
  for (char c : text) {
    if (c == ',') end_cell();
    else if (c == '\n') {
      end_cell();
      rows.emplace_back(std::move(row));
      row = json::array();
    } else cell += c;
  }
  end_cell();
  rows.emplace_back(std::move(row));
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the document type and the file's shape.
  const char* types[] = {"rent_roll", "t12", ""};
  std::string_view type = types[data[0] % 3];
  int shape = (data[0] / 3) % 3;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  json::value raw;
  if (shape == 0) raw = json::object{{"file_type", "csv"}, {"rows", rows_of(text)}};
  else if (shape == 1)
    raw = json::object{{"file_type", "xlsx"},
                       {"sheets", json::array{json::object{{"name", "Sheet1"}, {"rows", rows_of(text)}}}}};
  else {
    // Two page tables split at the first blank line.
    auto cut = text.find("\n\n");
    json::array tables{rows_of(text.substr(0, cut))};
    if (cut != std::string_view::npos) tables.emplace_back(rows_of(text.substr(cut + 2)));
    raw = json::object{{"file_type", "pdf"}, {"tables", std::move(tables)}, {"text_pages", json::array()}};
  }
  try {
    json::object record = importer::import_document(std::move(raw), type, "fuzz");
    json::value back = parse_json(dump_answer(record));
    if (!back.as_object().contains("import") || !back.as_object().contains("parsed")) std::abort();
    json::object summary = importer::import_summary(record);
    parse_json(dump_answer(summary));
    parse_json(dump_answer(importer::compare_readings(record, record)));
  } catch (const importer::ImportRefused&) {
  }
  return 0;
}
