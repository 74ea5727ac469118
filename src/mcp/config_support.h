// Helpers shared by the mcp-servers.json sources.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "corvantis/core/json.h"

namespace corvantis::mcp {

// A value as text: strings as they are, anything else as compact JSON.
std::string json_as_text(const core::Json& value);
// Null, false, zero and empty strings, lists and objects are false.
bool json_truthy(const core::Json& value);
// "['a', 'b']", sorted.
std::string quoted_key_list(std::vector<std::string> keys);
// The keys a server entry may hold.
const std::vector<std::string>& allowed_entry_keys();
// The document's `mcpServers` value, else its `servers` value (the first present and non-empty one),
// whatever its type; nullptr when neither.
const core::Json* raw_server_map(const core::Json& document);
// The root made absolute and canonical (links resolved) where it exists.
std::filesystem::path canonical_root(const std::filesystem::path& project_root);

}  // namespace corvantis::mcp
