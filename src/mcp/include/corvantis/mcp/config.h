// The mcp-servers.json files: locations, reading, merging, validation and canonical writing.
#pragma once

#include <string>
#include <vector>

namespace corvantis::mcp {

// Names of the secrets that the start-up hydration loads for MCP servers: the ${NAME} placeholders of
// the user's own MCP files (and of project files the user has approved). Never throws.
std::vector<std::string> referenced_secret_names();

}  // namespace corvantis::mcp
