// The tool's built-in catalogs: project presets, MCP servers and their installable templates.
#pragma once

#include <string>
#include <vector>

#include "corvantis/core/json.h"

namespace bmad {

using corvantis::core::Json;

struct PresetInfo {
  std::string name;
  std::string language;
  std::string runtime;
  std::string description;
  std::vector<std::string> default_mcps;
  std::vector<std::string> default_skills;
};

struct McpInfo {
  std::string name;
  std::vector<std::string> required_env_vars;
  std::string description;
  Json server;  // the server entry of its template
};

const std::vector<PresetInfo>& presets();
const std::vector<McpInfo>& mcp_catalog();
const PresetInfo* find_preset(const std::string& name);
const McpInfo* find_mcp(const std::string& name);

Json preset_json(const PresetInfo& preset);
Json mcp_json(const McpInfo& mcp);
Json template_json(const McpInfo& mcp);

}  // namespace bmad
