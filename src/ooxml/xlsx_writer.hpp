#pragma once
// Writes XLSX workbooks, either new or starting from a template workbook.
// Parts of a template that are not touched are written back byte for byte;
// new cell styles are appended to the workbook's own style sheet.
#include <pugixml.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// An OOXML package held in memory: part name -> bytes, in stored order.
class ZipPackage {
 public:
  // Reads every file of a zip archive; throws std::runtime_error when the
  // file cannot be opened as a zip archive.
  static ZipPackage read(const std::string& path);

  bool has(const std::string& name) const { return parts_.count(name) != 0; }
  const std::string& get(const std::string& name) const;  // throws when absent
  void put(const std::string& name, std::string data);
  // The archive as bytes (deflated entries).
  std::string to_bytes() const;

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::string> parts_;
};

// Relationship and content-type plumbing shared by the writers.
namespace ooxml_detail {
pugi::xml_document parse_xml(const std::string& text, const std::string& part);
std::string xml_to_string(const pugi::xml_document& doc);
// "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels"; "" -> "_rels/.rels"
std::string rels_part_for(const std::string& part);
// Resolves a relationship target against the folder of the source part.
std::string resolve_target(const std::string& source_part, const std::string& target);
// The first relationship whose type ends with `type_suffix` ("/styles"), or
// an empty node.
pugi::xml_node find_rel_by_type(pugi::xml_node rels_root, std::string_view type_suffix);
pugi::xml_node find_rel_by_id(pugi::xml_node rels_root, std::string_view id);
std::string unused_rel_id(pugi::xml_node rels_root);
void add_override(pugi::xml_node types_root, const std::string& part, const std::string& content_type);
std::string local_name(const pugi::char_t* qualified);
}  // namespace ooxml_detail

// Column letters of a 1-based column number: 1 -> "A", 28 -> "AB".
std::string col_letters(unsigned col);

// The formatting a writer asks for on a cell; whatever is left unset keeps
// what the cell already has.
struct CellStyle {
  bool bold = false;
  std::optional<double> font_size;  // points; the workbook default when unset
  std::string font_color;           // RGB hex such as "FFFFFF"
  std::string fill_color;           // solid fill, RGB hex such as "4472C4"
  std::string number_format;        // such as "$#,##0"

  bool has_font() const { return bold || font_size || !font_color.empty(); }
  std::string key() const;
};

struct CellValue {
  enum class Kind { Empty, Number, Integer, Text, Bool, Formula };
  Kind kind = Kind::Empty;
  double number = 0;
  std::int64_t integer = 0;
  std::string text;
  bool boolean = false;
  // A formula ("SUM(B2:B4)", no leading "=") with the value it computed, so
  // that readers that do not calculate still show a number. `number` holds
  // the cached value; a non-finite one is left out for the reader to compute.
  std::string formula;

  static CellValue empty() { return {}; }
  static CellValue of_number(double d);
  static CellValue of_integer(std::int64_t i);
  static CellValue of_text(std::string s);
  static CellValue of_bool(bool b);
  static CellValue of_formula(std::string formula, double cached);
};

class XlsxStyles;

// How a sheet is laid out on screen and on paper; everything is optional
// and leaves the cells as they are.
struct SheetLayout {
  // Column widths fitted to the longest value as displayed (with its number
  // format and font), in characters, at most this many; 0 leaves widths alone.
  double fit_columns_max = 0;
  unsigned freeze_rows = 0;  // rows kept in view when scrolling down
  unsigned freeze_cols = 0;  // columns kept in view when scrolling right
  bool landscape = false;
  bool fit_to_width = false;  // one page wide, as many pages tall as needed
};

// A line-and-column chart over ranges of the workbook, with the values the
// ranges held when the file was made so that readers that do not calculate
// still draw it.
struct ChartSeries {
  std::string name;
  std::string name_ref;    // the cell holding the name, such as 'Pro Forma'!$A$10
  std::string values_ref;  // such as 'Pro Forma'!$B$10:$K$10
  std::vector<double> values;  // cached; a non-finite value is a gap
  bool line = false;           // a line over the columns instead of a column
};
struct Chart {
  std::string title;
  std::string categories_ref;
  std::vector<std::string> categories;
  std::string number_format;  // of the value axis and the cached values
  std::vector<ChartSeries> series;
  // Anchor cells, 0-based, top left and bottom right.
  unsigned from_col = 0, from_row = 0, to_col = 8, to_row = 20;
};

