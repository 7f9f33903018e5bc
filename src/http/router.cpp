/*
 * Matches requests to added routes and serves the static front end for whatever no route takes.
 * Patterns are split into segments once, when added; each request's path is split the same way and
 * routes are tried in the order added, the first with a fitting path and the same method winning.
 * A route whose path fits under another method only marks the path as known, which unmatched turns
 * into 405 when no front-end folder is set.
 */
#include "http/router.hpp"

#include "store/store.hpp"

#include <filesystem>

namespace tolvane {

namespace {

// Drops one leading '/' and keeps empty segments: "/" gives one empty segment and "/a//b/" gives
// "a", "", "b", "". So a trailing slash adds a segment.
std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Needs at least one character between the braces, so "{}" is compared as a literal.
bool is_param(const std::string& p) { return p.size() > 2 && p.front() == '{' && p.back() == '}'; }

}  // namespace

// The sync handler is called inside a coroutine and its Response is sent through the responder, so
// every route is stored as async.
void Router::add(std::string method, std::string pattern, RouteDoc doc, SyncHandler h) {
  add_async(std::move(method), std::move(pattern), std::move(doc),
            [h = std::move(h)](Request& req, Responder& res) -> asio::awaitable<void> {
              co_await res.respond(h(req));
            });
}

void Router::add_async(std::string method, std::string pattern, RouteDoc doc, AsyncHandler h) {
  auto parts = split_segments(pattern);
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(parts), std::move(h), std::move(doc)});
}

const Router::Route* Router::match(const std::string& method, const std::string& raw_path,
                                   std::vector<std::string>& params, bool& path_known) const {
  auto segs = split_segments(raw_path);
  path_known = false;
  for (const auto& r : routes_) {
    std::vector<std::string> got;
    bool ok = true;
    size_t i = 0;
    for (; i < r.parts.size(); ++i) {
      const auto& p = r.parts[i];
      // Takes every remaining raw segment, rejoined with '/' and decoded as one value:
      // "/api/deals/7/raw/a/b%20c.pdf" gives "a/b c.pdf". At least one segment must be left,
      // though it may be the empty one after a trailing slash.
      if (p == "{filename}") {
        if (i >= segs.size()) { ok = false; break; }
        std::string rest;
        for (size_t k = i; k < segs.size(); ++k) {
          if (k > i) rest += '/';
          rest += segs[k];
        }
        got.push_back(percent_decode(rest));
        i = segs.size();
        break;
      }
      if (i >= segs.size()) { ok = false; break; }
      if (is_param(p)) {
        // A parameter needs a non-empty raw segment, and literals are compared before any
        // decoding.
        if (segs[i].empty()) { ok = false; break; }
        got.push_back(percent_decode(segs[i]));
      } else if (p != segs[i]) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    // Without a trailing {filename} the segment counts must be equal, so extra segments or a
    // trailing slash fail the route.
    if (r.parts.empty() || r.parts.back() != "{filename}") {
      if (segs.size() != r.parts.size()) continue;
    }
    // Only the path fitted, so the scan goes on, because a later route may take the same path with
    // this method.
    if (r.method != method) {
      path_known = true;
      continue;
    }
    params = std::move(got);
    return &r;
  }
  return nullptr;
}

namespace {

// "." and ".." and empty segments folded away, like a path normaliser would.
std::vector<std::string> normalise(std::string_view raw_path) {
  std::vector<std::string> out;
  for (auto& seg : split_segments(raw_path)) {
    std::string s = percent_decode(seg);
    if (s.empty() || s == ".") continue;
    // Segments are decoded before folding, so "%2e%2e" also counts as "..". A ".." at the root is
    // dropped: "/a/../../b/./c" gives "b", "c".
    if (s == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(s);
  }
  return out;
}

std::string join_segments(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

}  // namespace

Response StaticSite::serve(const Request& req) const {
  namespace fs = std::filesystem;
  auto segs = normalise(req.path);
  std::string rel = join_segments(segs);
  // Judged on the normalised path, so "/x/../api/y" is still an API path and never gets the front
  // end.
  bool api = !segs.empty() && segs.front() == "api";
  if (api) {
    if (req.method == "GET" || req.method == "HEAD") return Response::error(404, "Not Found");
    return Response::error(405, "Method Not Allowed");
  }
  auto fallback = [&]() {
    std::string index = join_path(folder, "index.html");
    // A missing index.html makes this throw: an unexpected failure (500).
    return Response::file(index, "text/html; charset=utf-8");
  };
  if (req.method != "GET" && req.method != "HEAD") return fallback();
  for (const auto& s : segs)
    if (s.find('\0') != std::string::npos || s.find('\\') != std::string::npos) return fallback();
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return fallback();
  fs::path target = rel.empty() ? root : root / rel;
  fs::path real = fs::canonical(target, ec);
  if (ec) return fallback();
  // Symbolic links must not lead out of the front-end folder.
  auto rs = root.string(), ts = real.string();
  // The root is compared with a trailing '/', so a sibling folder whose name merely starts with
  // the root's name does not pass.
  if (ts != rs && ts.rfind(rs + "/", 0) != 0) return fallback();
  if (fs::is_directory(real, ec)) {
    if (!fs::is_regular_file(real / "index.html", ec)) return fallback();
    // A folder asked for without its trailing slash is redirected to it, so that relative links in
    // its index.html resolve inside it. The location is the raw path plus '/', without the query.
    if (!rel.empty() && (req.path.empty() || req.path.back() != '/')) {
      Response r = Response::text(307, "");
      r.headers.emplace_back("location", req.path + "/");
      return r;
    }
    try {
      return Response::file((real / "index.html").string(), "text/html; charset=utf-8");
    } catch (const std::exception&) {
      return fallback();
    }
  }
  try {
    return Response::file(real.string(), media_type_for(real.filename().string()));
  } catch (const std::exception&) {
    return fallback();
  }
}

Response unmatched(const Request& req, bool path_known, const StaticSite& site) {
  // With a front end, every unmatched request goes to serve, wrong-method API paths included, and
  // path_known is not used.
  if (!site.folder.empty()) return site.serve(req);
  if (path_known) return Response::error(405, "Method Not Allowed");
  return Response::error(404, "Not Found");
}

}  // namespace tolvane
