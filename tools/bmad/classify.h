// A quick look at a code base: which languages it holds, which preset fits it, and whether it is a
// new (greenfield) or existing (brownfield) project. Reads the tree, never changes it.
#pragma once

#include <filesystem>

#include "corvantis/core/json.h"

namespace bmad {

// {"project_context", "detected_preset", "languages": {name: files}, "markers": [...], "file_count"}.
corvantis::core::Json classify_tree(const std::filesystem::path& root);

}  // namespace bmad
