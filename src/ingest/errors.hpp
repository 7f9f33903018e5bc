#pragma once
// Failures of raw content extraction. The raw preview answers the first two
// with 400 and the message as `detail`; everything else is a 500.
#include "json/error_text.hpp"

namespace tolvane {

// The file name's suffix names no extractor. Message:
// "Unsupported file type: .png" (the lower-cased suffix, dot included, or
// nothing after ": " when the name has none).
class UnsupportedFileType : public TextError {
 public:
  using TextError::TextError;
};

// A CSV or text file that is not valid UTF-8. The message reads like the
// decoder's: "'utf-8' codec can't decode byte 0xa9 in position 13: invalid
// start byte" (the position is the byte offset in the file).
class InvalidUtf8 : public TextError {
 public:
  using TextError::TextError;
};

// A page range that is not a number or number-number, or a single page
// outside the document.
class InvalidPageRange : public TextError {
 public:
  using TextError::TextError;
};

// Any other file its reader cannot read: missing, a folder, not a zip,
// encrypted, damaged, malformed XML, beyond the size limits.
class UnreadableFile : public TextError {
 public:
  using TextError::TextError;
};

}  // namespace tolvane
