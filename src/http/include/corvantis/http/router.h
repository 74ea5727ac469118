// Routes: method + path pattern -> handler. A pattern is "/"-separated segments; a segment is a literal
// ("projects:create-stream"), a parameter ("{slug}"), or a parameter with a literal suffix
// ("{name}:install-template"). Parameters match one non-empty segment. Literal routes win over
// parameter routes for the same path. A path that matches only under other methods answers 405.
//
// Not thread-safe while routes are being added; immutable and freely shared once the server runs.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/http/multipart.h"
#include "corvantis/http/request.h"
#include "corvantis/http/response.h"
#include "corvantis/http/sse.h"
#include "corvantis/http/websocket.h"

namespace corvantis::http {

using Handler = std::function<Response(const Request&)>;
using SseHandler = std::function<void(const Request&, SseStream&)>;

struct RouteOptions {
  // Largest body accepted (413 beyond it); 0 = the server's default.
  std::size_t max_body_bytes = 0;
  // When set, the body is parsed as multipart/form-data while it arrives, under these limits, and handed
  // to the handler as Request::form (Request::body stays empty).
  std::optional<MultipartLimits> multipart;
  // Run the handler on the network thread instead of the worker pool. Only for handlers that never
  // block and finish in microseconds (the health check).
  bool run_inline = false;
};

enum class RouteKind { Plain, Sse, WebSocket };

struct Route {
  std::string method;    // "GET", ...; "GET" for WebSocket routes
  std::string pattern;
  RouteKind kind = RouteKind::Plain;
  Handler handler;
  SseHandler sse_handler;
  WebSocketHandler ws_handler;
  RouteOptions options;
};

class Router {
 public:
  void get(std::string_view pattern, Handler handler, RouteOptions options = {});
  void post(std::string_view pattern, Handler handler, RouteOptions options = {});
  void put(std::string_view pattern, Handler handler, RouteOptions options = {});
  void patch(std::string_view pattern, Handler handler, RouteOptions options = {});
  void del(std::string_view pattern, Handler handler, RouteOptions options = {});
  void add(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});
  // A streaming route answering with Server-Sent Events.
  void sse(std::string_view method, std::string_view pattern, SseHandler handler, RouteOptions options = {});
  void websocket(std::string_view pattern, WebSocketHandler handler);

  // Adds every route of `other` with `prefix` ("/api/agent") in front of its pattern.
  void mount(std::string_view prefix, const Router& other);

  struct Match {
    const Route* route = nullptr;                                   // nullptr: no route for method+path
    std::map<std::string, std::string, std::less<>> params;
    bool method_mismatch = false;                                   // the path exists under other methods
  };
  // `path` is the request path as sent, without the query. Each segment is percent-decoded before it
  // is compared, so "%2F" stays inside its segment; a malformed escape matches nothing. A trailing
  // slash counts: "/a/" does not match "/a". HEAD matches GET routes.
  Match find(std::string_view method, std::string_view path) const;

  const std::vector<std::shared_ptr<Route>>& routes() const { return routes_; }

 private:
  struct Pattern;  // a route's pattern split into segments, parallel to routes_
  void add_route(Route route);

  std::vector<std::shared_ptr<Route>> routes_;
  std::vector<std::shared_ptr<const Pattern>> patterns_;
};

}  // namespace corvantis::http
