// The real Transport over libcurl. TLS certificates and host names are always verified; trust comes
// from the CA bundle pinned at start-up (set_default_ca_bundle), else libcurl's built-in default.
// Only http and https URLs are fetched, redirects are not followed, gzip and the other encodings
// libcurl knows are accepted and decoded, and proxies come from libcurl's usual environment
// variables (http_proxy, https_proxy, no_proxy) in the process environment.
//
// Thread-safe: one CurlTransport may run exchanges from any number of threads at once. Each exchange
// borrows an easy handle from a small pool, which keeps connections open for reuse.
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

  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // A process-wide instance.
  static CurlTransport& shared();

 private:
  struct HandlePool;
  std::unique_ptr<HandlePool> pool_;
};

}  // namespace corvantis::net