class Worksheet {
 public:
  // A sheet read from a package: edited in place, everything else kept.
  Worksheet(pugi::xml_document doc, XlsxStyles* styles);
  // A new sheet: cells kept compactly and written straight out, which is
  // what makes large rent rolls cheap.
  explicit Worksheet(XlsxStyles* styles);
  // Row and column are 1-based. Text is always stored as text (an "=" in
  // front makes no formula). `style`, when given, replaces the font, fill or
  // number format it names and keeps the rest of the cell's style.
  void set(unsigned row, unsigned col, const CellValue& value, const CellStyle* style = nullptr);
  // The same, taking the value's text over instead of copying it.
  void set(unsigned row, unsigned col, CellValue&& value, const CellStyle* style = nullptr);
  // Changes the style only, keeping the value.
  void set_style(unsigned row, unsigned col, const CellStyle& style);
  // Highest row that holds a row element (0 when none).
  unsigned max_row() const;
  void set_layout(const SheetLayout& layout) { layout_ = layout; }
  const SheetLayout& layout() const { return layout_; }
  // The fitted width of each column that holds a value, in characters.
  std::map<unsigned, double> fitted_widths() const;
  std::string to_xml();

 private:
  friend class XlsxWriter;
  double display_width(const CellValue& value, unsigned style) const;
  void note_width(unsigned col, const CellValue& value, unsigned style);
  void apply_layout_to_dom();
  std::string sheet_pr_xml() const;     // before the dimension
  std::string views_cols_xml() const;   // between the dimension and the cells
  std::string layout_tail_xml() const;  // margins, page setup and drawing, after the cells
  pugi::xml_node row_node(unsigned row);
  pugi::xml_node cell_node(unsigned row, unsigned col);
  void update_dimension();
  struct FastCell {
    unsigned col;
    CellValue value;
    unsigned style;
  };
  FastCell& fast_cell(unsigned row, unsigned col);
  std::string fast_xml() const;

  bool fast_ = false;
  std::vector<std::vector<FastCell>> fast_rows_;  // index: row - 1
  pugi::xml_document doc_;
  pugi::xml_node sheet_data_;
  std::map<unsigned, pugi::xml_node> rows_;
  XlsxStyles* styles_;
  SheetLayout layout_;
  std::map<unsigned, double> dom_widths_;  // of the cells set on a sheet read from a package
  std::string drawing_rid_;                // relationship id of the sheet's drawing
};

class XlsxWriter {
 public:
  // A new workbook with one empty sheet titled "Sheet".
  static XlsxWriter create_new();
  // Loads a template workbook; throws std::runtime_error when the file is
  // not a readable workbook.
  static XlsxWriter open(const std::string& path);

  XlsxWriter(XlsxWriter&&) noexcept;
  XlsxWriter& operator=(XlsxWriter&&) noexcept;
  ~XlsxWriter();

  std::size_t sheet_count() const { return sheets_.size(); }
  std::string sheet_title(std::size_t index) const;
  // The sheet that was selected when the workbook was saved.
  std::size_t active_index() const { return active_; }
  // Sheet titles are kept unique (case-insensitively) by appending a number.
  void rename_sheet(std::size_t index, const std::string& title);
  // Adds a worksheet after every existing sheet and returns its index.
  std::size_t append_sheet(const std::string& title);
  // Throws std::runtime_error for a sheet that holds no cells (a chart sheet).
  Worksheet& sheet(std::size_t index);

  // Rows 1..rows and columns 1..cols of the sheet printed on every page
  // (the workbook's _xlnm.Print_Titles name for that sheet).
  void set_print_titles(std::size_t index, unsigned rows, unsigned cols);
  // Prints columns 1..cols only (the workbook's _xlnm.Print_Area name), so
  // that long text running over empty cells is cut at their edge rather
  // than shrinking the page.
  void set_print_columns(std::size_t index, unsigned cols);
  // Adds a chart drawn over the sheet; only on sheets this writer added.
  void add_chart(std::size_t index, const Chart& chart);

  // Asks the reading application to recalculate every formula when it
  // opens the workbook (new workbooks already ask for it).
  void recalculate_on_load();

  // The whole package as xlsx bytes.
  std::string to_bytes();

 private:
  struct SheetRef {
    pugi::xml_node node;  // <sheet> in workbook.xml
    std::string part;     // package part name
    bool is_worksheet = true;
    std::unique_ptr<Worksheet> loaded;
  };
  XlsxWriter() = default;
  void load();
  void write_print_titles();
  std::string unused_part(const std::string& stem, const std::string& ext) const;
  std::string unique_title(const std::string& wanted, std::size_t skip) const;

  ZipPackage pkg_;
  std::string workbook_part_;
  pugi::xml_document workbook_;
  pugi::xml_document workbook_rels_;
  pugi::xml_document content_types_;
  std::string styles_part_;
  std::unique_ptr<XlsxStyles> styles_;
  std::vector<SheetRef> sheets_;
  std::size_t active_ = 0;
  struct PrintTitles {
    std::size_t sheet;
    unsigned rows, cols;
    unsigned area_cols = 0;  // 0: the whole sheet
  };
  std::vector<PrintTitles> print_titles_;
};

}  // namespace tolvane
