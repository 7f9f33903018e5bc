#pragma once
// PDF reading in a child process. Poppler cannot be bounded in time or
// memory from inside, and a hostile PDF can loop or allocate without end;
// in a child of its own, with limits, it only ever fails its own request.
#include "json/json.hpp"

#include <optional>
#include <string>

namespace tolvane {

// The helper program (tolvane-pdf) to run PDF extraction in. Until it is
// set, PDFs are read in this process (unit tests, tools).
void set_pdf_helper(const std::string& path);
const std::string& pdf_helper();

struct PdfLimits {
  int wall_seconds = 120;  // for the whole reading
  int cpu_seconds = 120;   // per child
  unsigned long long memory_bytes = 4ull << 30;  // per child
  // Children reading contiguous runs of the pages side by side, each in its
  // own process with the limits above; their records are joined in page
  // order, so the result is the one reader's.
  unsigned slices = 1;
};

// Two on a machine with two cores or more when no more threads are running
// than there are cores, else one.
unsigned pdf_slices_for_this_machine();

// Runs the helper on `path` and returns the record it printed. Throws the
// same exception types as the in-process reader (InvalidPageRange,
// UnreadableFile), and UnreadableFile when the child overran its limits.
json::value extract_pdf_isolated(const std::string& path, const std::optional<std::string>& page_range,
                                 const PdfLimits& limits = {});

// The child's side: reads the PDF, prints the record (compact JSON) to
// stdout and returns the exit status. Failures print "<kind>\n<message>"
// to stderr: kind "page_range" or "unreadable". Arguments: cpu seconds,
// memory bytes, file, then optionally the page range, then optionally the
// slice number and the number of slices.
int pdf_helper_main(int argc, char** argv);

}  // namespace tolvane
