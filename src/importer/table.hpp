#pragma once
// The tables of a raw record as the importer walks them: one per workbook
// sheet, one for a CSV file, one per table the PDF reader found.
#include "json/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tolvane::importer {

struct Table {
  std::string sheet;         // the sheet name (workbooks)
  std::optional<long> page;  // the page it was printed on (PDFs)
  const json::array* rows = nullptr;

  std::size_t size() const { return rows->size(); }
  // Row r as a list of cells; an empty list for a row that is no list.
  const json::array& row(std::size_t r) const;
  // "Rent Roll!C24", "C24" (CSV) or "page 3!C5", rows counted from 1.
  std::string ref(std::size_t r, std::size_t c) const;
  // The first cell of a row, for row refs.
  std::string row_ref(std::size_t r) const { return ref(r, 0); }
};

// Every table of `raw` in document order; empty for shapes without tables.
std::vector<Table> tables_of(const json::value& raw);

// The cell at column c of a row, or null past its end.
const json::value& cell_at(const json::array& row, std::size_t c);
// How many cells of a row hold something.
std::size_t filled(const json::array& row);
// Whether at least n cells of a row hold something (looks no further).
bool filled_at_least(const json::array& row, std::size_t n);
inline bool any_filled(const json::array& row) { return filled_at_least(row, 1); }

}  // namespace tolvane::importer
