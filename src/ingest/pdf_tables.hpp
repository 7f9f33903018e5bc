#pragma once
// Tables from positioned words, independent of the PDF library.
#include "json/json.hpp"

#include <string>
#include <vector>

namespace tolvane {

// One word on the page; y grows downwards.
struct TextBox {
  double x0, x1, y0, y1;
  std::string text;
};

// Groups words into lines, splits each line into cells at wide gaps, and
// takes every run of at least two consecutive multi-cell lines whose cells
// fall into at least two shared columns as a table. Each table is a list of
// rows, one cell per column: its text, or null where the row has none.
// Words a word space apart that the other rows' cells show to lie in two
// columns (a crowded header) go to their own columns.
// Runs that read like columns of prose (long cells) are not tables.
std::vector<json::array> find_tables(std::vector<TextBox> boxes);

}  // namespace tolvane
