// The provider catalog: every work tracker, source-hosting service and model provider the backend can
// talk to, the secrets each needs and the settings a project gives it. Static; ships with the backend.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvantis/core/json.h"

namespace corvantis::connections {

// Copies of the entries of a kind ("tracker", "vcs", "llm") in catalog order. Throws
// std::invalid_argument "unknown provider kind '<kind>'" for another kind.
std::vector<core::Json> list_providers(const std::string& kind);
// The entry, or nullopt (also for an unknown kind).
std::optional<core::Json> find_provider(const std::string& kind, const std::string& id);
// Names of the provider's required secrets in catalog order; empty for an unknown provider.
std::vector<std::string> required_secret_names(const std::string& kind, const std::string& id);
// Every secret name of the kind, without duplicates, sorted. Throws as list_providers() for an unknown kind.
std::vector<std::string> all_secret_names_for_kind(const std::string& kind);
// The union over the three kinds, without duplicates, sorted.
std::vector<std::string> all_secret_names();
// {"tracker": [...], "vcs": [...], "llm": [...]}
core::Json catalog();

}  // namespace corvantis::connections
