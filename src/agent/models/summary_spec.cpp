/*
 * Finds the summary model spec: a non-empty string "summary_model" in the project's override file
 * wins, otherwise CORVANTIS_SUMMARY_MODEL, which may be absent. An empty root skips the file.
 */
#include "corvantis/agent/models/summary_spec.h"

#include "corvantis/agent/models/llm_config.h"
#include "corvantis/core/env.h"

namespace corvantis::agent::models {

std::optional<std::string> summary_model_spec(const std::string& project_root) {
  if (!project_root.empty()) {
    if (auto config = read_config(project_root)) {
      const core::Json spec = config->value("summary_model", core::Json());
      if (spec.is_string() && !spec.get<std::string>().empty()) return spec.get<std::string>();
    }
  }
  return core::Env::get("CORVANTIS_SUMMARY_MODEL");
}

}  // namespace corvantis::agent::models
