/*
 * Tests how CurlTransport checks server certificates against the process-wide CA bundle, using a
 * local TLS server that `testing::NetTlsServer` provides. Each test changes the bundle, sends over
 * HTTPS and checks whether the exchange passes or fails as a TLS error.
 */
#include <gtest/gtest.h>

#include "corvantis/net/http_client.h"
#include "fakes/net_tls_server.h"

namespace corvantis::net {
namespace {

using namespace std::chrono_literals;

// Restores the process-wide CA bundle after a test changed it.
class CaBundleGuard {
 public:
  // Saves the bundle when the fixture is built, before any test body changes it.
  CaBundleGuard() : saved_(default_ca_bundle()) {}
  // Restores the saved bundle when the fixture is destroyed, so a test's change never leaks into
  // later tests.
  ~CaBundleGuard() { set_default_ca_bundle(saved_); }
  CaBundleGuard(const CaBundleGuard&) = delete;
  CaBundleGuard& operator=(const CaBundleGuard&) = delete;

 private:
  std::string saved_;
};

class CurlTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake server needs the openssl tool, so without it the test is skipped rather than
    // failed.
    if (!testing::NetTlsServer::available()) GTEST_SKIP() << "the openssl command-line tool is not installed";
    server_ = std::make_unique<testing::NetTlsServer>();
  }

  HttpRequest get(const std::string& host) {
    HttpRequest request;
    request.url = server_->url(host);
    request.timeout = 20000ms;
    return request;
  }

  std::unique_ptr<testing::NetTlsServer> server_;
  // Declared after `server_`, so it is built after `server_` and destroyed before it.
  CaBundleGuard guard_;
};

TEST_F(CurlTlsTest, UntrustedCertificateIsTls) {
  // The server's certificate is not in the active bundle, so the handshake must fail with the Tls
  // kind and not a generic one.
  set_default_ca_bundle("");
  CurlTransport transport;
  try {
    transport.send(get("localhost"));
    FAIL() << "an untrusted certificate was accepted";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Tls) << e.what();
  }
}

TEST_F(CurlTlsTest, PinnedBundleIsTrustedForNewExchanges) {
  set_default_ca_bundle(server_->certificate().string());
  CurlTransport transport;
  // Both a host name and a literal IP must match the pinned certificate.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    HttpResponse response = transport.send(get(host));
    EXPECT_EQ(response.status, 200) << host;
  }
  // The same transport now refuses again, so the bundle is read for each new exchange and is not
  // fixed when the transport is built.
  set_default_ca_bundle("");
  EXPECT_THROW(transport.send(get("localhost")), TransportError);
}

}  // namespace
}  // namespace corvantis::net
