// secrets, tracker and vcs commands.
#include <functional>
#include <iostream>
#include <iterator>

#include "commands.h"
#include "corvantis/core/text.h"
#include "project_state.h"
#include "secret_store.h"

namespace bmad {

namespace {

// 1 << 20 is 1,048,576 bytes, the 1 MiB that the error message names.
constexpr std::size_t kMaxSecretBytes = 1 << 20;

// Rejects a bad NAME before any SecretStore is opened, so set and del never reach the store with a
// name valid_secret_name refuses.
std::string checked_name(const Context& c) {
  std::string name = c.args.positional("NAME");
  if (!valid_secret_name(name))
    throw ToolError("invalid secret name '" + name + "': use letters, digits and underscores, not starting with a digit");
  return name;
}

// The value arrives on standard input, followed by one line feed.
std::string read_secret_value() {
  std::string value;
  char buffer[4096];
  // The final short read fails, but gcount still reports the bytes it got, so the second test
  // keeps that tail. The loop ends on a read that yields nothing.
  while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
    value.append(buffer, static_cast<std::size_t>(std::cin.gcount()));
    // Checked after each append, so reading stops once the total passes the limit. A value of
    // exactly 1,048,576 bytes is still accepted.
    if (value.size() > kMaxSecretBytes) throw ToolError("secret value is larger than 1 MiB");
  }
  // Only one line feed is stripped, so "abc\n\n" becomes "abc\n". Empty input gives an empty
  // value.
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (value.find('\0') != std::string::npos) throw ToolError("secret value must not contain NUL characters");
  return value;
}

// Each embedded quote becomes close quote, escaped quote, reopen: it's becomes 'it'\''s'. Within
// single quotes the shell expands nothing.
std::string bash_single_quoted(const std::string& value) {
  return "'" + corvantis::core::replace_all(value, "'", "'\\''") + "'";
}

void secrets_list(const Context& c) {
  SecretStore store;
  print_result(c, Json(store.names()));
}

void secrets_set(const Context& c) {
  const std::string name = checked_name(c);
  // The name is checked before the value is read, so a bad name fails without consuming standard
  // input.
  const std::string value = read_secret_value();
  SecretStore store;
  store.set(name, value);
  print_result(c, Json{{"ok", true}, {"name", name}}, "stored " + name);
}

void secrets_delete(const Context& c) {
  const std::string name = checked_name(c);
  SecretStore store;
  // removed is false when nothing was stored under the name; the result still reports ok, and only
  // the message differs.
  const bool removed = store.remove(name);
  print_result(c, Json{{"ok", true}, {"name", name}, {"removed", removed}},
               removed ? "deleted " + name : "no secret " + name + " was stored");
}

void secrets_export(const Context& c) {
  // bash, sh and zsh all receive the same export syntax; only the name is checked.
  const std::string shell = c.args.value("--shell").value_or("bash");
  if (shell != "bash" && shell != "sh" && shell != "zsh") throw ToolError("unsupported shell '" + shell + "'");
  SecretStore store;
  for (const auto& [name, value] : store.all()) {
    // One line per secret is the contract of this output; a value spanning lines cannot be one.
    if (value.find_first_of("\r\n") != std::string::npos) {
      progress("skipping " + name + ": its value holds a line break");
      continue;
    }
    // The name is written unquoted, while the value goes through bash_single_quoted.
    std::cout << "export " << name << "=" << bash_single_quoted(value) << "\n";
  }
  std::cout.flush();
}

// An absent or blank --config gives null, which tracker_set treats as no config. Whatever the
// parse returns must be a JSON object, so input like [1] raises the error.
Json parsed_config(const std::optional<std::string>& text) {
  if (!text || corvantis::core::trim(*text).empty()) return nullptr;
  Json config = corvantis::core::parse_json_or_discarded(*text);
  if (!config.is_object()) throw ToolError("--config must be a JSON object");
  return config;
}

Json binding_json(const ProjectRecord& p) {
  // A stored config that fails to parse or is not an object is shown as null, so tracker get does
  // not raise on such a row.
  Json config = p.tracker_config ? corvantis::core::parse_json_or_discarded(*p.tracker_config) : Json();
  return Json{{"slug", p.slug},
              {"provider", p.tracker_provider ? Json(*p.tracker_provider) : Json(nullptr)},
              {"config", config.is_object() ? config : Json(nullptr)}};
}

// "none" (or nothing) clears a binding.
std::optional<std::string> provider_of(const Context& c) {
  // Trimmed first, so " none " and blank input both clear the binding.
  std::string provider(corvantis::core::trim(c.args.positional("PROVIDER")));
  if (provider.empty() || provider == "none") return std::nullopt;
  return provider;
}

// Changes one project's binding under the registry's write lock and prints its view.
void update_binding(const Context& c, const std::function<void(ProjectRecord&)>& change,
                    Json (*view)(const ProjectRecord&)) {
  // If require_project, change or update throws, commit is never reached.
  Registry registry;
  Transaction transaction(registry.db());
  ProjectRecord p = require_project(registry, c.args.positional("SLUG"));
  change(p);
  // updated_at is restamped on every call, even when the new binding equals the old one.
  p.updated_at = now_text();
  registry.update(p);
  transaction.commit();
  // Printed only after the commit has returned.
  print_result(c, view(p));
}

void tracker_set(const Context& c) {
  const auto provider = provider_of(c);
  const Json config = parsed_config(c.args.value("--config"));
  update_binding(
      c,
      [&](ProjectRecord& p) {
        p.tracker_provider = provider;
        // A config is kept only alongside a provider. Clearing with "none" drops any --config, and
        // setting a provider without --config erases the earlier config.
        p.tracker_config = provider && !config.is_null() ? std::optional<std::string>(config.dump()) : std::nullopt;
      },
      binding_json);
}

void tracker_get(const Context& c) {
  Registry registry;
  print_result(c, binding_json(require_project(registry, c.args.positional("SLUG"))));
}

Json vcs_json(const ProjectRecord& p) {
  return Json{{"slug", p.slug}, {"provider", p.vcs_provider ? Json(*p.vcs_provider) : Json(nullptr)}};
}

void vcs_set(const Context& c) {
  // A cleared binding is kept as "none" rather than as nothing: a caller that finds no provider here
  // falls back to the project's vcs.json, which still names the provider that was cleared.
  std::string provider(corvantis::core::trim(c.args.positional("PROVIDER")));
  // Unlike tracker_set, the provider is always stored as text, so this command never leaves
  // vcs_provider null.
  if (provider.empty()) provider = "none";
  update_binding(c, [&](ProjectRecord& p) { p.vcs_provider = provider; }, vcs_json);
}

void vcs_get(const Context& c) {
  Registry registry;
  print_result(c, vcs_json(require_project(registry, c.args.positional("SLUG"))));
}

}  // namespace

// Each entry pairs the command words with its positional and option names and its handler. tracker
// set and vcs set take SLUG before PROVIDER.
std::vector<Command> setting_commands() {
  return {
      {{"secrets", "list"}, {}, secrets_list},
      {{"secrets", "set"}, {.positionals = {"NAME"}}, secrets_set},
      {{"secrets", "del"}, {.positionals = {"NAME"}}, secrets_delete},
      {{"secrets", "export"}, {.value_options = {"--shell"}}, secrets_export},
      {{"tracker", "set"}, {.positionals = {"SLUG", "PROVIDER"}, .value_options = {"--config"}}, tracker_set},
      {{"tracker", "get"}, {.positionals = {"SLUG"}}, tracker_get},
      {{"vcs", "set"}, {.positionals = {"SLUG", "PROVIDER"}}, vcs_set},
      {{"vcs", "get"}, {.positionals = {"SLUG"}}, vcs_get},
  };
}

}  // namespace bmad
