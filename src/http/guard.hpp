#pragma once
// The request guard: what every request must pass before any route runs,
// and the headers every answer carries. The analyst's browser visits the
// whole web, so a page elsewhere must neither write here (cross-site
// requests), nor read here through a re-pointed name (DNS rebinding), and a
// server that listens beyond the loopback asks for a token.
//
// The guard looks at the request line and the headers only: it runs before
// the body is read, so a refused request has none of its body read and
// writes nothing.
#include "http/http.hpp"
#include "http/route_doc.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

inline constexpr const char* TOKEN_COOKIE = "tolvane_token";
inline constexpr const char* TOKEN_FILE = "access_token";

inline constexpr const char* HOST_REFUSED = "Host not allowed";
inline constexpr const char* CROSS_ORIGIN_REFUSED = "Cross-origin request refused";
inline constexpr const char* NOT_AUTHENTICATED = "Not authenticated";
inline constexpr const char* NOT_JSON = "Content-Type must be application/json";

// The policy of every HTML answer. Everything comes from this server; the
// API viewer styles its elements from script and searches in a worker made
// from a blob, and images may be inline data.
extern const char* const CONTENT_SECURITY_POLICY;

struct GuardConfig {
  std::vector<std::string> allowed_hosts;  // lower-case names besides localhost and IP literals
  std::string token;                       // empty: no token is asked for
};

// TOLVANE_ALLOWED_HOSTS: comma-separated names, blanks trimmed, lower-cased;
// empty items dropped.
std::vector<std::string> parse_allowed_hosts(std::string_view text);

// Whether a Host header value names this server: localhost, an IPv4 or a
// bracketed IPv6 literal, or an allowed name. The port is ignored.
bool host_allowed(std::string_view host_header, const std::vector<std::string>& allowed);

// Whether an Origin header names the same scheme, host and port as the
// request's own Host header (this server speaks plain http, port 80 when
// none is given). "null" and anything malformed are not.
bool same_origin(std::string_view origin, std::string_view host_header);

// application/json or application/<x>+json, parameters such as charset allowed.
bool is_json_media_type(std::string_view content_type);

// Compares in time that depends on the expected token's length only.
bool tokens_equal(std::string_view given, std::string_view expected);

// The token a request carries: "Authorization: Bearer <t>", else the
// tolvane_token cookie; empty when it carries none.
std::string presented_token(const Request& req);

// Whether a path lies under /api once empty and "." segments are dropped.
bool is_api_path(std::string_view raw_path);

// The answer that replaces the request (a refusal, or the redirect that
// turns /?token=... into the cookie), or nullopt to let it through.
// `body_follows`: the request announced a body. `route_body`: the declared
// body of the route that takes the request, nullptr when none does.
std::optional<Response> guard_request(const GuardConfig& cfg, const Request& req, bool body_follows,
                                      const RequestBody* route_body);

// nosniff and no-referrer on every answer; the content security policy and
// the refusal to be framed on HTML answers.
void add_safety_headers(std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view content_type);

// The request target for the access line, with the value of a `token`
// query parameter hidden.
std::string loggable_target(std::string_view target);

// 32 random bytes from the system, hex-encoded.
std::string random_token();

// The token kept in <config_dir>/access_token, made (mode 0600) when the
// file is missing or does not hold one.
std::string load_or_make_token(const std::string& config_dir);

}  // namespace tolvane
