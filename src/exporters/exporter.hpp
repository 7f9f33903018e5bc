#pragma once
// The export generators and the helpers they share. Each generator reads
// only its arguments, writes one file into `output_dir` (created with its
// parents when missing) through a temporary file and a rename, and returns
// the full path written. Failures (unwritable folder, unreadable template,
// stored data of an unexpected shape) throw std::exception subclasses.
#include "json/json.hpp"
#include "ooxml/xlsx_writer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

namespace fs = std::filesystem;

// ---- generators -------------------------------------------------------

// Underwriting model workbook: export_excel writes "{stem}_analysis.xlsx",
// generate_model then renames it to "{stem}_Underwriting_Model.xlsx".
// `parsed_data` is the list of parse results, `assumptions` the ordered map
// key -> {value, source, mode_default, firm_default}.
// `underwriting`, the engine's result for the deal, adds the live sheets
// (Inputs, Pro Forma, Returns, Sensitivity, Checks) after the others.
fs::path export_excel(const json::object& analysis, const fs::path& output_dir,
                      const std::optional<fs::path>& template_path = std::nullopt,
                      const json::array* parsed_data = nullptr,
                      const json::object* assumptions = nullptr,
                      const json::object* underwriting = nullptr);
fs::path generate_model(const json::object& analysis, const fs::path& output_dir,
                        const std::optional<fs::path>& template_path = std::nullopt,
                        const json::array* parsed_data = nullptr,
                        const json::object* assumptions = nullptr,
                        const json::object* underwriting = nullptr);
// The live sheets alone, appended to `wb`.
void write_underwriting_sheets(XlsxWriter& wb, const json::object& underwriting);
// The model workbook's reading layout for one sheet: columns fitted to their
// longest value (at most 60 characters), landscape, one page wide. The
// first `header_rows` rows are printed on every page and, with `freeze`,
// kept in view with the first `freeze_cols` columns.
void lay_out_model_sheet(XlsxWriter& wb, std::size_t sheet, unsigned header_rows, unsigned freeze_cols,
                         bool freeze = false);

// IC memo "{stem}_memo.docx", appended to the template when one is given.
fs::path export_word(const json::object& analysis, const fs::path& output_dir,
                     const std::optional<fs::path>& template_path = std::nullopt);
fs::path generate_ic_memo(const json::object& analysis, const fs::path& output_dir,
                          const std::optional<fs::path>& template_path = std::nullopt);

// IC package "{stem}_IC_Package.docx": the engine's result for the deal
// (`underwriting`, as GET .../underwriting answers it) and every analysis
// section with its Markdown rendered as Word; on the firm's Word template
// when one is given. `date_iso` is the date it is made, 2026-03-01.
fs::path generate_ic_package(const json::object& analysis, const fs::path& output_dir,
                             const std::optional<fs::path>& template_path, const json::object& underwriting,
                             const std::string& date_iso);
// The package's chart: NOI, debt service and cash flow after debt service
// as bars by year, as a PNG of width_px x height_px.
std::string cash_flow_chart_png(const std::vector<std::optional<double>>& noi,
                                const std::vector<std::optional<double>>& debt_service,
                                const std::vector<std::optional<double>>& cash_flow, int width_px, int height_px);

// "{stem}_Executive_Summary.docx", never from a template.
fs::path generate_exec_summary(const json::object& analysis, const fs::path& output_dir);

// Memo PDF "{stem}_memo.pdf".
fs::path export_pdf(const json::object& analysis, const fs::path& output_dir);

// "{stem}_Rent_Roll_Summary.xlsx" (blanks stay in the stem).
fs::path generate_rent_roll_summary(const json::object& analysis, const fs::path& output_dir,
                                    const json::array* parsed_data = nullptr);

// "{stem}_DD_Checklist.xlsx".
fs::path generate_dd_checklist(const json::object& analysis, const fs::path& output_dir);

// ---- shared helpers ---------------------------------------------------

// Property name of the analysis' deal_data as text (a present non-text
// value in its printed form), or `fallback` when the key is absent.
std::string property_name_or(const json::object& analysis, const std::string& fallback);
const json::object& deal_data_of(const json::object& analysis);
const json::object& sections_of(const json::object& analysis);

// Slashes and backslashes become hyphens; blanks become underscores unless
// `keep_blanks`.
std::string file_stem(const std::string& name, bool keep_blanks = false);

// A key as a label: underscores become blanks, then title-casing
// ("exit_cap_spread_bps" -> "Exit Cap Spread Bps").
std::string label_text(std::string_view key);
// Python's str() of a JSON value: text as is, 750.0, True, None ...
std::string py_str(const json::value& v);
// Python truthiness: null, false, 0, "", [] and {} are false.
bool truthy(const json::value* v);

// "{x:.1f}%", correctly rounded from the binary value.
std::string percent_text(double x);
// Nearest integer, ties to even.
std::int64_t round_half_even(double x);
// Whole number with comma thousands separators, ties to even: 1,234,567.
std::string thousands(double x);

// Stored value -> cell value: numbers, text, booleans; null gives an empty
// cell; lists and objects their compact JSON text.
CellValue cell_of(const json::value& v);

// The first parse result of `doc_type`, its `parsed` object (an empty
// object when the record has none); nullptr when there is no such record.
const json::object* first_parsed(const json::array* parsed_data, std::string_view doc_type);

// Writes `data` to `target` through a temporary file in the same folder,
// then renames it over the target; creates the folder first.
//
// What this write guarantees, deliberately: no reader (the list, download
// and preview endpoints, another generation) ever sees a half-written export
// under its final name, and a killed server leaves the previous file or the
// new one. It does not flush to the disk (no fsync), unlike the JSON records:
// an export is made again from the records at any time, so a power cut may
// cost the analyst one click, while a flush costs every generation several
// milliseconds of waiting for the disk.
void write_output(const fs::path& target, const std::string& data);

// Item parsing of the checklist sections: numbered ("1. ") and hyphen
// ("- ") markers open items, other lines continue the open item.
std::vector<std::string> _parse_items(const std::string& text);

// Mean of the numeric values among `values` (nulls and non-numbers are
// skipped, zeros count); 0 when there are none.
double _safe_avg(const std::vector<const json::value*>& values);

}  // namespace tolvane
