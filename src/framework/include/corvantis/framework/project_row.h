// The JSON project row the bmad tool prints (in `projects`, `init` and the status document) and its
// conversion into a Project. Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <stdexcept>

#include "corvantis/core/json.h"
#include "corvantis/framework/records.h"

namespace corvantis::framework {

// A row without `slug`, `name` or `local_path`. Not a FrameworkError: it is an internal error.
class ProjectRowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ProjectRowError when the row is not an object or lacks a required key.
Project parse_project_row(const core::Json& row);

// The project row of a status document: its `project` object, or, when that is missing or empty, the
// document itself when it has `local_path`. nullopt when there is none.
std::optional<core::Json> find_project_row(const core::Json& status_document);

}  // namespace corvantis::framework
