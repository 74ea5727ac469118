// Which named model writes a project's conversation summaries: the project's llm.json
// "summary_model" (whatever provider the file pins), else CORVANTIS_SUMMARY_MODEL.
//
// Reads the environment and the project directory at call time; safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace corvantis::agent::models {

// The spec as written, or nullopt when neither names one. An empty root means no override file.
std::optional<std::string> summary_model_spec(const std::string& project_root = "");

}  // namespace corvantis::agent::models
