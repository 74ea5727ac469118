// The wait a service asks for before a request is tried again. Pure function: safe from any thread.
#pragma once

#include <chrono>
#include <optional>

#include "corvantis/net/transport.h"

namespace corvantis::net {

// From "retry-after-ms" (milliseconds), else "retry-after" in seconds (a decimal number; the HTTP-date
// form is not read). nullopt when neither is present and readable, or the value is negative.
std::optional<std::chrono::milliseconds> retry_after(const HttpResponse& response);

}  // namespace corvantis::net
