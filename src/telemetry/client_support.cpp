/*
 * Supplies the process facts that both telemetry clients report: app version, kernel name and
 * release, and compiler. It also provides the installation id when it can be read, and the
 * transport to send through.
 */
#include "client_support.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include "corvantis/account/installation.h"
#include "corvantis/core/env.h"
#include "corvantis/net/http_client.h"

namespace corvantis::telemetry::client_support {

namespace {

struct utsname uname_once() {
  struct utsname names {};
  // If uname fails, every name is an empty string rather than uninitialised bytes.
  if (::uname(&names) != 0) names = {};
  return names;
}

const struct utsname& system_names() {
  // A function-local static is initialised once, even across threads, so uname runs at most once
  // per process.
  static const struct utsname names = uname_once();
  return names;
}

}  // namespace

std::string client_version() { return core::Env::get_or("CORVANTIS_APP_VERSION", "dev"); }

std::string os_name() { return system_names().sysname; }
std::string os_release() { return system_names().release; }
std::string os_name_and_release() { return os_name() + "-" + os_release(); }

std::string runtime_version() {
#if defined(__clang__)
  std::string compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
  std::string compiler = "gcc " __VERSION__;
#else
  std::string compiler = "c++";
#endif
  // __cplusplus / 100 % 100 keeps the two year digits: 202002 becomes 2020 and then 20, giving
  // "C++20".
  return compiler + " C++" + std::to_string(__cplusplus / 100 % 100);
}

std::optional<std::string> readable_installation_id() {
  try {
    auto id = account::get_installation_id();
    if (!id.empty()) return id;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::shared_ptr<net::Transport> transport_for(const ClientOptions& options) {
  if (options.transport) return options.transport;
  // The no-op deleter leaves the shared curl transport alive, because this pointer does not own
  // it.
  return std::shared_ptr<net::Transport>(&net::CurlTransport::shared(), [](net::Transport*) {});
}

}  // namespace corvantis::telemetry::client_support
