// Reading the fields of a service's JSON answer and of a binding's configuration map, shared by the
// source-hosting adapters. Absent fields and fields of another type read as empty.
//
// Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "corvantis/core/json.h"
#include "corvantis/core/time.h"

namespace corvantis::vcs::answer {

// The string at `key`; empty when absent, not a string or `object` is not an object.
std::string text(const core::Json& object, const char* key);
// text(), with empty as nullopt.
std::optional<std::string> optional_text(const core::Json& object, const char* key);
// An integer or string id as text; empty for anything else.
std::string id_text(const core::Json& value);
// The date-time at `key`; nullopt when absent or unreadable.
std::optional<core::SystemTime> time(const core::Json& object, const char* key);
// The configuration's string at `key`, trimmed; empty when absent or not a string.
std::string config_text(const std::optional<core::Json>& config, const char* key);

}  // namespace corvantis::vcs::answer
