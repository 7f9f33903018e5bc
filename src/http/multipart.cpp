/*
 * Splits a multipart/form-data body into its parts, checks them against a declared upload form,
 * and cuts client file names down to one storable component. parse_multipart reads the boundary
 * from the Content-Type, then walks delimiter lines, part headers and part data, throwing
 * std::invalid_argument at the first break in the format. read_upload_form turns such a throw into
 * a single 422 problem; otherwise it takes the `file` part and the declared text fields, gathers
 * every problem it finds and throws them together as one 422. stored_name keeps the last
 * meaningful path component, and checked_stored_name adds the 400 refusals on top of it.
 */
#include "http/multipart.hpp"

#include "http/validate.hpp"

#include <cctype>
#include <stdexcept>

namespace tolvane {

namespace {

// Goes through unsigned char because std::tolower on a negative char is undefined; only ASCII
// letters change.
std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Only spaces and tabs are trimmed, so a stray CR or LF stays and makes a delimiter line count as
// malformed.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads parameter `key` from a header value like `form-data; name="x"`.
// Quoted values honour backslash escapes; unquoted ones end at ';'.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  // Scanning starts after the first ';', so the leading token ("form-data", "multipart/form-data")
  // is never read as a parameter; a value without any ';' has no parameters.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    // A parameter without '=' stops the whole scan with nullopt, even when `key` would come later.
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    // Names are compared lower-cased and whole, so asking for "name" never matches "filename";
    // callers pass lower-case keys.
    std::string name = lower(trim_ws(value.substr(i, eq - i)));
    size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size() && (value[j + 1] == '"' || value[j + 1] == '\\')) ++j;
        v += value[j++];
      }
      // An unterminated quote makes the value run to the end of the header.
      if (j < value.size()) ++j;
      // Anything between the closing quote and the next ';' is ignored; a missing ';' gives npos,
      // which ends the loop after this parameter.
      size_t semi = value.find(';', j);
      i = semi;
    } else {
      size_t semi = value.find(';', j);
      v = std::string(trim_ws(value.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j)));
      i = semi;
    }
    // The first parameter with this name wins; later duplicates are never read.
    if (name == key) return v;
  }
  return std::nullopt;
}

}  // namespace

std::vector<FormPart> parse_multipart(std::string_view content_type, std::string_view body) {
  // The media type before any ';' is compared case-insensitively with surrounding blanks dropped.
  if (lower(trim_ws(content_type.substr(0, content_type.find(';')))) != "multipart/form-data")
    throw std::invalid_argument("not a multipart/form-data body");
  auto boundary = header_param(content_type, "boundary");
  // An empty boundary or one longer than 200 bytes is refused before any searching is done.
  if (!boundary || boundary->empty() || boundary->size() > 200)
    throw std::invalid_argument("missing multipart boundary");
  std::string delim = "--" + *boundary;
  std::vector<FormPart> parts;
  // Any preamble before the first delimiter is skipped, and the match does not have to start a
  // line.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) throw std::invalid_argument("multipart boundary not found");
  pos += delim.size();
  for (;;) {
    // "--" straight after a delimiter closes the body; an epilogue after it is ignored, and a body
    // holding only the closing delimiter yields no parts.
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
    // Rest of the delimiter line (transport padding allowed).
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) throw std::invalid_argument("truncated multipart body");
    // Only blanks may follow the delimiter before its CRLF.
    if (!trim_ws(body.substr(pos, eol - pos)).empty()) throw std::invalid_argument("malformed multipart delimiter");
    pos = eol + 2;
    FormPart part;
    bool has_disposition = false;
    for (;;) {
      eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos) throw std::invalid_argument("truncated multipart headers");
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 2;
      // The blank line ends the headers; the data starts right after its CRLF.
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) throw std::invalid_argument("malformed multipart header");
      std::string hname = lower(trim_ws(line.substr(0, colon)));
      std::string_view hval = trim_ws(line.substr(colon + 1));
      // A repeated Content-Disposition header overwrites the name and filename of an earlier one.
      if (hname == "content-disposition") {
        has_disposition = true;
        auto n = header_param(hval, "name");
        if (!n) throw std::invalid_argument("multipart part without a name");
        part.name = *n;
        // The filename is kept raw, and its mere presence (even filename="") is what marks a file
        // part.
        part.filename = header_param(hval, "filename");
      } else if (hname == "content-type") {
        part.content_type = std::string(hval);
      }
    }
    if (!has_disposition) throw std::invalid_argument("multipart part without content-disposition");
    // The CRLF before the next delimiter belongs to that delimiter, so it is not part of the data;
    // data may hold bare CRLFs and dashes.
    std::string next = "\r\n" + delim;
    size_t end = body.find(next, pos);
    if (end == std::string_view::npos) throw std::invalid_argument("multipart part without closing boundary");
    part.data = std::string(body.substr(pos, end - pos));
    parts.push_back(std::move(part));
    // pos now sits just after the delimiter, where the next pass looks for "--" or the rest of the
    // line.
    pos = end + next.size();
  }
}

