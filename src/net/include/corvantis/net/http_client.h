// The real Transport over libcurl. TLS trust comes from the CA bundle pinned at start-up
// (set_default_ca_bundle), unless a request's process environment says otherwise.
#pragma once

#include <memory>
#include <string>

#include "corvantis/net/transport.h"

namespace corvantis::net {

// Process-wide: the CA file every new connection trusts. Empty = libcurl's built-in default.
void set_default_ca_bundle(const std::string& path);
std::string default_ca_bundle();

class CurlTransport : public Transport {
 public:
  CurlTransport();
  ~CurlTransport() override;
  HttpResponse send(const HttpRequest& request) override;
  HttpResponse stream(const HttpRequest& request, const ResponseStartCallback& on_start,
                      const BodyChunkCallback& on_chunk) override;

  // A process-wide instance.
  static CurlTransport& shared();
};

}  // namespace corvantis::net
