// The provider catalog: its entries in order, the exact descriptors the settings forms are drawn from,
// the secret-name operations and the copies handed to callers.
#include "corvantis/connections/catalog.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace corvantis::connections {
namespace {

using core::Json;

// Collects the id of each entry that list_providers returns for a kind, keeping the order it
// gives.
std::vector<std::string> ids_of(const std::string& kind) {
  std::vector<std::string> ids;
  for (const Json& entry : list_providers(kind)) ids.push_back(entry["id"]);
  return ids;
}

// The expected key lists below are not alphabetical, so these checks rely on Json keeping keys in
// insertion order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(ProviderCatalog, EachKindListsItsProvidersInCatalogOrder) {
  struct Case {
    const char* kind;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"tracker", {"azure-devops", "github-projects", "jira", "linear", "none"}},
      {"vcs", {"azure-repos", "github", "gitlab", "bitbucket", "none"}},
      {"llm", {"anthropic", "openai", "azure-openai"}},
  };
  // catalog() must hold the three kinds in this order, and under each kind exactly the list that
  // list_providers returns for it.
  const Json whole = catalog();
  EXPECT_EQ(keys_of(whole), (std::vector<std::string>{"tracker", "vcs", "llm"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(ids_of(c.kind), c.ids);
    EXPECT_EQ(whole[c.kind], Json(list_providers(c.kind)));
  }
}

TEST(ProviderCatalog, AnUnknownKindIsAnErrorForListsAndAbsentForLookUps) {
  try {
    list_providers("ci");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    // The message quotes the unknown kind, as in unknown provider kind 'ci'.
    EXPECT_STREQ(e.what(), "unknown provider kind 'ci'");
  }
  EXPECT_THROW(all_secret_names_for_kind("ci"), std::invalid_argument);
  EXPECT_EQ(find_provider("ci", "github"), std::nullopt);
  EXPECT_TRUE(required_secret_names("ci", "github").empty());
  // An id is looked up within its own kind only.
  EXPECT_EQ(find_provider("llm", "github"), std::nullopt);
  // github exists only under vcs, so asking for it as a tracker gives no names, the same as an id
  // that does not exist.
  EXPECT_TRUE(required_secret_names("tracker", "github").empty());
  EXPECT_TRUE(required_secret_names("tracker", "nope").empty());
  ASSERT_TRUE(find_provider("vcs", "github"));
  EXPECT_EQ((*find_provider("vcs", "github"))["display_name"], "GitHub");
}

TEST(ProviderCatalog, RequiredSecretNamesKeepCatalogOrderAndSkipOptionalSecrets) {
  struct Case {
    const char* kind;
    const char* id;
    std::vector<std::string> names;
  };
  // Names come in the order the entry lists its secrets, not sorted, so BITBUCKET_USERNAME
  // precedes BITBUCKET_APP_PASSWORD. azure-openai's optional AZURE_OPENAI_ENDPOINT is left out.
  // AZURE_DEVOPS_PAT belongs to both a tracker entry and a vcs entry, and each lists it.
  const Case cases[] = {
      {"vcs", "bitbucket", {"BITBUCKET_USERNAME", "BITBUCKET_APP_PASSWORD"}},
      {"llm", "azure-openai", {"AZURE_OPENAI_API_KEY"}},
      {"tracker", "jira", {"JIRA_API_TOKEN", "JIRA_EMAIL"}},
      {"tracker", "azure-devops", {"AZURE_DEVOPS_PAT"}},
      {"vcs", "azure-repos", {"AZURE_DEVOPS_PAT"}},
      {"tracker", "none", {}},
      {"vcs", "none", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "/" + c.id);
    EXPECT_EQ(required_secret_names(c.kind, c.id), c.names);
  }
}

TEST(ProviderCatalog, SecretNamesPerKindAreUniqueAndSorted) {
  // Per kind, the names of all entries are merged, duplicates dropped and the result sorted;
  // tracker, for example, gets GITHUB_TOKEN once, from github-projects. all_secret_names does the
  // same across the three kinds, so AZURE_DEVOPS_PAT and GITHUB_TOKEN, each used by two kinds,
  // appear once among the twelve names.
  EXPECT_EQ(all_secret_names_for_kind("tracker"),
            (std::vector<std::string>{"AZURE_DEVOPS_PAT", "GITHUB_TOKEN", "JIRA_API_TOKEN", "JIRA_EMAIL", "LINEAR_API_KEY"}));
  EXPECT_EQ(all_secret_names_for_kind("vcs"), (std::vector<std::string>{"AZURE_DEVOPS_PAT", "BITBUCKET_APP_PASSWORD",
                                                                        "BITBUCKET_USERNAME", "GITHUB_TOKEN", "GITLAB_TOKEN"}));
  EXPECT_EQ(all_secret_names_for_kind("llm"), (std::vector<std::string>{"ANTHROPIC_API_KEY", "AZURE_OPENAI_API_KEY",
                                                                        "AZURE_OPENAI_ENDPOINT", "OPENAI_API_KEY"}));
  EXPECT_EQ(all_secret_names(),
            (std::vector<std::string>{"ANTHROPIC_API_KEY", "AZURE_DEVOPS_PAT", "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_ENDPOINT",
                                      "BITBUCKET_APP_PASSWORD", "BITBUCKET_USERNAME", "GITHUB_TOKEN", "GITLAB_TOKEN",
                                      "JIRA_API_TOKEN", "JIRA_EMAIL", "LINEAR_API_KEY", "OPENAI_API_KEY"}));
}

TEST(ProviderCatalog, OnlyTheFourPlaceholderAdaptersCarryStub) {
  // Gathers the ids whose entry has a stub key. The key must hold true whenever it is present, so
  // leaving the key out is the only way an entry says it is not a stub.
  std::set<std::string> stubs;
  for (const char* kind : {"tracker", "vcs", "llm"})
    for (const Json& entry : list_providers(kind)) {
      if (!entry.contains("stub")) continue;
      EXPECT_EQ(entry["stub"], true) << entry["id"];  // present only when true
      stubs.insert(entry["id"]);
    }
  EXPECT_EQ(stubs, (std::set<std::string>{"jira", "linear", "gitlab", "bitbucket"}));
}

// Every descriptor has the mandatory keys first and the optional ones only when set, with kinds from
// the closed lists the forms know.
TEST(ProviderCatalog, DescriptorsHaveTheirKeysInOrderAndKnownKinds) {
  // Apart from a trailing stub key, every entry has exactly these five keys in this order.
  const std::vector<std::string> entry_keys{"id", "display_name", "description", "secrets", "config_fields"};
  const std::vector<std::string> secret_order{"name", "label", "kind", "required", "scopes_hint"};
  const std::vector<std::string> field_order{"name", "label", "kind", "required", "options", "default", "placeholder", "help"};
  // Each key must appear in order after the previous one; a key missing from order, or placed out
  // of sequence, fails. For example, {name, kind, required} passes against secret_order, but
  // {kind, name} does not: after kind the scan is at label's successor and runs off the end
  // looking for name.
  auto in_order_subset = [](const std::vector<std::string>& keys, const std::vector<std::string>& order) {
    std::size_t at = 0;
    for (const auto& key : keys) {
      while (at < order.size() && order[at] != key) ++at;
      if (at == order.size()) return false;
      ++at;
    }
    return true;
  };
  // The four mandatory keys lead, the optional ones follow in order, and the kind is a known one.
  auto check = [&](const Json& descriptor, const std::vector<std::string>& order, const std::set<std::string>& kinds) {
    const std::vector<std::string> keys = keys_of(descriptor);
    EXPECT_TRUE(in_order_subset(keys, order)) << descriptor.dump();
    // An ASSERT inside the lambda returns only from the lambda, so a short descriptor skips its
    // own remaining checks and the loop goes on with the others.
    ASSERT_GE(keys.size(), 4u) << descriptor.dump();
    // The first four keys must be the mandatory ones: name, label, kind and required.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4), std::vector<std::string>(order.begin(), order.begin() + 4));
    EXPECT_TRUE(kinds.count(descriptor["kind"])) << descriptor.dump();
  };
  for (const char* kind : {"tracker", "vcs", "llm"})
    for (const Json& entry : list_providers(kind)) {
      SCOPED_TRACE(entry["id"].get<std::string>());
      std::vector<std::string> keys = keys_of(entry);
      // When present, stub is the last key, so it is dropped before the remaining keys are
      // compared with the five fixed ones.
      if (entry.contains("stub")) keys.pop_back();
      EXPECT_EQ(keys, entry_keys);
      EXPECT_FALSE(entry["description"].get<std::string>().empty());
      // Secret kinds and field kinds come from separate closed sets, so a select kind on a secret
      // would fail.
      for (const Json& secret : entry["secrets"]) check(secret, secret_order, {"password", "token", "string"});
      for (const Json& field : entry["config_fields"]) check(field, field_order, {"string", "select", "url", "boolean", "integer"});
    }
}

TEST(ProviderCatalog, TheAzureEntriesReadExactlyAsTheFormsShowThem) {
  // Optional keys appear only where the entry sets them; for example, default_team has neither
  // placeholder nor help.
  const Json azure_devops = Json::parse(R"({
    "id": "azure-devops", "display_name": "Azure DevOps Boards",
    "description": "Plan against Microsoft Azure DevOps (Epic / Feature / User Story).",
    "secrets": [{"name": "AZURE_DEVOPS_PAT", "label": "Personal Access Token", "kind": "password", "required": true,
                 "scopes_hint": "Work Items: Read & Write, Iterations: Read"}],
    "config_fields": [
      {"name": "org", "label": "Organization", "kind": "string", "required": true, "placeholder": "contoso"},
      {"name": "project", "label": "Project", "kind": "string", "required": true, "placeholder": "ProductX"},
      {"name": "process", "label": "Process template", "kind": "select", "required": false,
       "options": ["agile", "scrum", "cmmi", "basic"], "default": "agile",
       "help": "Match this to the process your ADO project uses. Basic is the lightweight default (Epic / Issue / Task). Agile / Scrum / CMMI add Feature + Story / PBI / Requirement layers."},
      {"name": "area_path", "label": "Area path", "kind": "string", "required": false, "placeholder": "ProductX\\Backend"},
      {"name": "default_team", "label": "Default team", "kind": "string", "required": false}]})");
  EXPECT_EQ(find_provider("tracker", "azure-devops"), azure_devops);

  const Json azure_openai_secrets = Json::parse(R"([
    {"name": "AZURE_OPENAI_API_KEY", "label": "API Key", "kind": "password", "required": true},
    {"name": "AZURE_OPENAI_ENDPOINT", "label": "Endpoint URL", "kind": "string", "required": false,
     "scopes_hint": "Optional here. If you'd rather keep the URL out of the project's git repo, leave it blank and set 'endpoint_secret_name' below."}])");
  auto azure_openai = find_provider("llm", "azure-openai");
  ASSERT_TRUE(azure_openai);
  EXPECT_EQ((*azure_openai)["secrets"], azure_openai_secrets);
  // api_version is azure-openai's second config field and carries a default but no placeholder or
  // help.
  EXPECT_EQ((*azure_openai)["config_fields"][1],
            (Json{{"name", "api_version"}, {"label", "API version"}, {"kind", "string"}, {"required", false}, {"default", "2024-10-21"}}));

  // Spot checks of one integer field and one url field with its default value.
  const Json project_number = (*find_provider("tracker", "github-projects"))["config_fields"][1];
  EXPECT_EQ(project_number["kind"], "integer");
  EXPECT_EQ(project_number["help"], "The number in the project URL (…/projects/<n>).");
  const Json gitlab_base = (*find_provider("vcs", "gitlab"))["config_fields"][0];
  EXPECT_EQ(gitlab_base["kind"], "url");
  EXPECT_EQ(gitlab_base["default"], "https://gitlab.com");
}

TEST(ProviderCatalog, CallersChangeTheirCopiesOnly) {
  // Each accessor hands out a copy. Editing the vector from list_providers, the catalog() object
  // and the optional from find_provider must leave every later answer as the catalog defines it.
  std::vector<Json> trackers = list_providers("tracker");
  trackers[0]["display_name"] = "changed";
  trackers[0]["secrets"].clear();
  Json whole = catalog();
  whole["vcs"].clear();
  auto found = find_provider("llm", "openai");
  (*found)["config_fields"][0]["default"] = "other";

  EXPECT_EQ(list_providers("tracker")[0]["display_name"], "Azure DevOps Boards");
  EXPECT_EQ(required_secret_names("tracker", "azure-devops"), std::vector<std::string>{"AZURE_DEVOPS_PAT"});
  // There are still five vcs entries, even though whole["vcs"] was cleared.
  EXPECT_EQ(catalog()["vcs"].size(), 5u);
  EXPECT_EQ((*find_provider("llm", "openai"))["config_fields"][0]["default"], "gpt-4o");
}

}  // namespace
}  // namespace corvantis::connections
