/*
 * Maps an MCP server name and one of its tool names to a single tool name of at most 64
 * characters, made only of letters, digits, underscore and hyphen.
 */
#include <cstdint>
#include <string>

#include "corvantis/agent/tools/mcp_tools.h"

namespace corvantis::agent {

namespace {

constexpr std::size_t kMcpMaxToolName = 64;

bool mcp_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string mcp_cleaned(std::string text) {
  for (char& c : text)
    if (!mcp_name_char(c)) c = '_';
  return text;
}

// FNV-1a, as eight hexadecimal digits: stable across runs, so a cut name is the same in every turn.
std::string mcp_short_hash(const std::string& text) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Only the low 32 bits of the 64-bit hash are written out.
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(hash >> shift) & 15];
  return out;
}

}  // namespace

// Example: server "my srv" and tool "my_srv.read" give the prefix "my_srv", the repeated prefix is
// dropped, and the name is "my_srv_read". A name over 64 characters keeps its first 55 plus "_"
// and eight hex digits.
std::string mcp_tool_name(const std::string& server, const std::string& tool) {
  const std::string prefix = mcp_cleaned(server);
  std::string own = tool;
  if (own.size() > prefix.size() && own.compare(0, prefix.size(), prefix) == 0 &&
      (own[prefix.size()] == '_' || own[prefix.size()] == '.'))
    own.erase(0, prefix.size() + 1);
  std::string name = mcp_cleaned(prefix + "_" + own);
  if (name.size() <= kMcpMaxToolName) return name;
  const std::string suffix = "_" + mcp_short_hash(name);
  return name.substr(0, kMcpMaxToolName - suffix.size()) + suffix;
}

}  // namespace corvantis::agent
