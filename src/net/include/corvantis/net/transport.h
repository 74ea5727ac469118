// Outbound HTTP(S). Every caller of an outside service takes a Transport, so tests can substitute a
// fake; the real one is CurlTransport (http_client.h).
//
// Implementations must be safe for concurrent use from several threads.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvantis/core/json.h"

namespace corvantis::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{60000};         // whole exchange; 0 = none
  // The longest silence allowed while waiting for the answer or between two received pieces of it
  // (meant for streams); 0 = none. Checked about once a second, so it may fire up to a second late.
  std::chrono::milliseconds idle_timeout{0};
  // Once stop is requested the exchange is abandoned (TransportError of kind Aborted). Checked about
  // once a second while waiting and at every received piece.
  std::stop_token stop;

  // Sets the body to the compact JSON of `value` and Content-Type: application/json.
  HttpRequest& json(const core::Json& value);
  HttpRequest& header(std::string name, std::string value);
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The first header value with this (case-insensitive) name, or "".
  std::string header(std::string_view name) const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  core::Json json() const;
};

// Failure to exchange at all (resolve, connect, TLS, time limit, aborted by the caller); an HTTP error
// status is not a TransportError.
class TransportError : public std::runtime_error {
 public:
  enum class Kind { Connect, Timeout, Tls, Aborted, Other };
  TransportError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Called once the status and headers are known, before any body piece. Returning false aborts.
using ResponseStartCallback = std::function<bool(int status, const std::vector<std::pair<std::string, std::string>>& headers)>;
// Called with each received piece of the body. Returning false aborts the exchange (TransportError
// of kind Aborted is then thrown by stream()).
using BodyChunkCallback = std::function<bool(std::string_view chunk)>;

class Transport {
 public:
  virtual ~Transport() = default;
  // The whole exchange; throws TransportError.
  virtual HttpResponse send(const HttpRequest& request) = 0;
  // Streams the body through the callbacks; the returned response has status and headers, and an
  // empty body. Throws TransportError.
  virtual HttpResponse stream(const HttpRequest& request, const ResponseStartCallback& on_start,
                              const BodyChunkCallback& on_chunk) = 0;
};

}  // namespace corvantis::net
