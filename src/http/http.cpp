/*
 * Supplies the request and response plumbing the server's handlers share: header and query lookups
 * on Request, factories that build JSON, text and file Responses, percent-decoding, an
 * extension-to-media-type table and a test for disk-full errors. Query lookups decode through
 * percent_decode, and error answers are built through json_answer as a {"detail": ...} object.
 */
#include "http/http.hpp"

#include "store/store.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

namespace tolvane {

// True only for ENOSPC or EDQUOT carried in the generic or system category; any exception that is
// not a std::system_error gives false.
bool is_disk_full(const std::exception& e) {
  // std::filesystem_error is a std::system_error too.
  const auto* se = dynamic_cast<const std::system_error*>(&e);
  if (!se) return false;
  const auto& c = se->code();
  if (c.category() != std::generic_category() && c.category() != std::system_category()) return false;
  return c.value() == ENOSPC || c.value() == EDQUOT;
}

// Returns the first matching header's value; an absent header and an empty one both give an empty
// string.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

// The first matching key wins. '+' becomes a space before percent-decoding, so "q=a+b%2Bc" yields
// "a b+c"; a key with no '=' yields an empty string, not nullopt.
std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq));
    std::replace(key.begin(), key.end(), '+', ' ');
    if (key == name) {
      std::string val = eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
      std::replace(val.begin(), val.end(), '+', ' ');
      return percent_decode(val);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Response Response::json_answer(const json::value& v, int status) {
  Response r;
  r.status = status;
  r.body = dump_answer(v);
  return r;
}

Response Response::error(int status, const json::value& detail) {
  return json_answer(json::object{{"detail", detail}}, status);
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

Response Response::file(const std::string& path, const std::string& media_type,
                        const std::string& download_name) {
  Response r;
  r.content_type = media_type;
  r.body = read_file(path);
  // When every byte is printable ASCII other than '"' and '\\', only filename="..." is sent;
  // otherwise only filename* is sent, with each byte outside letters, digits and ".-_~"
  // percent-encoded, so "é.xlsx" becomes "%C3%A9.xlsx".
  if (!download_name.empty()) {
    // RFC 6266: a plain ASCII fallback plus the exact UTF-8 name.
    std::string ascii, encoded;
    for (unsigned char c : download_name) {
      ascii += (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
        encoded += static_cast<char>(c);
      } else {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", c);
        encoded += b;
      }
    }
    std::string value = "attachment; filename=\"" + ascii + "\"";
    if (ascii != download_name) value = "attachment; filename*=utf-8''" + encoded;
    r.headers.emplace_back("content-disposition", value);
  }
  return r;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after '%'; a short or non-hex escape such as "%zz" is kept
    // literally, and '+' is left as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string media_type_for(std::string_view filename) {
  // The extension is the text after the last dot, lower-cased, so "Report.XLSX" maps like
  // "x.xlsx"; no dot or an unlisted extension gives application/octet-stream.
  auto dot = filename.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos) {
    for (char c : filename.substr(dot + 1)) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static const std::pair<const char*, const char*> table[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"doc", "application/msword"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return "application/octet-stream";
}

}  // namespace tolvane
