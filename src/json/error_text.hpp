#pragma once
// Failures whose message reaches a client. what() is a C string and would cut
// a message at its first NUL, and messages echo ids, types and file names as
// the client sent them, so the message is also kept whole as a sized string.
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace tolvane {

class TextError : public std::runtime_error {
 public:
  explicit TextError(const std::string& text) : std::runtime_error(text), text_(text) {}
  explicit TextError(const char* text) : TextError(std::string(text)) {}
  // The whole message, NULs included.
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// The whole message of any failure: the sized text where there is one.
inline std::string error_text(const std::exception& e) {
  if (const auto* t = dynamic_cast<const TextError*>(&e)) return t->text();
  return e.what();
}

}  // namespace tolvane
