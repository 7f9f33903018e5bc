#pragma once
// Method + path routing. Patterns are "/api/deals/{deal_id}/raw/{filename}":
// "{name}" takes one raw path segment, "{filename}" the rest of the path
// ("/" included). Parameters are percent-decoded after the match.
#include "http/responder.hpp"
#include "http/route_doc.hpp"

#include <functional>
#include <string>
#include <vector>

namespace tolvane {

using SyncHandler = std::function<Response(Request&)>;
using AsyncHandler = std::function<asio::awaitable<void>(Request&, Responder&)>;

// Every route carries its RouteDoc; the API description is built from them.
class Router {
 public:
  void add(std::string method, std::string pattern, RouteDoc doc, SyncHandler h);
  void add_async(std::string method, std::string pattern, RouteDoc doc, AsyncHandler h);

  struct Route {
    std::string method;
    std::string pattern;             // as added
    std::vector<std::string> parts;  // literal segments, "{x}" or "{filename}"
    AsyncHandler handler;
    RouteDoc doc;
  };

  // Every route, in the order added.
  const std::vector<Route>& routes() const { return routes_; }

  // The route for method and raw path (params filled in), or nullptr; sets
  // `path_known` when some route takes the path with another method.
  const Route* match(const std::string& method, const std::string& raw_path,
                     std::vector<std::string>& params, bool& path_known) const;

 private:
  std::vector<Route> routes_;
};

// Static front end with single-page fallback, mounted after every API route.
struct StaticSite {
  std::string folder;  // empty: no front end
  Response serve(const Request& req) const;
};

// What to do with a request no API route took.
Response unmatched(const Request& req, bool path_known, const StaticSite& site);

// What the request guard is set up from at start.
struct GuardSetup {
  std::vector<std::string> allowed_hosts;  // TOLVANE_ALLOWED_HOSTS, parsed
  std::string token;                       // TOLVANE_TOKEN; empty when unset
  std::string config_dir;                  // where a made token is kept
};

// Serves HTTP/1.1 on host:port on one event-loop thread until SIGINT/SIGTERM,
// every request through the guard. Throws when the address cannot be bound.
void serve(const std::string& host, unsigned short port, const Router& router,
           const StaticSite& site, const GuardSetup& guard);

}  // namespace tolvane
