/*
 * Screens each request on its request line and headers before any route runs, and supplies the
 * helpers around that check: safety headers for answers, a log-safe request target, and the
 * creation and storage of the access token. guard_request applies its checks in a fixed order
 * (Host, then cross-site origin for unsafe methods, then the token, then the JSON content type)
 * and returns the first refusal it meets. split_host gives host_allowed and same_origin one shared
 * parse of host text, while presented_token and tokens_equal together decide the token check.
 * random_token makes 64 lower-case hex characters, the exact form load_or_make_token accepts back
 * from disk.
 */
#include "http/guard.hpp"

#include "store/store.hpp"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tolvane {

const char* const CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; worker-src 'self' blob:; connect-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; object-src 'none'";

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True for the empty string, so a bare trailing ":" passes split_host with an empty port, which
// port_number then reads as the default.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "name", "name:port", "[v6]" or "[v6]:port" split into a lower-case host
// and the port text (empty when none is given); nullopt when malformed.
struct HostPort {
  std::string host;
  std::string port;
};

// Brackets stay part of the host, so "[::1]:8080" gives host "[::1]" and port "8080"; an
// unbracketed name ends at its first colon, so "a:b" fails because "b" is not digits.
std::optional<HostPort> split_host(std::string_view h) {
  h = trim(h);
  if (h.empty()) return std::nullopt;
  std::string_view name, rest;
  if (h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = h.substr(0, close + 1);
    rest = h.substr(close + 1);
  } else {
    auto colon = h.find(':');
    name = h.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : h.substr(colon);
  }
  // Refusing these characters keeps user info, paths, queries and fragments from passing as part
  // of a host name.
  if (name.empty() || name.find_first_of(" \t/\\@?#") != std::string_view::npos) return std::nullopt;
  if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return std::nullopt;
  HostPort out{lower(name), rest.empty() ? std::string() : std::string(rest.substr(1))};
  return out;
}

// Port text as a number, `def` when empty; -1 when out of range.
long port_number(const std::string& port, long def) {
  if (port.empty()) return def;
  // Six or more digits are refused before std::stol, so it cannot overflow; callers must pass
  // digits only, as split_host ensures. "65535" gives 65535 and "65536" gives -1.
  if (port.size() > 5) return -1;
  long n = std::stol(port);
  return n > 65535 ? -1 : n;
}

// inet_pton accepts dotted-quad IPv4 text bare and IPv6 text only inside brackets; a name such as
// "example" is not a literal.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    return ::inet_pton(AF_INET6, inner.c_str(), buf) == 1;
  }
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// Every value of a header, in the order received.
std::vector<std::string_view> header_values(const Request& req, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : req.headers)
    if (k == name) out.emplace_back(v);
  return out;
}

bool is_safe_method(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

bool takes_json(const RequestBody& b) {
  switch (b.kind) {
    case RequestBody::Kind::Record:
    case RequestBody::Kind::Object:
    case RequestBody::Kind::Json: return true;
    case RequestBody::Kind::None:
    case RequestBody::Kind::Form: return false;
  }
  return false;
}

Response unauthenticated() {
  Response r = Response::error(401, NOT_AUTHENTICATED);
  r.headers.emplace_back("www-authenticate", "Bearer");
  return r;
}

}  // namespace

// For example " Example.com, ,lan " gives {"example.com", "lan"}, and an empty text gives an empty
// list.
std::vector<std::string> parse_allowed_hosts(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    if (!item.empty()) out.push_back(lower(item));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool host_allowed(std::string_view host_header, const std::vector<std::string>& allowed) {
  auto hp = split_host(host_header);
  if (!hp) return false;
  // localhost and any IP literal pass whatever the allowed list holds; the list only adds names.
  if (hp->host == "localhost" || is_ip_literal(hp->host)) return true;
  for (const auto& name : allowed)
    if (hp->host == name) return true;
  return false;
}

bool same_origin(std::string_view origin, std::string_view host_header) {
  origin = trim(origin);
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || lower(origin.substr(0, scheme.size())) != scheme) return false;
  auto o = split_host(origin.substr(scheme.size()));
  auto h = split_host(host_header);
  if (!o || !h || o->host != h->host) return false;
  long op = port_number(o->port, 80), hp = port_number(h->port, 80);
  return op >= 0 && op == hp;
}

