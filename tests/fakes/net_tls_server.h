// A TLS endpoint on 127.0.0.1 for the outbound client's tests: a throw-away self-signed certificate
// for "localhost" and 127.0.0.1 made with the openssl command-line tool, served by `openssl s_server
// -www`, which answers "GET /" with 200 and a status page.
//
// Not thread-safe; one per test. The destructor stops the server process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "fakes/test_support.h"

namespace corvantis::testing {

class NetTlsServer {
 public:
  // True when the openssl command-line tool can be run here.
  static bool available();

  // Throws std::runtime_error when the certificate or the server cannot be made.
  NetTlsServer();
  ~NetTlsServer();
  NetTlsServer(const NetTlsServer&) = delete;
  NetTlsServer& operator=(const NetTlsServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& host = "localhost") const;
  // The PEM certificate, to be trusted as a CA file.
  std::filesystem::path certificate() const { return dir_ / "cert.pem"; }

 private:
  bool start(int port);
  void stop();

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace corvantis::testing
