// BmadAdapter: the secret store. A value travels to the tool only on its standard input, never in an
// argument, and reaches this process's environment once the tool has stored it.
#include "corvantis/core/env.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/bmad_adapter.h"

namespace corvantis::framework {

std::vector<std::string> BmadAdapter::secrets_list() {
  core::Json result = invocation_.run_json({"secrets", "list"});
  std::vector<std::string> names;
  if (!result.is_array()) return names;
  for (const auto& item : result) names.push_back(item.is_string() ? item.get<std::string>() : core::dump_json(item));
  return names;
}

void BmadAdapter::secrets_set(const std::string& name, const std::string& value) {
  run_checked({"secrets", "set", checked_value("secret name", name)}, "secrets set failed", value + "\n");
  core::Env::set(name, value);
}

void BmadAdapter::secrets_delete(const std::string& name) {
  run_checked({"secrets", "del", checked_value("secret name", name)}, "secrets del failed");
  core::Env::unset(name);
}

std::vector<std::string> BmadAdapter::secrets_export_lines() {
  BmadRunResult result = invocation_.run_plain({"secrets", "export", "--shell", "bash"});
  std::vector<std::string> lines;
  if (result.exit_code != 0) return lines;
  for (auto& line : core::split(result.out, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("export ", 0) == 0) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace corvantis::framework
