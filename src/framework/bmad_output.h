// Small helpers shared by the BmadAdapter operations: building optional arguments and reading the
// loosely typed JSON the tool prints. Internal to the adapter.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvantis/core/json.h"

namespace corvantis::framework {

inline bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// Appends `flag` and the value when the value is non-empty.
void add_option(std::vector<std::string>& args, const char* flag, const std::optional<std::string>& value);

// A value as text: strings as they are, anything else as compact JSON.
std::string json_text(const core::Json& value);
// object[key] as text; nullopt when missing or null.
std::optional<std::string> optional_text(const core::Json& object, const char* key);
// object[key] as a list of texts; empty when missing, null or not a list.
std::vector<std::string> text_list(const core::Json& object, const char* key);

// The result rule of the tool's state changes: an object with a non-empty `error` fails with
// FrameworkError carrying that text; any other object is the result; anything that is not an object
// is replaced by `acknowledgement`.
core::Json checked_result(core::Json result, core::Json acknowledgement);

}  // namespace corvantis::framework
