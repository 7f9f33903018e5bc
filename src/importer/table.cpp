/*
 * Turns a raw import record into Table views: one per workbook sheet, one for a CSV body, and one
 * per PDF table. Each Table points at a rows array inside the record instead of copying it, so the
 * record must outlive the tables. For PDFs, table_pages guesses each table's page by matching the
 * cells of its last row against the page texts. ref then uses that page, or else the sheet name,
 * to build cell references. cell_at, filled and filled_at_least read a row with bounds checks and
 * skip blank cells.
 */
#include "importer/table.hpp"

#include "importer/values.hpp"

namespace tolvane::importer {

namespace {

// Shared fallbacks returned by reference for a cell past the row's end or a row that is no list,
// so callers never hold a dangling reference.
const json::value NULL_CELL;
const json::array EMPTY_ROW;

const json::array* list_at(const json::object& o, std::string_view key) {
  const json::value* v = find_key(o, key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

// The PDF reader lists tables without their pages. A table belongs to the
// first page, from the previous table's on, whose text holds the cells of
// its last row; failing that, it stays on the previous table's page.
std::vector<std::optional<long>> table_pages(const json::array& tables, const json::array* text_pages) {
  std::vector<std::optional<long>> out(tables.size());
  if (!text_pages) return out;
  std::size_t from = 0;
  std::optional<long> last;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    std::vector<std::string> cells;
    if (tables[t].is_array() && !tables[t].get_array().empty()) {
      const json::value& lastrow = tables[t].get_array().back();
      if (lastrow.is_array())
        for (const auto& c : lastrow.get_array())
          if (!cell_blank(c)) cells.push_back(cell_string(c));
    }
    // The search starts at the page the previous table matched, so tables keep document order and
    // two tables may share a page. A table whose last row has no filled cell skips the search and
    // inherits last.
    for (std::size_t p = from; p < text_pages->size() && !cells.empty(); ++p) {
      const json::value& entry = (*text_pages)[p];
      if (!entry.is_object()) continue;
      const json::value* text = find_key(entry.get_object(), "text");
      const json::value* page = find_key(entry.get_object(), "page");
      if (!text || !text->is_string() || !page || !page->is_int64()) continue;
      std::string_view body = text->get_string();
      bool all = true;
      for (const auto& c : cells)
        if (body.find(c) == std::string_view::npos) {
          all = false;
          break;
        }
      if (all) {
        last = page->get_int64();
        from = p;
        break;
      }
    }
    // Example: a first table matched on page 5 and a second whose cells appear on no page from
    // there on both get 5. A first table that matches nothing stays without a page.
    out[t] = last;
  }
  return out;
}

}  // namespace

const json::array& Table::row(std::size_t r) const {
  const json::value& v = (*rows)[r];
  return v.is_array() ? v.get_array() : EMPTY_ROW;
}

std::string Table::ref(std::size_t r, std::size_t c) const {
  std::string cell = column_letter(c) + std::to_string(r + 1);
  // A page takes precedence over a sheet name, and tables_of names a PDF table only when it has no
  // page.
  if (page) return "page " + std::to_string(*page) + "!" + cell;
  if (!sheet.empty()) return sheet + "!" + cell;
  return cell;
}

const json::value& cell_at(const json::array& row, std::size_t c) { return c < row.size() ? row[c] : NULL_CELL; }

bool filled_at_least(const json::array& row, std::size_t n) {
  if (n == 0) return true;
  // Counts n down on each filled cell and returns as soon as it reaches zero, so a long row is not
  // scanned past the n-th filled cell.
  for (const auto& c : row)
    if (!cell_blank(c) && --n == 0) return true;
  return false;
}

std::size_t filled(const json::array& row) {
  std::size_t n = 0;
  for (const auto& c : row)
    if (!cell_blank(c)) ++n;
  return n;
}

std::vector<Table> tables_of(const json::value& raw) {
  std::vector<Table> out;
  if (!raw.is_object()) return out;
  const json::object& o = raw.get_object();
  std::string type = get_string(o, "file_type");
  if (type == "xlsx") {
    if (const json::array* sheets = list_at(o, "sheets"))
      for (const auto& s : *sheets) {
        if (!s.is_object()) continue;
        const json::array* rows = list_at(s.get_object(), "rows");
        if (!rows) continue;
        out.push_back(Table{get_string(s.get_object(), "name"), std::nullopt, rows});
      }
  } else if (type == "csv") {
    if (const json::array* rows = list_at(o, "rows")) out.push_back(Table{"", std::nullopt, rows});
  } else if (type == "pdf") {
    if (const json::array* tables = list_at(o, "tables")) {
      auto pages = table_pages(*tables, list_at(o, "text_pages"));
      for (std::size_t t = 0; t < tables->size(); ++t)
        if ((*tables)[t].is_array()) {
          Table tb{"", pages[t], &(*tables)[t].get_array()};
          // A PDF table with no known page is called table N, with N counted from 1 over every
          // entry of tables, including entries that are no list.
          if (!tb.page) tb.sheet = "table " + std::to_string(t + 1);
          out.push_back(tb);
        }
    }
  }
  return out;
}

}  // namespace tolvane::importer
