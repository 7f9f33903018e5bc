/*
 * Unit tests for the HTTP request guard: Host allow-listing, Origin and fetch-metadata checks,
 * JSON media types, creating, comparing and extracting tokens, safety headers, log redaction, the
 * on-disk token file and telling a full disk apart. The two helpers build a Request the way the
 * server splits a target into path and query, and read a response header by exact lowercase name.
 * Most tests are tables of input and expected outcome, each failure tagged with its row. The
 * Decisions test drives guard_request end to end and also pins the exact error body and
 * WWW-Authenticate header for every refusal status.
 */
#include "http/guard.hpp"

#include "store/store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

using namespace tolvane;

namespace {

// Splits the target at the first '?'. With no '?', find returns npos, substr(0, npos) keeps the
// whole target and query stays empty; for "/api/deals?token=x" the path is "/api/deals" and the
// query "token=x". Headers are stored as given, so tests spell names in lowercase, and a repeated
// name stays as two entries.
Request make(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.headers = std::move(headers);
  return r;
}

// Returns the value of the first header whose name matches exactly, case included, or an empty
// string, so a missing header and an empty one compare the same.
std::string header_of(const Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

}  // namespace

TEST(Guard, HostNames) {
  // Items are split on commas, trimmed and lowercased, and the empty item between ",," is dropped.
  const std::vector<std::string> allowed = parse_allowed_hosts(" Workbench.Firm.Example ,, intranet ");
  ASSERT_EQ(allowed, (std::vector<std::string>{"workbench.firm.example", "intranet"}));
  // Per these rows, loopback names, any dotted-quad IPv4 and bracketed IPv6 literals pass, while
  // other names pass only when listed, matched case-insensitively after the port is stripped. A
  // port must be all digits and appear once; a trailing dot, a listed name used as a prefix, user
  // info, a bare IPv6 literal or an empty Host all fail.
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LOCALHOST:8000", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8123", true},
      {"10.1.2.3:80", true},
      {"[::1]", true},
      {"[::1]:8000", true},
      {"[fe80::1]:9000", true},
      {"workbench.firm.example:8000", true},
      {"INTRANET", true},
      {"evil.example", false},
      {"evil.example:8000", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.", false},
      {"::1", false},            // IPv6 only in brackets
      {"[not-an-address]", false},
      {"127.1", false},          // not a dotted quad
      {"localhost:80x", false},
      {"localhost:8000:1", false},
      {"user@localhost", false},
      {"", false},
      {"intranet.evil.example", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(host_allowed(host, allowed), ok) << host;
}

TEST(Guard, SameOrigin) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  };
  // An Origin matches only with the http scheme, a host equal to the Host name ignoring case, and
  // equal ports once a missing port is read as 80 on either side. "null", an empty origin, a path
  // after the authority and an empty authority never match.
  const Case cases[] = {
      {"http://127.0.0.1:8000", "127.0.0.1:8000", true},
      {"http://LOCALHOST:8000", "localhost:8000", true},
      {"http://localhost", "localhost:80", true},
      {"http://localhost:80", "localhost", true},
      {"http://[::1]:8000", "[::1]:8000", true},
      {"http://127.0.0.1:8001", "127.0.0.1:8000", false},   // another port
      {"http://localhost:8000", "127.0.0.1:8000", false},   // another host
      {"https://127.0.0.1:8000", "127.0.0.1:8000", false},  // another scheme
      {"http://evil.example", "127.0.0.1:8000", false},
      {"null", "127.0.0.1:8000", false},
      {"", "127.0.0.1:8000", false},
      {"http://127.0.0.1:8000/path", "127.0.0.1:8000", false},
      {"http://", "127.0.0.1:8000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.origin, c.host), c.same) << c.origin << " vs " << c.host;
}

TEST(Guard, JsonMediaTypes) {
  // Case and any parameters after ';' are ignored. Only application/json and application subtypes
  // ending in "+json" with a non-empty name before the suffix pass; text/json, jsonp and a subtype
  // holding a further slash fail.
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/merge-patch+json", true},
      {"application/problem+json;charset=utf-8", true},
      {"text/plain", false},
      {"text/plain;charset=UTF-8", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"text/json", false},
      {"application/+json", false},
      {"application/jsonp", false},
      {"application/a/b+json", false},
      {"", false},
  };
  for (const auto& [type, ok] : cases) EXPECT_EQ(is_json_media_type(type), ok) << type;
}

TEST(Guard, TokenComparison) {
  // random_token yields 64 lowercase hex characters; comparing two calls checks that tokens
  // differ, which holds with overwhelming likelihood rather than by construction.
  const std::string token = random_token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(random_token(), token);
  std::string wrong = token;
  // Changes only the last character, so the wrong token shares a 63-character prefix with the
  // right one; '0' becomes '1' and anything else becomes '0', so it always differs.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  EXPECT_TRUE(tokens_equal(token, token));
  EXPECT_FALSE(tokens_equal(wrong, token));
  // A prefix or an extension of the token must fail, so a match on the shorter length alone is not
  // enough.
  EXPECT_FALSE(tokens_equal(token.substr(0, 63), token));
  EXPECT_FALSE(tokens_equal(token + "0", token));
  EXPECT_FALSE(tokens_equal("", token));
  EXPECT_FALSE(tokens_equal("", ""));  // an empty token never opens anything
}

TEST(Guard, PresentedToken) {
  // The Bearer scheme matches in any case and the value is trimmed, while other schemes yield
  // nothing. In a Cookie header only the exact name tolvane_token counts, not a name that starts
  // with it, and an Authorization token wins over a cookie when both are sent.
  const std::pair<std::vector<std::pair<std::string, std::string>>, const char*> cases[] = {
      {{{"authorization", "Bearer abc"}}, "abc"},
      {{{"authorization", "bearer  abc "}}, "abc"},
      {{{"authorization", "Basic abc"}}, ""},
      {{{"cookie", "theme=dark; tolvane_token=abc; other=1"}}, "abc"},
      {{{"cookie", "tolvane_token_old=zzz"}}, ""},
      {{{"authorization", "Bearer abc"}, {"cookie", "tolvane_token=def"}}, "abc"},
      {{}, ""},
  };
  for (const auto& [headers, want] : cases) EXPECT_EQ(presented_token(make("GET", "/api/deals", headers)), want);
}

// Paths are normalised before matching: repeated slashes, "." segments and percent-encoded letters
// are resolved, and the whole first segment must be "api", which is why "/apiary" is not an API
// path.
TEST(Guard, ApiPaths) {
  EXPECT_TRUE(is_api_path("/api/deals"));
  EXPECT_TRUE(is_api_path("//api/deals"));
  EXPECT_TRUE(is_api_path("/./api"));
  EXPECT_TRUE(is_api_path("/%61pi/deals"));
  EXPECT_FALSE(is_api_path("/"));
  EXPECT_FALSE(is_api_path("/assets/index.js"));
  EXPECT_FALSE(is_api_path("/apiary"));
}

TEST(Guard, Decisions) {
  // Rows pass one of these as the route's declared body, or nullptr where the route declares none;
  // only the record rows exercise the JSON media-type check.
  const RequestBody record = record_body({{"stage", FieldType::String, true}});
  const RequestBody form = form_body(FormDecl{});
  const RequestBody none = no_body();
  // Both values have the right length, so the wrong one fails on content alone.
  const std::string token(64, 'a');
  const std::string wrong(64, 'b');
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // Whether a body follows the headers; the "label without a body" row shows a Content-Type is
    // only judged when this is true.
    bool body_follows;
    const RequestBody* body;
    // The configured token; every row with an empty one passes without presenting a token, so an
    // empty configuration turns the token check off.
    std::string token;
    int status;  // 0: let through
  };
  using H = std::vector<std::pair<std::string, std::string>>;
  // A Host that passes, added to nearly every row so only the header under test decides the
  // outcome.
  const H local{{"host", "127.0.0.1:8000"}};
  // Copies the local headers and appends the extra ones after Host.
  auto with = [&](H extra) {
    H h = local;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  // What the rows pin down: a missing Host passes, a foreign or repeated one gives 403; writes
  // from another origin, a null origin or a non-same-origin Sec-Fetch-Site give 403 while a GET
  // from another origin goes through; a record body labelled as anything but JSON gives 415, an
  // unlabelled one passes; with a token configured, API paths and writes to any path need it
  // (401). A valid ?token= on a front-end GET answers 303; on an API path it is ignored.
  const std::vector<Case> cases = {
      {"plain script write", "POST", "/api/deals", with({{"content-type", "application/json"}}), true, &record, "", 0},
      {"no Host at all", "GET", "/api/deals", {}, false, nullptr, "", 0},
      {"foreign Host", "GET", "/api/deals", {{"host", "evil.example:8000"}}, false, nullptr, "", 403},
      {"foreign Host on the front end", "GET", "/", {{"host", "evil.example"}}, false, nullptr, "", 403},
      {"two Host headers", "GET", "/api/deals", with({{"host", "localhost"}}), false, nullptr, "", 403},
      {"same-origin write", "POST", "/api/deals", with({{"origin", "http://127.0.0.1:8000"}}), true, &record, "", 0},
      {"cross-origin write", "POST", "/api/deals", with({{"origin", "http://evil.example"}}), true, &record, "", 403},
      {"null origin", "POST", "/api/deals", with({{"origin", "null"}}), true, &record, "", 403},
      {"cross-origin read goes through", "GET", "/api/deals", with({{"origin", "http://evil.example"}}), false,
       nullptr, "", 0},
      {"cross-site fetch metadata", "DELETE", "/api/x", with({{"sec-fetch-site", "cross-site"}}), false, &none, "",
       403},
      {"same-site fetch metadata", "PATCH", "/api/x", with({{"sec-fetch-site", "same-site"}}), false, &none, "", 403},
      {"same-origin fetch metadata", "POST", "/api/x", with({{"sec-fetch-site", "same-origin"}}), false, &none, "",
       0},
      {"cross-site upload", "POST", "/api/up", with({{"sec-fetch-site", "cross-site"}}), true, &form, "", 403},
      {"text/plain JSON body", "POST", "/api/deals", with({{"content-type", "text/plain"}}), true, &record, "", 415},
      {"form post to a JSON route", "POST", "/api/deals",
       with({{"content-type", "application/x-www-form-urlencoded"}}), true, &record, "", 415},
      {"+json body", "POST", "/api/deals", with({{"content-type", "application/merge-patch+json"}}), true, &record,
       "", 0},
      {"unlabelled body read as JSON", "POST", "/api/deals", local, true, &record, "", 0},
      {"label without a body", "POST", "/api/deals", with({{"content-type", "text/plain"}}), false, &record, "", 0},
      {"multipart upload", "POST", "/api/up", with({{"content-type", "multipart/form-data; boundary=b"}}), true,
       &form, "", 0},
      {"no token", "GET", "/api/deals", local, false, nullptr, token, 401},
      {"wrong token", "GET", "/api/deals", with({{"authorization", "Bearer " + wrong}}), false, nullptr, token, 401},
      {"bearer token", "GET", "/api/deals", with({{"authorization", "Bearer " + token}}), false, nullptr, token, 0},
      {"cookie token", "GET", "/api/deals", with({{"cookie", "tolvane_token=" + token}}), false, nullptr, token, 0},
      {"unknown API path needs the token", "GET", "/api/nothing", local, false, nullptr, token, 401},
      {"front end without a token", "GET", "/", local, false, nullptr, token, 0},
      {"static file without a token", "GET", "/assets/app.js", local, false, nullptr, token, 0},
      {"a write to the front end needs the token", "POST", "/", local, false, nullptr, token, 401},
      {"wrong token in the address", "GET", "/?token=" + wrong, local, false, nullptr, token, 0},
      {"token in the address", "GET", "/?token=" + token, local, false, nullptr, token, 303},
      {"token in the address of an API path", "GET", "/api/deals?token=" + token, local, false, nullptr, token, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardConfig cfg{{}, c.token};
    auto got = guard_request(cfg, make(c.method, c.target, c.headers), c.body_follows, c.body);
    // guard_request returns nothing to let the request through, or a ready Response to send
    // instead; the table writes the former as 0.
    ASSERT_EQ(got ? got->status : 0, c.status);
    if (!got) continue;
    // A token in a front-end address is answered with a redirect to "/" that drops the query and
    // sets the token as an HttpOnly, SameSite=Strict cookie.
    if (c.status == 303) {
      EXPECT_EQ(header_of(*got, "location"), "/");
      EXPECT_EQ(header_of(*got, "set-cookie"), "tolvane_token=" + token + "; HttpOnly; SameSite=Strict; Path=/");
      continue;
    }
    // The cases about Host names say so in their name.
    bool host_case = std::string(c.name).find("Host") != std::string::npos;
    const char* detail = c.status == 401   ? "Not authenticated"
                         : c.status == 415 ? "Content-Type must be application/json"
                         : host_case       ? "Host not allowed"
                                           : "Cross-origin request refused";
    EXPECT_EQ(got->body, std::string("{\"detail\":\"") + detail + "\"}");
    // Only 401 answers carry WWW-Authenticate; header_of's empty result stands for its absence on
    // the others.
    EXPECT_EQ(header_of(*got, "www-authenticate"), c.status == 401 ? "Bearer" : "");
  }
}

// JSON and HTML answers both get nosniff and no-referrer, but only the HTML one gets a
// Content-Security-Policy.
TEST(Guard, SafetyHeaders) {
  std::vector<std::pair<std::string, std::string>> json_h, html_h;
  add_safety_headers(json_h, "application/json");
  add_safety_headers(html_h, "text/html; charset=utf-8");
  auto find = [](const auto& h, const std::string& name) {
    for (const auto& [k, v] : h)
      if (k == name) return v;
    return std::string();
  };
  for (const auto* h : {&json_h, &html_h}) {
    EXPECT_EQ(find(*h, "x-content-type-options"), "nosniff");
    EXPECT_EQ(find(*h, "referrer-policy"), "no-referrer");
  }
  EXPECT_EQ(find(json_h, "content-security-policy"), "");
  std::string csp = find(html_h, "content-security-policy");
  for (const char* directive : {"default-src 'self'", "frame-ancestors 'none'", "base-uri 'none'",
                                "object-src 'none'", "img-src 'self' data: blob:"})
    EXPECT_NE(csp.find(directive), std::string::npos) << directive;
  // Scripts from this server only: no inline script, no eval, no other host.
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
}

TEST(Guard, LoggableTarget) {
  // A query parameter named token, its name also matched in percent-encoded form, has only its
  // value replaced by [hidden]; the name, the other parameters and their order stay, and targets
  // without one come back unchanged.
  EXPECT_EQ(loggable_target("/?token=abc"), "/?token=[hidden]");
  EXPECT_EQ(loggable_target("/x?a=1&token=abc&b=2"), "/x?a=1&token=[hidden]&b=2");
  EXPECT_EQ(loggable_target("/x?%74oken=abc"), "/x?%74oken=[hidden]");
  EXPECT_EQ(loggable_target("/api/deals/d1/parse?effort=high"), "/api/deals/d1/parse?effort=high");
  EXPECT_EQ(loggable_target("/plain"), "/plain");
}

TEST(Guard, TokenFileIsMadeOnceOwnerOnly) {
  namespace fs = std::filesystem;
  // A new directory per run, named from part of a random token, keeps runs from sharing a token
  // file.
  fs::path dir = fs::temp_directory_path() / ("tolvane-guard-" + random_token().substr(0, 12));
  fs::create_directories(dir);
  // The first call creates access_token in the directory and returns the token it stored there.
  std::string first = load_or_make_token(dir.string());
  fs::path file = dir / "access_token";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits so only permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(file), first);
  // Kept from one start to the next, and its mode put right again.
  ::chmod(file.c_str(), 0644);
  // A later call returns the stored token unchanged and sets a loosened mode back to 0600.
  EXPECT_EQ(load_or_make_token(dir.string()), first);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file that holds no token is replaced by a fresh one.
  write_file_atomic(file, "not a token", 0644);
  // A file whose contents are not a valid token is replaced by a new 64-character one.
  std::string fresh = load_or_make_token(dir.string());
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh.size(), 64u);
  fs::remove_all(dir);
}

TEST(Guard, DiskFullIsToldApart) {
  // Judged by error code, not text: ENOSPC and EDQUOT count under both categories and inside
  // filesystem_error, while EACCES and a runtime_error whose message merely reads like a full disk
  // do not.
  EXPECT_TRUE(is_disk_full(std::system_error(ENOSPC, std::generic_category(), "write")));
  EXPECT_TRUE(is_disk_full(std::system_error(EDQUOT, std::system_category(), "write")));
  EXPECT_TRUE(is_disk_full(std::filesystem::filesystem_error("copy", std::error_code(ENOSPC, std::generic_category()))));
  EXPECT_FALSE(is_disk_full(std::system_error(EACCES, std::generic_category(), "write")));
  EXPECT_FALSE(is_disk_full(std::runtime_error("No space left on device")));
}