bool is_json_media_type(std::string_view content_type) {
  std::string mt = lower(trim(content_type.substr(0, content_type.find(';'))));
  if (mt == "application/json") return true;
  constexpr std::string_view prefix = "application/", suffix = "+json";
  // The length test demands at least one character between prefix and suffix, and the last test
  // refuses a second slash: "application/+json" and "application/a/b+json" fail,
  // "application/vnd.x+json; charset=utf-8" passes.
  if (mt.size() <= prefix.size() + suffix.size()) return false;
  if (mt.compare(0, prefix.size(), prefix) != 0) return false;
  if (mt.compare(mt.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  return mt.find('/', prefix.size()) == std::string::npos;
}

bool tokens_equal(std::string_view given, std::string_view expected) {
  // Every byte of the expected token is looked at whatever the input, so
  // the time taken tells nothing about how much of it was right.
  volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (g ^ static_cast<unsigned char>(expected[i]));
  }
  // An empty expected token never matches, so an empty given token can never be accepted.
  return diff == 0 && !expected.empty();
}

// Authorization is searched first, so its Bearer value wins even when the cookie also carries a
// token.
std::string presented_token(const Request& req) {
  for (auto v : header_values(req, "authorization")) {
    v = trim(v);
    // The scheme is matched in any case; "Bearer" with nothing after it fails the length test and
    // the next Authorization header is tried.
    if (v.size() > 7 && lower(v.substr(0, 7)) == "bearer ") return std::string(trim(v.substr(7)));
  }
  for (auto v : header_values(req, "cookie")) {
    while (!v.empty()) {
      auto semi = v.find(';');
      auto pair = trim(v.substr(0, semi));
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == TOKEN_COOKIE)
        return std::string(trim(pair.substr(eq + 1)));
      if (semi == std::string_view::npos) break;
      v.remove_prefix(semi + 1);
    }
  }
  return {};
}

bool is_api_path(std::string_view raw_path) {
  while (!raw_path.empty()) {
    auto slash = raw_path.find('/');
    std::string seg = percent_decode(raw_path.substr(0, slash));
    // Only the first segment that is neither empty nor "." decides: "//./api/x" and "/%61pi" are
    // API paths, "/x/api" is not.
    if (!seg.empty() && seg != ".") return seg == "api";
    if (slash == std::string_view::npos) break;
    raw_path.remove_prefix(slash + 1);
  }
  return false;
}

