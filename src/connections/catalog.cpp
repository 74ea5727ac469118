/*
 * Holds a fixed provider catalog of three kinds, tracker, vcs and llm, built once as JSON through
 * small builders for secrets, config fields and entries. The public functions look entries up by
 * kind and id and collect secret names. An unknown kind makes list_providers and
 * all_secret_names_for_kind throw std::invalid_argument, while find_provider and
 * required_secret_names return an empty result. The lists of all names are sorted and
 * deduplicated, so a name shared by two entries appears once.
 */
#include "corvantis/connections/catalog.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

namespace corvantis::connections {
namespace {

using core::Json;

// These must match the top-level keys of catalog_data: lookups accept only these kinds, and
// all_secret_names walks them in this order.
constexpr const char* kCatalogKinds[] = {"tracker", "vcs", "llm"};

// By default a secret is a required password with no scopes hint; designated initializers at each
// call override only the fields they name.
struct CatalogSecretHints {
  const char* kind = "password";
  bool required = true;
  const char* scopes_hint = nullptr;
};

// A secret descriptor; `scopes_hint` appears only when set.
Json catalog_secret(const char* name, const char* label, CatalogSecretHints hints = {}) {
  // "kind" and "required" are always emitted, so consumers can read them without checking that
  // they exist.
  Json out{{"name", name}, {"label", label}, {"kind", hints.kind}, {"required", hints.required}};
  if (hints.scopes_hint) out["scopes_hint"] = hints.scopes_hint;
  return out;
}

// By default a field is an optional string with no options, default value, placeholder or help.
struct CatalogFieldHints {
  const char* kind = "string";
  bool required = false;
  std::initializer_list<const char*> options = {};
  const char* default_value = nullptr;
  const char* placeholder = nullptr;
  const char* help = nullptr;
};

// A field descriptor; `options`, `default`, `placeholder` and `help` appear only when set.
Json catalog_field(const char* name, const char* label, CatalogFieldHints hints = {}) {
  Json out{{"name", name}, {"label", label}, {"kind", hints.kind}, {"required", hints.required}};
  // The options become a JSON array of strings; an empty list emits no "options" key at all.
  if (hints.options.size() > 0) out["options"] = Json(std::vector<std::string>(hints.options.begin(), hints.options.end()));
  if (hints.default_value) out["default"] = hints.default_value;
  if (hints.placeholder) out["placeholder"] = hints.placeholder;
  if (hints.help) out["help"] = hints.help;
  return out;
}

// Stub entries are marked with "stub": true, while real entries carry no "stub" key at all rather
// than false.
enum class CatalogAdapter { Real, Stub };

Json catalog_entry(const char* id, const char* display_name, const char* description, Json secrets, Json config_fields,
              CatalogAdapter adapter = CatalogAdapter::Real) {
  Json out{{"id", id},
           {"display_name", display_name},
           {"description", description},
           {"secrets", std::move(secrets)},
           {"config_fields", std::move(config_fields)}};
  // Consumers therefore test whether "stub" is present instead of reading a boolean on every
  // entry.
  if (adapter == CatalogAdapter::Stub) out["stub"] = true;
  return out;
}

Json catalog_trackers() {
  // Entries keep this order in list_providers output; the "none" entry has no secrets or fields,
  // so it adds no names to any list.
  return Json::array({
      catalog_entry("azure-devops", "Azure DevOps Boards", "Plan against Microsoft Azure DevOps (Epic / Feature / User Story).",
               Json::array({catalog_secret("AZURE_DEVOPS_PAT", "Personal Access Token",
                                   {.scopes_hint = "Work Items: Read & Write, Iterations: Read"})}),
               Json::array({
                   catalog_field("org", "Organization", {.required = true, .placeholder = "contoso"}),
                   catalog_field("project", "Project", {.required = true, .placeholder = "ProductX"}),
                   catalog_field("process", "Process template",
                         {.kind = "select",
                          .options = {"agile", "scrum", "cmmi", "basic"},
                          .default_value = "agile",
                          .help = "Match this to the process your ADO project uses. Basic is the lightweight default "
                                  "(Epic / Issue / Task). Agile / Scrum / CMMI add Feature + Story / PBI / Requirement "
                                  "layers."}),
                   catalog_field("area_path", "Area path", {.placeholder = "ProductX\\Backend"}),
                   catalog_field("default_team", "Default team"),
               })),
      catalog_entry("github-projects", "GitHub Projects",
               "GitHub Projects v2. The agent reads velocity from completed iterations and pushes the approved sprint "
               "plan into the configured repo as labelled issues.",
               Json::array({catalog_secret("GITHUB_TOKEN", "Personal Access Token",
                                   {.scopes_hint = "repo, project (classic) or fine-grained Projects RW"})}),
               Json::array({
                   catalog_field("owner", "Owner (user or org)", {.required = true, .placeholder = "acme"}),
                   catalog_field("project_number", "Project number",
                         {.kind = "integer",
                          .required = true,
                          .placeholder = "17",
                          .help = "The number in the project URL (…/projects/<n>)."}),
                   catalog_field("repo", "Issues repository",
                         {.required = true,
                          .placeholder = "acme/legacy-app",
                          .help = "owner/name. New issues are created here when the agent pushes the plan."}),
                   catalog_field("status_field", "Status field name",
                         {.default_value = "Status",
                          .help = "Override only if you renamed Projects v2's default Status column."}),
                   catalog_field("iteration_field", "Iteration field name",
                         {.default_value = "Iteration",
                          .help = "Set to the name of your sprint / iteration field on the project."}),
                   catalog_field("points_field", "Story points field name",
                         {.default_value = "Story Points",
                          .help = "Numeric field the agent reads for velocity and writes when pushing."}),
               })),
      catalog_entry("jira", "Jira", "Atlassian Jira Cloud / DC. Stub adapter today.",
               Json::array({catalog_secret("JIRA_API_TOKEN", "API Token"),
                            catalog_secret("JIRA_EMAIL", "Account email", {.kind = "string"})}),
               Json::array({
                   catalog_field("base_url", "Base URL",
                         {.kind = "url", .required = true, .placeholder = "https://your-company.atlassian.net"}),
                   catalog_field("project_key", "Project key", {.required = true, .placeholder = "ENG"}),
               }),
               CatalogAdapter::Stub),
      catalog_entry("linear", "Linear", "Linear issue tracking at linear.app. Stub adapter today.",
               Json::array({catalog_secret("LINEAR_API_KEY", "API Key")}),
               Json::array({catalog_field("team_key", "Team key", {.required = true, .placeholder = "ENG"})}), CatalogAdapter::Stub),
      catalog_entry("none", "No tracker", "Skip the tracker integration. Estimation falls back to heuristic confidence.",
               Json::array(), Json::array()),
  });
}

Json catalog_source_hosts() {
  // AZURE_DEVOPS_PAT and GITHUB_TOKEN appear both here and among the trackers under the same
  // names, so the two kinds share one stored value.
  return Json::array({
      catalog_entry("azure-repos", "Azure Repos",
               "Azure DevOps Repos (Git). Reuses AZURE_DEVOPS_* secrets when the tracker is also Azure DevOps.",
               Json::array({catalog_secret("AZURE_DEVOPS_PAT", "Personal Access Token",
                                   {.scopes_hint = "Code: Read & Write, Pull Request Threads: Read & Write"})}),
               Json::array({
                   catalog_field("org", "Organization", {.required = true}),
                   catalog_field("project", "Project", {.required = true}),
                   catalog_field("repo", "Repository (name or GUID)", {.required = true}),
                   catalog_field("default_base", "Default base branch", {.default_value = "main"}),
               })),
      catalog_entry("github", "GitHub", "Pull requests on github.com or on a GitHub Enterprise server.",
               Json::array({catalog_secret("GITHUB_TOKEN", "Personal Access Token",
                                   {.scopes_hint = "repo (classic) or fine-grained: Pull requests RW, Contents RW"})}),
               Json::array({
                   catalog_field("owner", "Owner (user or org)", {.required = true}),
                   catalog_field("repo", "Repository", {.required = true}),
                   catalog_field("default_base", "Default base branch", {.default_value = "main"}),
                   catalog_field("api_base_url", "API base URL",
                         {.kind = "url",
                          .help = "Set this only for GitHub Enterprise, for example https://github.example.com/api/v3. "
                                  "Leave it blank to use https://api.github.com."}),
               })),
      catalog_entry("gitlab", "GitLab", "Merge requests on gitlab.com or on a self-hosted GitLab instance. Stub adapter today.",
               Json::array({catalog_secret("GITLAB_TOKEN", "Personal Access Token")}),
               Json::array({
                   catalog_field("base_url", "GitLab base URL", {.kind = "url", .required = true, .default_value = "https://gitlab.com"}),
                   catalog_field("project_path", "Project path", {.required = true, .placeholder = "group/subgroup/repo"}),
               }),
               CatalogAdapter::Stub),
      catalog_entry("bitbucket", "Bitbucket", "Bitbucket Cloud. Stub adapter today.",
               Json::array({catalog_secret("BITBUCKET_USERNAME", "Username", {.kind = "string"}),
                            catalog_secret("BITBUCKET_APP_PASSWORD", "App password")}),
               Json::array({
                   catalog_field("workspace", "Workspace", {.required = true}),
                   catalog_field("repo_slug", "Repository slug", {.required = true}),
               }),
               CatalogAdapter::Stub),
      catalog_entry("none", "No VCS", "Skip the VCS integration. PR opening is disabled until set.", Json::array(),
               Json::array()),
  });
}

Json catalog_model_providers() {
  // AZURE_OPENAI_ENDPOINT is declared with required false, so required_secret_names leaves it out,
  // while all_secret_names still includes it.
  return Json::array({
      catalog_entry("anthropic", "Anthropic", "Claude models through Anthropic's API at api.anthropic.com.",
               Json::array({catalog_secret("ANTHROPIC_API_KEY", "API Key")}),
               Json::array({catalog_field("model", "Model",
                                  {.default_value = "claude-opus-4-7",
                                   .help = "Override per project; otherwise uses the global default."})})),
      catalog_entry("openai", "OpenAI", "GPT models through OpenAI's API at api.openai.com.",
               Json::array({catalog_secret("OPENAI_API_KEY", "API Key")}),
               Json::array({catalog_field("model", "Model", {.default_value = "gpt-4o"})})),
      catalog_entry("azure-openai", "Azure OpenAI",
               "Azure OpenAI deployment in your tenant. Closed-source / on-prem-friendly: prompts never traverse "
               "public endpoints.",
               Json::array({catalog_secret("AZURE_OPENAI_API_KEY", "API Key"),
                            catalog_secret("AZURE_OPENAI_ENDPOINT", "Endpoint URL",
                                   {.kind = "string",
                                    .required = false,
                                    .scopes_hint = "Optional here. If you'd rather keep the URL out of the project's git "
                                                   "repo, leave it blank and set 'endpoint_secret_name' below."})}),
               Json::array({
                   catalog_field("deployment", "Deployment name", {.required = true, .placeholder = "gpt-4o-east"}),
                   catalog_field("api_version", "API version", {.default_value = "2024-10-21"}),
                   catalog_field("endpoint", "Endpoint URL (committed to project)",
                         {.kind = "url",
                          .placeholder = "https://your-resource.openai.azure.com",
                          .help = "Use this when the tenant URL is not sensitive. Otherwise leave blank and configure "
                                  "'endpoint_secret_name' so the actual URL stays in the OS keyring."}),
                   catalog_field("endpoint_secret_name", "Endpoint secret name",
                         {.placeholder = "ACME_AZURE_OPENAI_ENDPOINT",
                          .help = "Reference an env var / keyring entry that holds the endpoint URL. Lets you commit "
                                  "llm.json without leaking the tenant URL."}),
               })),
  });
}

// Built once; never changed afterwards, so concurrent readers need no lock.
const Json& catalog_data() {
  // A function-local static is initialised once even under concurrent first calls, and nothing
  // writes to it afterwards.
  static const Json data{{"tracker", catalog_trackers()}, {"vcs", catalog_source_hosts()}, {"llm", catalog_model_providers()}};
  return data;
}

// The entries of `kind`, or nullptr for a kind the catalog does not have.
const Json* catalog_entries_of(const std::string& kind) {
  // The kind is checked against kCatalogKinds before indexing, so only keys known to exist in the
  // data are looked up on the const object.
  for (const char* known : kCatalogKinds)
    if (kind == known) return &catalog_data()[known];
  return nullptr;
}

const Json& catalog_checked_entries(const std::string& kind) {
  const Json* entries = catalog_entries_of(kind);
  // Lookups that must name a real kind throw with the bad kind in the message, for example
  // "unknown provider kind 'foo'".
  if (!entries) throw std::invalid_argument("unknown provider kind '" + kind + "'");
  return *entries;
}

std::vector<std::string> catalog_sorted_unique(std::vector<std::string> names) {
  // unique removes only adjacent duplicates, so the sort must come first: {"b","a","b"} becomes
  // {"a","b"}.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void catalog_append_secret_names(const Json& entries, std::vector<std::string>& names) {
  for (const Json& entry : entries)
    for (const Json& secret : entry["secrets"]) names.push_back(secret["name"]);
}

}  // namespace

std::vector<core::Json> list_providers(const std::string& kind) {
  const Json& entries = catalog_checked_entries(kind);
  // The entries are copied, so callers can change the result without touching the shared catalog.
  return std::vector<Json>(entries.begin(), entries.end());
}

std::optional<core::Json> find_provider(const std::string& kind, const std::string& id) {
  const Json* entries = catalog_entries_of(kind);
  // Both an unknown kind and an unknown id yield nullopt, never an exception; the first entry with
  // a matching id is returned as a copy.
  if (!entries) return std::nullopt;
  for (const Json& entry : *entries)
    if (entry["id"] == id) return entry;
  return std::nullopt;
}

std::vector<std::string> required_secret_names(const std::string& kind, const std::string& id) {
  std::vector<std::string> names;
  const Json* entries = catalog_entries_of(kind);
  // An unknown kind or id yields an empty list and does not throw, unlike
  // all_secret_names_for_kind.
  if (!entries) return names;
  for (const Json& entry : *entries) {
    if (entry["id"] != id) continue;
    for (const Json& secret : entry["secrets"])
      if (secret["required"] == true) names.push_back(secret["name"]);
    // Only the first entry with the id is used.
    break;
  }
  return names;
}

std::vector<std::string> all_secret_names_for_kind(const std::string& kind) {
  std::vector<std::string> names;
  // Includes optional secrets too. For "vcs" the result is AZURE_DEVOPS_PAT,
  // BITBUCKET_APP_PASSWORD, BITBUCKET_USERNAME, GITHUB_TOKEN, GITLAB_TOKEN.
  catalog_append_secret_names(catalog_checked_entries(kind), names);
  return catalog_sorted_unique(std::move(names));
}

std::vector<std::string> all_secret_names() {
  std::vector<std::string> names;
  // AZURE_DEVOPS_PAT and GITHUB_TOKEN are collected from both tracker and vcs entries, and the
  // sort and unique leave one copy of each.
  for (const char* kind : kCatalogKinds) catalog_append_secret_names(catalog_data()[kind], names);
  return catalog_sorted_unique(std::move(names));
}

// Returns a copy of the whole catalog, keyed by kind.
core::Json catalog() { return catalog_data(); }

}  // namespace corvantis::connections
