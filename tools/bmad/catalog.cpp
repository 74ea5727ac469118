/*
 * Holds the built-in preset and MCP server catalogs as function-local static vectors, built on
 * first call, and offers lookup by name and conversion to JSON. find_preset and find_mcp return
 * pointers into those static vectors, so the pointers stay valid for the rest of the run, and a
 * name not listed gives nullptr. The JSON helpers copy fields out; template_json differs from
 * mcp_json only by also carrying the server launch entry.
 */
#include "catalog.h"

#include <algorithm>

namespace bmad {

const std::vector<PresetInfo>& presets() {
  // Fields follow PresetInfo order: name, language, runtime, description, default MCP servers,
  // default skills. The skill names listed here are also the whole set that provision treats as
  // known skills.
  static const std::vector<PresetInfo> list = {
      {"minimal", "any", "any", "Bare project: workflow folders and personas only", {}, {"bmad-core"}},
      {"nodejs-saas", "typescript", "node", "Node.js service with a Postgres database",
       {"github", "postgres"}, {"bmad-core", "node-service", "postgres-schema"}},
      {"nextjs-supabase", "typescript", "node", "Next.js web application on Supabase",
       {"github", "supabase", "playwright"}, {"bmad-core", "nextjs-app", "supabase-auth"}},
      {"react-native-expo", "typescript", "node", "React Native mobile app built with Expo",
       {"github"}, {"bmad-core", "mobile-app"}},
      {"static-marketing", "html", "static", "Static marketing site", {"playwright"}, {"bmad-core", "static-site"}},
      {"dotnet-enterprise", "csharp", "dotnet", ".NET service with Azure DevOps delivery",
       {"azure-devops", "postgres"}, {"bmad-core", "dotnet-service"}},
  };
  return list;
}

const std::vector<McpInfo>& mcp_catalog() {
  // Server entries carry "${VAR}" placeholders rather than values, and the names in the second
  // field are the environment variables that provision and doctor check before reporting a server
  // as configured.
  static const std::vector<McpInfo> list = {
      {"github", {"GITHUB_TOKEN"}, "Repositories, issues and pull requests",
       Json{{"command", "npx"},
            {"args", {"-y", "@modelcontextprotocol/server-github"}},
            {"env", {{"GITHUB_PERSONAL_ACCESS_TOKEN", "${GITHUB_TOKEN}"}}}}},
      {"postgres", {"DATABASE_URL"}, "Read-only SQL against the project database",
       Json{{"command", "npx"}, {"args", {"-y", "@modelcontextprotocol/server-postgres", "${DATABASE_URL}"}}}},
      {"supabase", {"SUPABASE_ACCESS_TOKEN"}, "Supabase projects, tables and functions",
       Json{{"command", "npx"},
            {"args", {"-y", "@supabase/mcp-server-supabase"}},
            {"env", {{"SUPABASE_ACCESS_TOKEN", "${SUPABASE_ACCESS_TOKEN}"}}}}},
      {"playwright", {}, "Browser automation for end-to-end checks",
       Json{{"command", "npx"}, {"args", {"-y", "@playwright/mcp"}}}},
      {"azure-devops", {"AZURE_DEVOPS_PAT", "AZURE_DEVOPS_ORG"}, "Boards, repos and pipelines of Azure DevOps",
       Json{{"command", "npx"},
            {"args", {"-y", "@azure-devops/mcp", "${AZURE_DEVOPS_ORG}"}},
            {"env", {{"AZURE_DEVOPS_PAT", "${AZURE_DEVOPS_PAT}"}}}}},
      {"filesystem", {}, "File access limited to the project directory",
       Json{{"command", "npx"}, {"args", {"-y", "@modelcontextprotocol/server-filesystem", "."}}}},
  };
  return list;
}

const PresetInfo* find_preset(const std::string& name) {
  const auto& list = presets();
  auto it = std::find_if(list.begin(), list.end(), [&](const PresetInfo& p) { return p.name == name; });
  // The first entry with the name wins, and a name not in the list returns nullptr rather than
  // throwing.
  return it == list.end() ? nullptr : &*it;
}

const McpInfo* find_mcp(const std::string& name) {
  const auto& list = mcp_catalog();
  auto it = std::find_if(list.begin(), list.end(), [&](const McpInfo& m) { return m.name == name; });
  return it == list.end() ? nullptr : &*it;
}

// default_mcps and default_skills become JSON arrays in their listed order.
Json preset_json(const PresetInfo& p) {
  return Json{{"name", p.name},
              {"language", p.language},
              {"runtime", p.runtime},
              {"description", p.description},
              {"default_mcps", p.default_mcps},
              {"default_skills", p.default_skills}};
}

Json mcp_json(const McpInfo& m) {
  return Json{{"name", m.name}, {"required_env_vars", m.required_env_vars}, {"description", m.description}};
}

Json template_json(const McpInfo& m) {
  return Json{{"name", m.name}, {"description", m.description}, {"required_env_vars", m.required_env_vars},
              {"server", m.server}};
}

}  // namespace bmad
