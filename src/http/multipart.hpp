#pragma once
// multipart/form-data bodies: the file part `file` and short text fields.
#include "http/http.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // exactly as the client sent it
  std::string content_type;
  std::string data;
};

// Splits a multipart body. Throws std::invalid_argument on a body that does
// not follow the format (no boundary, a missing closing delimiter, ...).
std::vector<FormPart> parse_multipart(std::string_view content_type, std::string_view body);

struct UploadForm {
  std::string filename;  // the client's name, as sent
  std::string data;
  std::map<std::string, std::string> fields;
};

// The declared form of an upload: the file part `file` and the text fields
// (name -> default, or nullopt when required).
struct FormDecl {
  std::vector<std::pair<std::string, std::optional<std::string>>> text_fields = {};
  bool file_required = true;
};

// Parses the request as the declared form. Throws HttpError 422 listing
// every problem.
UploadForm read_upload_form(const Request& req, const FormDecl& decl);

// A client's file name cut to its last path component: split at "/", empty
// and "." components dropped. May return "" or ".." (callers refuse those).
std::string stored_name(std::string_view client_name);

// The longest stored file name, in bytes; file systems allow 255, and the
// store adds its own prefix and suffix to a temporary file of that name.
constexpr std::size_t MAX_STORED_NAME_BYTES = 200;

// stored_name, or HttpError 400 "Invalid file name" for an empty name, ".",
// "..", or a name holding a NUL or another control character, and 400 "File
// name too long" beyond MAX_STORED_NAME_BYTES. Call it before anything is
// written.
std::string checked_stored_name(std::string_view client_name);

}  // namespace tolvane
