#include "corvantis/framework/project_row.h"

#include "bmad_output.h"

namespace corvantis::framework {
namespace {

std::string required_text(const core::Json& row, const char* key) {
  auto value = optional_text(row, key);
  if (!value) throw ProjectRowError(std::string("project row lacks '") + key + "'");
  return *value;
}

// A float is cut to its integer part; one no long long can hold (or NaN) is absent, since converting
// it would be undefined.
std::optional<long long> optional_integer(const core::Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  if (!it->is_number_float()) return it->get<long long>();
  const double value = it->get<double>();
  if (!(value >= -0x1p63 && value < 0x1p63)) return std::nullopt;
  return static_cast<long long>(value);
}

// A JSON list as is; a string holding the JSON text of a list; anything else absent.
std::optional<core::Json> mcps_of(const core::Json& row) {
  auto it = row.find("mcps");
  if (it == row.end()) return std::nullopt;
  if (it->is_array()) return *it;
  if (!it->is_string()) return std::nullopt;
  core::Json parsed = core::parse_json_or_discarded(it->get<std::string>());
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  return parsed;
}

}  // namespace

Project parse_project_row(const core::Json& row) {
  if (!row.is_object()) throw ProjectRowError("project row is not an object: " + core::dump_json(row));
  Project p;
  p.id = optional_text(row, "id").value_or("");
  p.slug = required_text(row, "slug");
  p.name = required_text(row, "name");
  p.client_name = optional_text(row, "client_name");
  p.tier = optional_integer(row, "tier");
  p.status = optional_text(row, "status").value_or("");
  p.project_context = optional_text(row, "project_context").value_or("greenfield");
  p.preset = optional_text(row, "preset");
  p.framework_version = optional_text(row, "bmad_version");
  p.mcps = mcps_of(row);
  p.local_path = required_text(row, "local_path");
  p.github_repo = optional_text(row, "github_repo");
  return p;
}

std::optional<core::Json> find_project_row(const core::Json& document) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find("project");
  if (it != document.end() && it->is_object() && !it->empty()) return *it;
  if (document.contains("local_path")) return document;
  return std::nullopt;
}

}  // namespace corvantis::framework
