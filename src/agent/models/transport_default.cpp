/*
 * Supplies the shared curl transport when the caller passes none, and strips trailing slashes from
 * URLs.
 */
#include "corvantis/agent/models/transport_default.h"

#include "corvantis/net/http_client.h"

namespace corvantis::agent::models {

std::shared_ptr<net::Transport> transport_or_default(std::shared_ptr<net::Transport> transport) {
  if (transport) return transport;
  // The no-op deleter means the pointer never deletes the instance from CurlTransport::shared().
  return std::shared_ptr<net::Transport>(&net::CurlTransport::shared(), [](net::Transport*) {});
}

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace corvantis::agent::models
