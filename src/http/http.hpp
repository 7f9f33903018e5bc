#pragma once
// Plain request/answer types shared by the server, the router and the route
// handlers. Nothing here pulls in Asio or Beast.
#include "json/json.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

// An expected failure: answered with `status` and {"detail": detail}.
struct HttpError : std::runtime_error {
  int status;
  json::value detail;
  HttpError(int s, const std::string& msg) : std::runtime_error(msg), status(s), detail(json::string(msg)) {}
  HttpError(int s, const char* msg) : HttpError(s, std::string(msg)) {}
  // A structured detail, such as the problem list of a 422 answer.
  static HttpError with_detail(int s, json::value d) {
    HttpError e(s, std::string("request failed"));
    e.detail = std::move(d);
    return e;
  }
};

// A write that failed for lack of space (or quota) is answered 507 with this.
inline constexpr const char* DISK_FULL = "Not enough disk space to save the change";
// Whether `e` is a system error saying the disk (or the quota) is full.
bool is_disk_full(const std::exception& e);

struct Request {
  std::string method;                 // "GET", "POST", ...
  std::string target;                 // as received, query included
  std::string path;                   // raw (still percent-encoded) path
  std::string query;                  // raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool has_body = false;              // a body was sent (even an empty JSON one)
  std::vector<std::string> params;    // decoded path parameters, in pattern order
  std::string remote;                 // "ip:port" for the access line

  std::string header(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view name) const;
  const std::string& param(size_t i) const { return params.at(i); }
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static Response json_answer(const json::value& v, int status = 200);
  static Response error(int status, const json::value& detail);
  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  // Reads the file whole; throws std::runtime_error when it cannot.
  static Response file(const std::string& path, const std::string& media_type,
                       const std::string& download_name = "");
};

// %XX decoding; malformed escapes are kept as they are. '+' is not a space.
std::string percent_decode(std::string_view s);

// Media type for a file name by its extension (static files and downloads).
std::string media_type_for(std::string_view filename);

}  // namespace tolvane
