/*
 * Matches a request method and path against registered patterns built from literal segments,
 * "{name}" parameters and "{name}suffix" parameters. Each route is stored beside its parsed
 * Pattern in two parallel vectors that add_route keeps in step, and every registration helper ends
 * there. find decodes the path one segment at a time, tries every route, and keeps the most
 * specific match for the method before filling the parameters from it. A pattern that matched
 * under another method only sets method_mismatch.
 */
#include "corvantis/http/router.h"

#include <stdexcept>

namespace corvantis::http {

namespace {

enum class SegmentKind { Literal, Param, ParamWithSuffix };

struct Segment {
  SegmentKind kind = SegmentKind::Literal;
  std::string text;  // the literal, or the suffix after "}"
  std::string name;  // parameter name
};

// "/a/{b}/c" -> ["a", "{b}", "c"]; "/" -> []; "/a/" -> ["a", ""]. Empty input (a mount root) -> [].
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path == "/") return parts;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

Segment parse_segment(std::string_view text, std::string_view pattern) {
  Segment segment;
  // A segment that does not start with '{' is a literal and may contain no brace, so "a{b}" is
  // rejected.
  if (text.empty() || text.front() != '{') {
    if (text.find('{') != std::string_view::npos || text.find('}') != std::string_view::npos)
      throw std::invalid_argument("route pattern: braces must open a segment: " + std::string(pattern));
    segment.text = text;
    return segment;
  }
  std::size_t close = text.find('}');
  // "{id" (no closing brace) and "{}" (empty name) are both rejected.
  if (close == std::string_view::npos || close == 1)
    throw std::invalid_argument("route pattern: bad parameter in " + std::string(pattern));
  segment.name = text.substr(1, close - 1);
  segment.text = text.substr(close + 1);
  if (segment.text.find_first_of("{}") != std::string::npos)
    throw std::invalid_argument("route pattern: one parameter per segment: " + std::string(pattern));
  // In "{name}.json", ".json" is kept as the suffix that the path segment must end with.
  segment.kind = segment.text.empty() ? SegmentKind::Param : SegmentKind::ParamWithSuffix;
  return segment;
}

// Specificity of a segment kind: a literal beats a parameter with a suffix, which beats a bare one.
int rank(SegmentKind kind) {
  switch (kind) {
    case SegmentKind::Literal: return 2;
    case SegmentKind::ParamWithSuffix: return 1;
    case SegmentKind::Param: return 0;
  }
  return 0;
}

}  // namespace

struct Router::Pattern {
  std::vector<Segment> segments;

  explicit Pattern(std::string_view pattern) {
    // An empty pattern is accepted and splits to no segments, so mounting it yields a route at
    // exactly the prefix.
    if (!pattern.empty() && pattern.front() != '/')
      throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
    for (std::string_view part : split_path(pattern)) segments.push_back(parse_segment(part, pattern));
  }

  bool matches(const std::vector<std::string>& path) const {
    // Segment counts must agree, so "/a/" (two segments, the last one empty) does not match "/a".
    if (path.size() != segments.size()) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const Segment& segment = segments[i];
      const std::string& part = path[i];
      switch (segment.kind) {
        case SegmentKind::Literal:
          if (part != segment.text) return false;
          break;
        case SegmentKind::Param:
          if (part.empty()) return false;
          break;
        case SegmentKind::ParamWithSuffix:
          // The segment must be longer than the suffix, so "{name}.json" matches "a.json" but not
          // ".json", and the parameter is never empty.
          if (part.size() <= segment.text.size() || !part.ends_with(segment.text)) return false;
          break;
      }
    }
    return true;
  }

  // True when this pattern is more specific than `other` at the first segment where they differ.
  bool beats(const Pattern& other) const {
    // Both patterns matched the same path, so they have the same length. E.g. "/files/latest"
    // beats "/files/{id}" at the second segment, in either order of registration.
    for (std::size_t i = 0; i < segments.size() && i < other.segments.size(); ++i) {
      int mine = rank(segments[i].kind);
      int theirs = rank(other.segments[i].kind);
      if (mine != theirs) return mine > theirs;
    }
    return false;
  }

  void extract(const std::vector<std::string>& path, std::map<std::string, std::string, std::less<>>& params) const {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Segment& segment = segments[i];
      if (segment.kind == SegmentKind::Literal) continue;
      // For a bare parameter the suffix is empty and the whole segment is kept; "report.json"
      // under "{name}.json" gives name = "report".
      params[segment.name] = path[i].substr(0, path[i].size() - segment.text.size());
    }
  }
};

