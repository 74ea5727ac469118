// The health answer of an adapter that probes its service with one request, shared by the
// source-hosting adapters.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "corvantis/core/json.h"

namespace corvantis::vcs {

// `available` false with `reason` = `problem` when there is one (nothing is sent); `available` false
// with the probe's VcsError as `reason` and `status_code` when the probe throws; else `available`
// true and `provider` followed by `extras`.
core::Json probe_health(const std::string& provider, const std::optional<std::string>& problem,
                        const std::function<void()>& probe, const core::Json& extras);

}  // namespace corvantis::vcs
