// The Transport a model client uses when none is injected: the process-wide CurlTransport, shared
// without ownership.
#pragma once

#include <memory>

#include "corvantis/net/transport.h"

namespace corvantis::agent::models {

std::shared_ptr<net::Transport> transport_or_default(std::shared_ptr<net::Transport> transport);

// `url` without its trailing "/" characters.
std::string without_trailing_slash(std::string url);

}  // namespace corvantis::agent::models
