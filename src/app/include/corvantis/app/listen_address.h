// The address the process entry listens on, from CORVANTIS_BACKEND_HOST and CORVANTIS_BACKEND_PORT.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvantis::app {

struct ListenAddress {
  std::string host;
  std::uint16_t port;
};

// Defaults 127.0.0.1 and 8005. Throws std::invalid_argument when the port is not a decimal integer
// in 0..65535.
ListenAddress listen_address_from_env();

}  // namespace corvantis::app
