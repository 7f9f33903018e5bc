#pragma once
// Raw content of an uploaded document (`RawContent`): a JSON object keyed by
// `file_type`, and its flat text for prompts.
//
// Workbook cells keep their kind: text, integer (int64), real (double),
// boolean. Date-time and time-of-day cells have no JSON type, so they are
// stored as the text the model would read anyway: "2024-01-31 00:00:00"
// (".123000" appended when there are sub-seconds) and "14:05:00". Hence
// raw_to_text gives the same text for a fresh record and a stored one.
#include "ingest/errors.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Chooses the extractor by the lower-cased suffix of the file name
// (.xlsx/.xls, .csv, .pdf, .docx, .txt); `page_range` is used for PDFs only.
// Throws UnsupportedFileType, InvalidUtf8, InvalidPageRange or UnreadableFile.
json::value extract_raw(const std::string& file_path,
                        const std::optional<std::string>& page_range = std::nullopt);

// The answer form (compact JSON, as dump_answer) of extract_raw's record.
// Workbooks are written straight from their sheet XML, never held as JSON
// values; other files go through extract_raw. Throws as extract_raw does.
std::string extract_raw_answer(const std::string& file_path,
                               const std::optional<std::string>& page_range = std::nullopt);

// The flat text: lines joined by "\n", no final line break. Never throws on
// a record of the shapes above; any other value gives "".
std::string raw_to_text(const json::value& raw);

// Text form of a workbook cell value: text unchanged, integers as digits,
// reals in Python's shortest form (12.0, 0.05, 1e-05), True/False.
std::string cell_text(const json::value& v);

// Pages selected by `page_range` out of `page_count`, as 1-based numbers in
// document order: all for an absent or empty range, "n" for page n alone
// (InvalidPageRange unless 1 <= n <= page_count), "a-b" clipped to the
// document (parts after the second ignored); InvalidPageRange on a part that
// is not a decimal integer.
std::vector<std::size_t> _resolve_pages(std::size_t page_count,
                                        const std::optional<std::string>& page_range);

// The extractors, each taking the stored file's path.
json::value _extract_xlsx(const std::string& file_path);
std::string _extract_xlsx_answer(const std::string& file_path);
// The workbook read through the generic XML event reader alone, never the
// sheet scanner: what the scanner is held to in tests.
json::value _extract_xlsx_events(const std::string& file_path);
json::value _extract_csv(const std::string& file_path);
json::value _extract_pdf(const std::string& file_path, const std::optional<std::string>& page_range);
// The same record for one of `slices` contiguous runs of the selected pages
// (run `slice`, from 0); the records of all runs, their lists joined in
// order, make _extract_pdf's. The whole range is checked in every run.
json::value _extract_pdf_slice(const std::string& file_path, const std::optional<std::string>& page_range,
                               std::size_t slice, std::size_t slices);
json::value _extract_docx(const std::string& file_path);
json::value _extract_txt(const std::string& file_path);

// Whether the importer reads tables from a file of this name: xlsx, xlsm,
// csv or pdf.
bool table_source_name(std::string_view file_name);
// The raw content of such a file: extract_raw, except that a macro-enabled
// workbook (.xlsm) is read as the workbook it is. Throws as extract_raw does.
json::value extract_table_source(const std::string& file_path,
                                 const std::optional<std::string>& page_range = std::nullopt);

// The suffix the dispatcher reads ("" when the name has none), not lower-cased.
std::string file_suffix(std::string_view file_path);

// Throws InvalidUtf8 (with the decoder-style message) unless `bytes` is valid UTF-8.
void check_utf8(std::string_view bytes);

// Parsers behind the CSV and text extractors, on bytes already checked.
json::array parse_csv(std::string_view text);
std::string fold_line_ends(std::string_view text);

}  // namespace tolvane