std::optional<Response> guard_request(const GuardConfig& cfg, const Request& req, bool body_follows,
                                      const RequestBody* route_body) {
  // Host names: a re-pointed name (DNS rebinding) would make a foreign page
  // same-origin with this server. HTTP/1.0 clients may send no Host at all.
  auto hosts = header_values(req, "host");
  // Two or more Host headers are refused outright; none at all passes here, but the Origin check
  // below then refuses any Origin it meets.
  if (hosts.size() > 1 || (hosts.size() == 1 && !host_allowed(hosts.front(), cfg.allowed_hosts)))
    return Response::error(403, HOST_REFUSED);

  // Cross-site writes: a form post or a "simple" fetch from any page needs
  // no preflight. Browsers say where a request comes from; scripts and
  // curl send neither header and go through.
  if (!is_safe_method(req.method)) {
    auto origins = header_values(req, "origin");
    if (!origins.empty()) {
      // More than one Origin header, or an Origin with no Host to compare against, is refused.
      if (hosts.empty() || origins.size() > 1 || !same_origin(origins.front(), hosts.front()))
        return Response::error(403, CROSS_ORIGIN_REFUSED);
    } else {
      // Consulted only when no Origin is sent; "same-origin", "none" or a missing header let the
      // request through.
      std::string site = lower(trim(req.header("sec-fetch-site")));
      if (site == "cross-site" || site == "same-site") return Response::error(403, CROSS_ORIGIN_REFUSED);
    }
  }

  if (!cfg.token.empty()) {
    bool page = (req.method == "GET" || req.method == "HEAD") && !is_api_path(req.path);
    if (page) {
      // The front end opened from the address printed at start: the token
      // moves into a cookie and out of the address bar (and history).
      auto given = req.query_param("token");
      // Only GET swaps a query token for the cookie; a wrong token is not refused here, and the
      // page request passes on without a cookie being set.
      if (given && req.method == "GET" && tokens_equal(*given, cfg.token)) {
        Response r = Response::text(303, "");
        // The redirect carries only the path, so the query with the token is dropped; a path
        // starting "//" or holding a backslash could be read as naming another host, so "/" is
        // used instead.
        bool plain = !req.path.empty() && req.path.front() == '/' && req.path.rfind("//", 0) != 0 &&
                     req.path.find('\\') == std::string::npos;
        r.headers.emplace_back("location", plain ? req.path : "/");
        r.headers.emplace_back("set-cookie",
                               std::string(TOKEN_COOKIE) + "=" + cfg.token + "; HttpOnly; SameSite=Strict; Path=/");
        r.headers.emplace_back("cache-control", "no-store");
        return r;
      }
      // The application shell holds nothing of the workspace; its API calls
      // are what need the token.
    } else if (!tokens_equal(presented_token(req), cfg.token)) {
      return unauthenticated();
    }
  }

  // Checked only when a body was announced and the route declares a JSON kind; a missing
  // Content-Type passes, and only the first such header is examined.
  if (route_body && body_follows && takes_json(*route_body)) {
    auto types = header_values(req, "content-type");
    if (!types.empty() && !is_json_media_type(types.front())) return Response::error(415, NOT_JSON);
  }
  return std::nullopt;
}

void add_safety_headers(std::vector<std::pair<std::string, std::string>>& headers, std::string_view content_type) {
  headers.emplace_back("x-content-type-options", "nosniff");
  headers.emplace_back("referrer-policy", "no-referrer");
  if (lower(trim(content_type.substr(0, content_type.find(';')))) == "text/html") {
    headers.emplace_back("content-security-policy", CONTENT_SECURITY_POLICY);
    headers.emplace_back("x-frame-options", "DENY");
  }
}

// Keeps the target byte for byte except token values: "/x?a=1&token=abc" becomes
// "/x?a=1&token=[hidden]". The name is percent-decoded before the test, so "%74oken" is hidden
// too, and a bare "token" gets "=[hidden]" appended.
std::string loggable_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq));
    if (!first) out += '&';
    first = false;
    if (key == "token") out += std::string(pair.substr(0, eq)) + "=[hidden]";
    else out += pair;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string random_token() {
  unsigned char bytes[32];
  size_t got = 0;
  // getrandom may fill fewer bytes than asked or be interrupted, so the loop repeats until all 32
  // are filled, retrying on EINTR and throwing on any other error.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot draw random bytes");
    }
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string load_or_make_token(const std::string& config_dir) {
  std::string path = join_path(config_dir, TOKEN_FILE);
  if (file_exists(path)) {
    std::string text = read_file(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Anything but exactly 64 lower-case hex characters counts as no token, and the file is
    // rewritten with a fresh one below.
    bool hex = text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (hex) {
      // Whatever happened to the file since, only its owner may read it.
      if (::chmod(path.c_str(), 0600) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot set mode of " + path);
      return text;
    }
  }
  std::string token = random_token();
  write_file_atomic(path, token, 0600);
  return token;
}

}  // namespace tolvane
