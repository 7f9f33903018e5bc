// Due-diligence checklist: one row per red flag and per broker question.
#include "exporters/exporter.hpp"

namespace tolvane {

// Rows fill only the first three columns; the others are left blank for whoever works the
// checklist.
const std::vector<std::string> COLUMNS = {"#", "Item", "Status", "Assigned To", "Notes", "Resolved Date"};

// Headers go in bold on row 1; items start on row 2, numbered from 1, and every item is marked
// "Open".
void _write_checklist_tab(Worksheet& ws, const std::vector<std::string>& items) {
  CellStyle bold;
  bold.bold = true;
  for (std::size_t c = 0; c < COLUMNS.size(); ++c)
    ws.set(1, static_cast<unsigned>(c + 1), CellValue::of_text(COLUMNS[c]), &bold);
  unsigned row = 2;
  for (std::size_t i = 0; i < items.size(); ++i, ++row) {
    ws.set(row, 1, CellValue::of_integer(static_cast<std::int64_t>(i + 1)));
    ws.set(row, 2, CellValue::of_text(items[i]));
    ws.set(row, 3, CellValue::of_text("Open"));
  }
}

fs::path generate_dd_checklist(const json::object& analysis, const fs::path& output_dir) {
  fs::create_directories(output_dir);
  const json::object& sections = sections_of(analysis);
  // An absent section gives empty text and so no items, leaving a tab with headers only; a
  // non-text value is parsed from its printed form.
  auto section = [&](const char* key) {
    const json::value* v = find_key(sections, key);
    return !v ? std::string() : v->is_string() ? std::string(v->get_string()) : py_str(*v);
  };
  XlsxWriter wb = XlsxWriter::create_new();
  wb.rename_sheet(0, "Red Flags");
  _write_checklist_tab(wb.sheet(0), _parse_items(section("Red Flags")));
  _write_checklist_tab(wb.sheet(wb.append_sheet("Broker Questions")),
                       _parse_items(section("Questions For Broker / Seller")));

  fs::path out = output_dir / (file_stem(property_name_or(analysis, "deal")) + "_DD_Checklist.xlsx");
  write_output(out, wb.to_bytes());
  return out;
}

}  // namespace tolvane
