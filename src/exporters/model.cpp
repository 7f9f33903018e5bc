// Underwriting model workbook: Summary, Rent Roll, T12, Assumptions and
// Analysis tabs.
#include "exporters/exporter.hpp"
#include "text/text.hpp"

namespace tolvane {

namespace {

// Currency format with thousands separators and no decimals, shared by the money cells of the
// Summary, Rent Roll and T12 tabs.
const char* CURRENCY = "$#,##0";

// Without a size, font_size stays unset, so only boldness is forced.
CellStyle bold(std::optional<double> size = std::nullopt) {
  CellStyle s;
  s.bold = true;
  s.font_size = size;
  return s;
}

CellStyle currency() {
  CellStyle s;
  s.number_format = CURRENCY;
  return s;
}

// Splits at line feeds only, as the tabs show the text line by line.
std::vector<std::string_view> lf_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Each pass takes the text up to the next line feed. A trailing line feed gives a last empty
  // line, and an empty text gives one empty line, so the result is never empty. For example,
  // "a\nb\n" gives "a", "b" and "". A carriage return before a feed stays in its line. The views
  // point into `text`, which must outlive them.
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

// Underscores become blanks before title_case is applied, so "asking_price" is handed on as
// "asking price".
std::string label_text(std::string_view key) {
  std::string s(key);
  for (char& c : s)
    if (c == '_') c = ' ';
  return title_case(s);
}

// Row 1 holds the title, rows 3 to 5 hold the address, mode and price pairs, and the three
// sections follow from row 7.
void _write_summary_tab(Worksheet& ws, const json::object& analysis) {
  const json::object& deal = deal_data_of(analysis);
  const json::object& sections = sections_of(analysis);
  const CellStyle title = bold(14), label = bold(11), money = currency();

  const json::value* name = find_key(deal, "property_name");
  // Without a property_name member, the title falls back to "Deal Summary".
  ws.set(1, 1, name ? cell_of(*name) : CellValue::of_text("Deal Summary"), &title);

  ws.set(3, 1, CellValue::of_text("Address"), &label);
  const json::value* address = find_key(deal, "address");
  // When truthy rejects the value, an empty text is still written, so the cell is never left
  // unset.
  ws.set(3, 2, CellValue::of_text(truthy(address) ? py_str(*address) : ""));
  ws.set(4, 1, CellValue::of_text("Mode"), &label);
  const json::value* mode = find_key(deal, "mode");
  ws.set(4, 2, CellValue::of_text(truthy(mode) ? py_str(*mode) : ""));
  ws.set(5, 1, CellValue::of_text("Asking Price"), &label);
  const json::value* price = find_key(deal, "asking_price");
  // Only a truthy price gets the currency style; otherwise the cell holds empty text.
  if (truthy(price)) ws.set(5, 2, cell_of(*price), &money);
  else ws.set(5, 2, CellValue::of_text(""));

  unsigned row = 7;
  // Sections come in this fixed order. One that is absent, not a string or empty is skipped and
  // uses no rows. Each shown section takes a label row, its lines and one blank row. For example,
  // a three-line Executive Summary fills rows 7 to 10, leaves 11 blank, and the next section
  // starts at row 12.
  for (const char* key : {"Executive Summary", "Key Metrics Table", "Red Flags"}) {
    const json::value* text = find_key(sections, key);
    if (!text || !text->is_string() || text->get_string().empty()) continue;
    ws.set(row++, 1, CellValue::of_text(key), &label);
    auto lines = lf_lines(text->get_string());
    // At most the first 20 lines of a section are shown; the rest are dropped.
    for (std::size_t i = 0; i < lines.size() && i < 20; ++i)
      ws.set(row++, 1, CellValue::of_text(std::string(lines[i])));
    ++row;
  }
}

void _write_rent_roll_tab(Worksheet& ws, const json::object& parsed) {
  const CellStyle header = bold(), money = currency();
  const char* heads[] = {"Unit", "Type", "SqFt", "Status", "In-Place Rent", "Market Rent", "Lease Start", "Lease End"};
  for (unsigned c = 0; c < 8; ++c) ws.set(1, c + 1, CellValue::of_text(heads[c]), &header);
  const json::value* units = find_key(parsed, "units");
  if (!units || !units->is_array()) return;
  // Member names in the same order as the headings, so index c picks both the member and its
  // column c + 1.
  const char* keys[] = {"unit_number", "unit_type", "sqft", "status", "in_place_rent", "market_rent", "lease_start", "lease_end"};
  unsigned row = 2;
  for (const auto& u : units->get_array()) {
    // An entry that is not an object still advances the row (see below), so each unit's row stays
    // at its array index + 2, with a blank row in between.
    if (u.is_object()) {
      // One pass over the unit's members (a parsed object holds each key
      // once), instead of a lookup per column.
      const json::value* found[8] = {};
      for (const auto& kv : u.get_object())
        for (unsigned c = 0; c < 8; ++c)
          if (kv.key() == keys[c]) {
            found[c] = &kv.value();
            break;
          }
      for (unsigned c = 0; c < 8; ++c) {
        const json::value* v = found[c];
        // Absent or null members leave their cell unset.
        if (!v || v->is_null()) continue;
        bool rent = c == 4 || c == 5;
        // Only the two rent columns (indices 4 and 5) get the currency style, and only when the
        // value is truthy.
        ws.set(row, c + 1, cell_of(*v), rent && truthy(v) ? &money : nullptr);
      }
    }
    ++row;
  }
}

void _write_t12_tab(Worksheet& ws, const json::object& parsed) {
  const CellStyle header = bold(), money = currency();
  auto member = [&](const char* key) { return find_key(parsed, key); };
  ws.set(1, 1, CellValue::of_text("Line Item"), &header);
  // Month headings run from column B in array order; the value rows below line up with them only
  // by position.
  if (const json::value* months = member("months"); months && months->is_array()) {
    unsigned col = 2;
    for (const auto& m : months->get_array()) ws.set(1, col++, cell_of(m), &header);
  }
  // Writes a list's entries from column B onwards, all in currency. A member that is not an array
  // gets its label but no figures.
  auto values_row = [&](unsigned row, const json::value* list) {
    if (!list || !list->is_array()) return;
    unsigned col = 2;
    for (const auto& v : list->get_array()) ws.set(row, col++, cell_of(v), &money);
  };
  unsigned row = 2;
  // The block title is written even when its member is absent or not an object. Each member of the
  // object then takes one row, labelled by label_text of its key.
  auto block = [&](const char* title, const char* key) {
    ws.set(row++, 1, CellValue::of_text(title), &header);
    const json::value* obj = member(key);
    if (!obj || !obj->is_object()) return;
    for (const auto& kv : obj->get_object()) {
      ws.set(row, 1, CellValue::of_text(label_text(kv.key())));
      values_row(row, &kv.value());
      ++row;
    }
  };
  block("INCOME", "income");
  // Blank separator row. For example, with two income items, INCOME is row 2, the items are rows 3
  // and 4, row 5 is blank and EXPENSES starts at row 6.
  ++row;
  block("EXPENSES", "expenses");
  ++row;
  ws.set(row, 1, CellValue::of_text("NET OPERATING INCOME"), &header);
  values_row(row, member("noi"));
}

void _write_assumptions_tab(Worksheet& ws, const json::object& assumptions) {
  const CellStyle header = bold();
  const char* heads[] = {"Assumption", "Effective Value", "Source", "Mode Default", "Firm Default"};
  for (unsigned c = 0; c < 5; ++c) ws.set(1, c + 1, CellValue::of_text(heads[c]), &header);
  unsigned row = 2;
  for (const auto& kv : assumptions) {
    ws.set(row, 1, CellValue::of_text(label_text(kv.key())));
    // An assumption that is not an object keeps only its label on its row.
    if (kv.value().is_object()) {
      const json::object& a = kv.value().get_object();
      auto put = [&](unsigned col, const char* key) {
        // Columns whose member is absent stay unset; any present member is passed to cell_of.
        if (const json::value* v = find_key(a, key)) ws.set(row, col, cell_of(*v));
      };
      put(2, "value");
      const json::value* src = find_key(a, "source");
      // The source is run through label_text, so a snake_case source shows as words; an absent
      // source gives empty text.
      ws.set(row, 3, CellValue::of_text(src ? label_text(py_str(*src)) : ""));
      put(4, "mode_default");
      put(5, "firm_default");
    }
    ++row;
  }
}

void _write_analysis_tab(Worksheet& ws, const json::object& analysis) {
  const CellStyle label = bold(11);
  unsigned row = 1;
  for (const auto& kv : sections_of(analysis)) {
    ws.set(row++, 1, CellValue::of_text(std::string(kv.key())), &label);
    // Non-string section values are rendered with py_str before being split into lines.
    std::string text = kv.value().is_string() ? std::string(kv.value().get_string()) : py_str(kv.value());
    for (std::string_view line : lf_lines(text)) ws.set(row++, 1, CellValue::of_text(std::string(line)));
    ++row;
  }
}

void lay_out_model_sheet(XlsxWriter& wb, std::size_t sheet, unsigned header_rows, unsigned freeze_cols, bool freeze) {
  SheetLayout layout;
  layout.fit_columns_max = 60;  // wide enough for every label, narrow enough to stay on screen
  layout.landscape = true;
  layout.fit_to_width = true;
  // Rows and columns are frozen only on request. Print titles repeat whenever either count is
  // non-zero, frozen or not.
  if (freeze) {
    layout.freeze_rows = header_rows;
    layout.freeze_cols = freeze_cols;
  }
  wb.sheet(sheet).set_layout(layout);
  if (header_rows || freeze_cols) wb.set_print_titles(sheet, header_rows, freeze_cols);
}

fs::path export_excel(const json::object& analysis, const fs::path& output_dir,
                      const std::optional<fs::path>& template_path, const json::array* parsed_data,
                      const json::object* assumptions, const json::object* underwriting) {
  fs::create_directories(output_dir);
  // The template is used only when a path is given and names a regular file; otherwise a new
  // workbook is made without notice.
  bool use_template = template_path && fs::is_regular_file(*template_path);
  XlsxWriter wb = use_template ? XlsxWriter::open(template_path->string()) : XlsxWriter::create_new();

  // The active sheet of the template or new workbook is reused as Summary rather than a sheet
  // being appended.
  std::size_t summary = wb.active_index();
  wb.rename_sheet(summary, "Summary");
  _write_summary_tab(wb.sheet(summary), analysis);
  lay_out_model_sheet(wb, summary, 0, 0);
  // Section lines run on over the empty cells beside them: on paper they
  // stop at the last column instead of shrinking the page to a stamp.
  wb.set_print_columns(summary, 2);

  // A Rent Roll or T12 tab is added only when the parsed data yields an entry of that kind, always
  // in this order.
  if (parsed_data && !parsed_data->empty()) {
    if (const json::object* rr = first_parsed(parsed_data, "rent_roll")) {
      std::size_t at = wb.append_sheet("Rent Roll");
      _write_rent_roll_tab(wb.sheet(at), *rr);
      lay_out_model_sheet(wb, at, 1, 0, true);
    }
    if (const json::object* t12 = first_parsed(parsed_data, "t12")) {
      std::size_t at = wb.append_sheet("T12");
      _write_t12_tab(wb.sheet(at), *t12);
      lay_out_model_sheet(wb, at, 1, 0, true);
    }
  }
  if (assumptions && !assumptions->empty()) {
    std::size_t at = wb.append_sheet("Assumptions");
    _write_assumptions_tab(wb.sheet(at), *assumptions);
    lay_out_model_sheet(wb, at, 1, 0);
  }
  // Analysis is added whatever else is present, followed by any underwriting sheets.
  std::size_t analysis_at = wb.append_sheet("Analysis");
  _write_analysis_tab(wb.sheet(analysis_at), analysis);
  lay_out_model_sheet(wb, analysis_at, 0, 0);
  wb.set_print_columns(analysis_at, 8);  // the text's column and what a landscape page has room for beside it
  if (underwriting) write_underwriting_sheets(wb, *underwriting);

  // Named after the property, or "deal" when no name is found, with the suffix "_analysis.xlsx".
  fs::path out = output_dir / (file_stem(property_name_or(analysis, "deal")) + "_analysis.xlsx");
  write_output(out, wb.to_bytes());
  return out;
}

fs::path generate_model(const json::object& analysis, const fs::path& output_dir,
                        const std::optional<fs::path>& template_path, const json::array* parsed_data,
                        const json::object* assumptions, const json::object* underwriting) {
  fs::path written = export_excel(analysis, output_dir, template_path, parsed_data, assumptions, underwriting);
  fs::path final_path = output_dir / (file_stem(property_name_or(analysis, "deal")) + "_Underwriting_Model.xlsx");
  // The workbook is first written under the analysis name and then moved. fs::rename throws
  // filesystem_error when the move fails, leaving the first file in place.
  fs::rename(written, final_path);
  return final_path;
}

}  // namespace tolvane
