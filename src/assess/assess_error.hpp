#pragma once
// The one expected failure the assessment views report to a client: an HTTP
// status and the exact `detail` text. Anything else they throw (a record of
// the wrong shape, a figure of the wrong kind) is an unexpected failure and
// should end the request with 500.
#include "json/error_text.hpp"

#include <string>

namespace tolvane {

struct AssessError : TextError {
  int status;
  AssessError(int status_code, const std::string& detail) : TextError(detail), status(status_code) {}
  const std::string& detail() const noexcept { return text(); }
};

}  // namespace tolvane
