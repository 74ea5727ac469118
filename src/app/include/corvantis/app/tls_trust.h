// TLS trust pinning: make the CA bundle that ships with the backend the trust store of every outbound
// TLS connection, before any client exists.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace corvantis::app {

// Where the bundle is looked for, first hit wins: CORVANTIS_CA_BUNDLE (an explicit override), then
// cacert.pem beside the executable, then ../share/corvantis/cacert.pem relative to it.
std::vector<std::filesystem::path> ca_bundle_candidates(const std::filesystem::path& executable_dir);

// Pins trust to the first readable candidate: sets SSL_CERT_FILE, REQUESTS_CA_BUNDLE and
// CURL_CA_BUNDLE to its path and SSL_CERT_DIR to its directory (the defaults of TLS contexts that name
// no CA file or directory of their own), makes it the outbound client's default, and writes
// "[backend] CA bundle pinned to {path}" to standard error. With no bundle, writes a line saying the
// system CA store is used and changes nothing. Returns the pinned path.
std::optional<std::filesystem::path> pin_tls_trust(const std::filesystem::path& executable_dir);

}  // namespace corvantis::app