void Router::add_route(Route route) {
  // A bad pattern throws from the Pattern constructor before either vector grows, so the two stay
  // the same length.
  patterns_.push_back(std::make_shared<const Pattern>(route.pattern));
  routes_.push_back(std::make_shared<Route>(std::move(route)));
}

void Router::get(std::string_view pattern, Handler handler, RouteOptions options) {
  add("GET", pattern, std::move(handler), std::move(options));
}
void Router::post(std::string_view pattern, Handler handler, RouteOptions options) {
  add("POST", pattern, std::move(handler), std::move(options));
}
void Router::put(std::string_view pattern, Handler handler, RouteOptions options) {
  add("PUT", pattern, std::move(handler), std::move(options));
}
void Router::patch(std::string_view pattern, Handler handler, RouteOptions options) {
  add("PATCH", pattern, std::move(handler), std::move(options));
}
void Router::del(std::string_view pattern, Handler handler, RouteOptions options) {
  add("DELETE", pattern, std::move(handler), std::move(options));
}

void Router::add(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
  Route route;
  route.method = method;
  route.pattern = pattern;
  route.handler = std::move(handler);
  route.options = std::move(options);
  add_route(std::move(route));
}

void Router::sse(std::string_view method, std::string_view pattern, SseHandler handler, RouteOptions options) {
  Route route;
  route.method = method;
  route.pattern = pattern;
  route.kind = RouteKind::Sse;
  route.sse_handler = std::move(handler);
  route.options = std::move(options);
  add_route(std::move(route));
}

void Router::websocket(std::string_view pattern, WebSocketHandler handler) {
  Route route;
  route.method = "GET";
  route.pattern = pattern;
  route.kind = RouteKind::WebSocket;
  route.ws_handler = std::move(handler);
  add_route(std::move(route));
}

void Router::mount(std::string_view prefix, const Router& other) {
  for (const auto& route : other.routes_) {
    Route copy = *route;
    // The prefix is joined as text, so "/api" and "/items" give "/api/items". Routes added to
    // `other` afterwards are not copied.
    copy.pattern = std::string(prefix) + copy.pattern;
    add_route(std::move(copy));
  }
}

Router::Match Router::find(std::string_view method, std::string_view path) const {
  Match match;
  std::vector<std::string> decoded;
  // Splitting before decoding keeps an encoded "%2F" inside its segment instead of starting a new
  // one.
  for (std::string_view part : split_path(path)) {
    auto segment = percent_decode(part, false);
    // A broken escape ends the search with neither a route nor a method mismatch.
    if (!segment) return match;
    decoded.push_back(std::move(*segment));
  }
  const Pattern* best = nullptr;
  bool best_exact = false;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& route = *routes_[i];
    const Pattern& pattern = *patterns_[i];
    if (!pattern.matches(decoded)) continue;
    bool exact = route.method == method;
    // HEAD falls back to a GET route; any other method difference only records that the path
    // exists.
    if (!exact && !(method == "HEAD" && route.method == "GET")) {
      match.method_mismatch = true;
      continue;
    }
    // Among equally specific patterns the first registered wins, an explicit HEAD route over GET.
    bool better = !best || pattern.beats(*best) || (!best->beats(pattern) && exact && !best_exact);
    if (better) {
      best = &pattern;
      best_exact = exact;
      match.route = &route;
    }
  }
  if (match.route) {
    // A found route clears the flag that other patterns may have set, so the caller does not
    // answer 405.
    match.method_mismatch = false;
    best->extract(decoded, match.params);
  }
  return match;
}

}  // namespace corvantis::http
