// The memory tools: the agent stores and searches durable facts in the long-term memory store, about
// the user (namespace ("user", "prefs"): `remember`, `recall`) and about the current project
// (("user", "projects", <project id>), "_" without a project: `remember_project`, `recall_project`).
//
// Each item is one fact, filed under a generated id with the value {"content": text}.
//   remember / remember_project: `content`, `action` ("create" by default, "update" or "delete") and
//     `id` (for update and delete). Result {"created"|"updated"|"deleted": id, "content": text}.
//   recall / recall_project: `query`, `limit` (10, kept within 1..50) and `offset` (0). Result: a list of
//     {"id", "content", "created_at", "updated_at", "score"}, best match first (an empty query lists
//     the newest facts, score null).
// Bad arguments, an unknown id and store failures come back as {"error": ...}.
//
// `store` is called on every call and its answer is never kept, so a store replaced after a settings
// save is never used once discarded. The tools keep nothing else: safe for concurrent calls when the
// store and the getter are.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvantis/agent/store/memory_store.h"
#include "corvantis/agent/tool.h"

namespace corvantis::agent {

using MemoryStoreGetter = std::function<std::shared_ptr<MemoryStore>()>;

inline constexpr std::size_t kRecallDefaultLimit = 10;
inline constexpr std::size_t kRecallMaxLimit = 50;
// A memory is one short fact; longer content is refused so that no transcript lands in the store.
inline constexpr std::size_t kMemoryMaxBytes = 4000;

// {remember, recall, remember_project, recall_project}, in that order, for the project `project_id`
// (absent or empty: "_", shared by every thread without a project). The assembly passes get_store.
// Calls `store` once to check that a store can be had; throws what it throws, or std::runtime_error
// when it gives none.
ToolSet make_memory_tools(const std::optional<std::string>& project_id, MemoryStoreGetter store);

}  // namespace corvantis::agent