UploadForm read_upload_form(const Request& req, const FormDecl& decl) {
  const auto& text_fields = decl.text_fields;
  const bool file_required = decl.file_required;
  std::vector<FormPart> parts;
  json::array problems;
  // A malformed body gives exactly one problem, located at "body", and nothing else is checked.
  try {
    parts = parse_multipart(req.header("content-type"), req.body);
  } catch (const std::invalid_argument& e) {
    // Everything the form should have carried is missing; report the body.
    problems.push_back(validation_problem("multipart_invalid", json::array{"body"},
                                          std::string("Invalid multipart form: ") + e.what(), nullptr));
    throw HttpError::with_detail(422, json::value(problems));
  }
  UploadForm form;
  bool have_file = false;
  for (const auto& p : parts) {
    // The first `file` part that has a filename is the one taken; a `file` part without a filename
    // is recorded as a problem and the search goes on.
    if (p.name == "file" && !have_file) {
      if (!p.filename) {
        problems.push_back(validation_problem("value_error", json::array{"body", "file"},
                                              "Value error, Expected UploadFile, received: <class 'str'>", json::string(p.data)));
        continue;
      }
      form.filename = *p.filename;
      form.data = p.data;
      have_file = true;
    }
  }
  // "missing" is reported only when nothing else was, so a `file` part sent as text is not also
  // reported as absent.
  if (!have_file && file_required && problems.empty())
    problems.push_back(validation_problem("missing", json::array{"body", "file"}, "Field required", nullptr));
  for (const auto& [name, def] : text_fields) {
    const FormPart* found = nullptr;
    // A text field takes the first part of that name that has no filename; file parts of that name
    // are passed over.
    for (const auto& p : parts)
      if (p.name == name && !p.filename) { found = &p; break; }
    if (found) {
      form.fields[name] = found->data;
    } else if (def) {
      form.fields[name] = *def;
    } else {
      problems.push_back(validation_problem("missing", json::array{"body", json::string(name)}, "Field required", nullptr));
    }
  }
  // Every problem is thrown at once, in the order it was found: the file first, then the text
  // fields in declared order.
  if (!problems.empty()) throw HttpError::with_detail(422, json::value(problems));
  return form;
}

// Splits only at '/', so a backslash stays inside a component. Example: "a/./b/" gives "b" and
// "x/.." gives "..".
std::string stored_name(std::string_view client_name) {
  std::string last;
  size_t start = 0;
  // The `<=` lets the text after the last slash be read; when the name ends in '/' that text is
  // empty and dropped.
  while (start <= client_name.size()) {
    size_t slash = client_name.find('/', start);
    std::string_view comp = client_name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!comp.empty() && comp != ".") last = std::string(comp);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return last;
}

std::string checked_stored_name(std::string_view client_name) {
  std::string name = stored_name(client_name);
  if (name.empty() || name == "." || name == "..") throw HttpError(400, "Invalid file name");
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Rejects bytes below 0x20 and DEL; bytes of 0x80 and above pass, so UTF-8 names are kept.
    if (u < 0x20 || u == 0x7F) throw HttpError(400, "Invalid file name");
  }
  // The limit counts bytes, not characters, so a multibyte name reaches it sooner.
  if (name.size() > MAX_STORED_NAME_BYTES) throw HttpError(400, "File name too long");
  return name;
}

}  // namespace tolvane
