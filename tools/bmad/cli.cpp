/*
 * Dispatches a command line: finds the first command whose words prefix argv, parses the remaining
 * arguments against its spec with --json always accepted, runs the handler and maps each exception
 * type to an exit code and error report. The output helpers send results to standard output and
 * progress to standard error.
 */
#include "cli.h"

#include <iostream>

#include "commands.h"
#include "corvantis/core/time.h"
#include "sqlite.h"

namespace bmad {
namespace {

constexpr const char* kUsage =
    "usage: bmad <command> [arguments] [--json]\n"
    "commands: projects, status, init, takeover, classify, provision, doctor, upgrade, deploy, phase set,\n"
    "          approve, presets, mcp list|add|remove|templates, secrets list|set|del|export,\n"
    "          tracker set|get, vcs set|get, delete\n";

std::vector<Command> all_commands() {
  std::vector<Command> commands = project_commands();
  // The group order here fixes the order in which match tries commands.
  for (auto group : {takeover_commands(), lifecycle_commands(), workflow_commands(), setting_commands()})
    for (auto& command : group) commands.push_back(std::move(command));
  return commands;
}

const Command* match(const std::vector<Command>& commands, const std::vector<std::string>& argv) {
  for (const auto& command : commands) {
    if (argv.size() < command.words.size()) continue;
    // Matching is by prefix and the first match wins, so a longer command must come before any
    // shorter command whose words begin it.
    if (std::equal(command.words.begin(), command.words.end(), argv.begin())) return &command;
  }
  return nullptr;
}

int report(bool json, const std::string& message, const Json& fields, int exit_code) {
  std::cerr << message << std::endl;
  if (json) {
    Json error{{"error", message}};
    // The error key is set first, so a field also named "error" in fields replaces the message.
    for (auto& [key, value] : fields.items()) error[key] = value;
    std::cout << corvantis::core::dump_json(error) << std::endl;
  }
  return exit_code;
}

}  // namespace

void print_result(const Context& context, const Json& value, const std::optional<std::string>& text) {
  if (context.json)
    std::cout << corvantis::core::dump_json(value) << std::endl;
  else if (text)
    std::cout << *text << std::endl;
  else
    std::cout << corvantis::core::dump_json(value, corvantis::core::JsonStyle::Indented) << std::endl;
}

void progress(const std::string& line) { std::cerr << line << std::endl; }

std::string now_text() { return corvantis::core::iso_utc(corvantis::core::now()); }

int run_tool(const std::vector<std::string>& argv) {
  // --json is the last argument when the caller wants JSON; known before parsing so that a malformed
  // command line is reported in the same form.
  const bool json = !argv.empty() && argv.back() == "--json";
  if (argv.empty() || argv[0] == "--help" || argv[0] == "-h") {
    std::cout << kUsage;
    // No arguments at all is a malformed call (exit 2), while an explicit help request succeeds.
    return argv.empty() ? 2 : 0;
  }
  const auto commands = all_commands();
  const Command* command = match(commands, argv);
  if (command == nullptr) return report(json, "unknown command '" + argv[0] + "'\n" + kUsage, Json::object(), 2);
  try {
    CommandSpec spec = command->spec;
    // --json is added to every spec so the parser accepts it whatever the command declares.
    spec.flags.insert("--json");
    std::vector<std::string> rest(argv.begin() + static_cast<long>(command->words.size()), argv.end());
    Context context{Arguments(rest, spec), json};
    command->handler(context);
    return 0;
  } catch (const UsageError& e) {
    return report(json, e.what(), Json::object(), 2);
  } catch (const ToolError& e) {
    return report(json, e.what(), e.fields(), e.exit_code());
  } catch (const SqliteError& e) {
    return report(json, std::string("registry error: ") + e.what(), Json::object(), 1);
  } catch (const std::exception& e) {
    return report(json, e.what(), Json::object(), 1);
  }
}

}  // namespace bmad
