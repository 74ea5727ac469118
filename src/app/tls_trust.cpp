/*
 * Pins outbound TLS trust to the first readable CA bundle from an ordered candidate list, using
 * process environment variables and the HTTP client's default bundle, or leaves the system store
 * in place when none is found.
 */
#include "corvantis/app/tls_trust.h"

#include <unistd.h>

#include <fstream>

#include "corvantis/core/env.h"
#include "corvantis/core/log.h"
#include "corvantis/net/http_client.h"

namespace corvantis::app {

namespace fs = std::filesystem;

std::vector<fs::path> ca_bundle_candidates(const fs::path& executable_dir) {
  std::vector<fs::path> candidates;
  // An explicit override is tried first, but if it is not a readable file the search falls through
  // to the bundled locations.
  if (auto explicit_path = core::Env::get("CORVANTIS_CA_BUNDLE")) candidates.emplace_back(*explicit_path);
  candidates.push_back(executable_dir / "cacert.pem");
  candidates.push_back(executable_dir / ".." / "share" / "corvantis" / "cacert.pem");
  return candidates;
}

namespace {

bool readable_file(const fs::path& path) {
  std::error_code ec;
  // A directory, a missing path, or an empty file (peek hits EOF) does not count as readable.
  if (!fs::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  return in.good() && in.peek() != std::ifstream::traits_type::eof();
}

}  // namespace

std::optional<fs::path> pin_tls_trust(const fs::path& executable_dir) {
  for (const auto& candidate : ca_bundle_candidates(executable_dir)) {
    if (!readable_file(candidate)) continue;
    std::error_code ec;
    // canonical resolves symlinks and ".." segments; if it fails, the plain absolute path is used
    // so the variables still get an absolute path.
    fs::path bundle = fs::canonical(candidate, ec);
    if (ec) bundle = fs::absolute(candidate);
    const std::string path = bundle.string();
    // OpenSSL consults SSL_CERT_FILE / SSL_CERT_DIR when a context loads its default verify paths, so
    // these make the bundle the default of every context that names no CA of its own.
    core::Env::set("SSL_CERT_FILE", path);
    // SSL_CERT_DIR points at the bundle's directory, not the file itself.
    core::Env::set("SSL_CERT_DIR", bundle.parent_path().string());
    core::Env::set("REQUESTS_CA_BUNDLE", path);
    core::Env::set("CURL_CA_BUNDLE", path);
    net::set_default_ca_bundle(path);
    core::log_stderr_line("[backend] CA bundle pinned to " + path);
    return bundle;
  }
  core::log_stderr_line("[backend] no bundled CA file found; using the system CA store");
  return std::nullopt;
}

}  // namespace corvantis::app
