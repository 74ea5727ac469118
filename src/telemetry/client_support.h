// What the crash-reporting and analytics clients both describe about this process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvantis::telemetry::client_support {

// CORVANTIS_APP_VERSION, or "dev".
std::string client_version();
// As the kernel reports them (not lower-cased), and "{name}-{release}".
std::string os_name();
std::string os_release();
std::string os_name_and_release();
// The compiler and standard library the backend was built with.
std::string runtime_version();
// The installation id, or nullopt when it cannot be read.
std::optional<std::string> readable_installation_id();
// Whether an environment variable's name says it holds a credential.
bool secret_looking_name(std::string_view name);

}  // namespace corvantis::telemetry::client_support
