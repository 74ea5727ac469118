/*
 * Builds four memory tools for the agent: remember and recall for facts about the user,
 * remember_project and recall_project for facts about the current project. Each pair shares one
 * store namespace. MemoryTool fetches the store through the getter on every call and turns bad
 * arguments into an {"error": ...} result. The work itself is left to run in ManageMemoryTool
 * (create, update, delete) or SearchMemoryTool (search with limit and offset). The description
 * texts and JSON schemas are handed over in each tool's ToolDefinition.
 */
#include "corvantis/agent/tools/memory_tools.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "corvantis/core/ids.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

using core::Json;

namespace {

// The action names and tool names quoted in these texts must match what ManageMemoryTool::run
// accepts and what make_memory_tools names the tools.
constexpr const char* kRememberText =
    "REQUIRED: Persist a durable fact about the USER across chat threads. "
    "Call this tool immediately, in the same turn, whenever the user states a preference, a convention, a "
    "workflow choice, their name, their role, or anything else they would expect you to know next week. "
    "Examples: \"I prefer tabs over spaces for indentation\", \"always run the tests before pushing\", "
    "\"my time zone is Europe/Berlin\". "
    "Do NOT ask permission first. "
    "Store exactly one atomic fact per call, written as a short statement (\"User indents with tabs.\"); "
    "never store transcripts or whole messages. "
    "To correct a stored fact, call with action \"update\" and the fact's id from recall; to forget one, "
    "action \"delete\" and its id. "
    "Afterwards acknowledge briefly with \"Saved: <fact>.\"";

constexpr const char* kRecallText =
    "Search the facts stored about the user: preferences, conventions, name, role and workflow. "
    "Call this BEFORE answering questions about the user's preferences, conventions, name or workflow, so "
    "that you never ask again for something the user already told you. "
    "Returns the matching facts with their values, best match first, each with the id that update and "
    "delete need.";

constexpr const char* kRememberProjectText =
    "REQUIRED: Persist a durable fact about the CURRENT project (not the user). "
    "Call this tool immediately when a project decision is made or surfaces: the stack, the repository URL, "
    "the deployment target, the framework version, the package manager, the database, a known gotcha. "
    "Do NOT ask permission. "
    "Store exactly one atomic fact per call, written as a short statement; never store transcripts or whole "
    "messages. "
    "To correct a stored fact, call with action \"update\" and the fact's id from recall_project; to forget "
    "one, action \"delete\" and its id. "
    "Afterwards acknowledge briefly.";

constexpr const char* kRecallProjectText =
    "Search the facts stored about the current project. "
    "Call this BEFORE acting on questions about the project's setup, stack, deployment, conventions or known "
    "gotchas. "
    "Returns the matching facts with their values, best match first, each with the id that update and delete "
    "need.";

// A bad argument or an unknown memory; its text is the tool's {"error": ...} result.
class MemoryArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Absent or null gives nullopt; any other non-string throws, which invoke turns into an error
// result.
std::optional<std::string> memory_string_arg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw MemoryArgumentError(std::string(name) + " must be a string");
  return it->get<std::string>();
}

// An integral number (5 and 5.0 alike), or `fallback` when absent.
long long memory_integer_arg(const Json& args, const char* name, long long fallback) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return fallback;
  // Unsigned values above LLONG_MAX are clamped instead of wrapped.
  if (it->is_number_unsigned()) return static_cast<long long>(std::min<unsigned long long>(it->get<unsigned long long>(), LLONG_MAX));
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // Example: 5.0 gives 5, while 5.5, NaN, infinity or 1e16 throw; the 1e15 bound keeps the cast
    // within long long.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) return static_cast<long long>(value);
  }
  throw MemoryArgumentError(std::string(name) + " must be an integer");
}

// The fact an item holds: its `content`, or the whole value as JSON text for a value of another shape.
std::string memory_content(const Json& value) {
  // Example: {"content": "User indents with tabs."} gives that sentence, and {"note": 1} gives its
  // JSON text.
  if (value.is_object()) {
    auto it = value.find("content");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return value.is_string() ? value.get<std::string>() : core::dump_json(value);
}

class MemoryTool : public Tool {
 public:
  MemoryTool(ToolDefinition definition, Namespace ns, MemoryStoreGetter store)
      : ns_(std::move(ns)), definition_(std::move(definition)), store_(std::move(store)) {}

  ToolDefinition definition() const override { return definition_; }

  Json invoke(const Json& args, ToolContext&) override {
    // MemoryArgumentError must be caught before std::exception, which it derives from, so its
    // message passes on without the store-failure prefix.
    try {
      return run(args.is_object() ? args : Json::object());
    } catch (const MemoryArgumentError& e) {
      return Json{{"error", e.what()}};
    } catch (const std::exception& e) {
      return Json{{"error", std::string("memory store failed: ") + e.what()}};
    }
  }

 protected:
  virtual Json run(const Json& args) = 0;

  // The store as it is now; never kept.
  std::shared_ptr<MemoryStore> store() const {
    // Called on each use, so a store swapped after the tools were made is picked up.
    std::shared_ptr<MemoryStore> store = store_();
    if (!store) throw std::runtime_error("no memory store is available");
    return store;
  }

  // The namespace this tool reads and writes, fixed per instance by make_memory_tools.
  const Namespace ns_;

 private:
  ToolDefinition definition_;
  MemoryStoreGetter store_;
};

class ManageMemoryTool final : public MemoryTool {
 public:
  using MemoryTool::MemoryTool;

 private:
  Json run(const Json& args) override {
    // A missing or null action means create.
    const std::string action = memory_string_arg(args, "action").value_or("create");
    if (action != "create" && action != "update" && action != "delete")
      throw MemoryArgumentError("action must be one of create, update, delete");
    std::string id;
    if (action != "create") {
      // Whitespace around the id is trimmed, so an id of only spaces is rejected.
      id = std::string(core::trim(memory_string_arg(args, "id").value_or("")));
      if (id.empty()) throw MemoryArgumentError("id is required to " + action + " a memory");
    }
    std::string content;
    if (action != "delete") {
      auto given = memory_string_arg(args, "content");
      if (!given) throw MemoryArgumentError("content is required");
      content = std::string(core::trim(*given));
      if (content.empty()) throw MemoryArgumentError("content must not be empty");
      // The limit counts bytes of the trimmed text, not characters.
      if (content.size() > kMemoryMaxBytes)
        throw MemoryArgumentError("content is too long (" + std::to_string(content.size()) + " bytes, at most " +
                                  std::to_string(kMemoryMaxBytes) + "): store one short fact");
    }

    std::shared_ptr<MemoryStore> memories = store();
    if (action == "create") {
      // Create always stores under a freshly generated id and never looks for an equal fact
      // already stored.
      id = core::uuid4();
      memories->put(ns_, id, Json{{"content", content}});
      return Json{{"created", id}, {"content", content}};
    }
    // Update and delete first check that the id exists, so an unknown id is reported instead of an
    // update creating a new entry.
    if (!memories->get(ns_, id)) throw MemoryArgumentError("no memory with id " + id);
    if (action == "delete") {
      memories->remove(ns_, id);
      return Json{{"deleted", id}};
    }
    // An update replaces the stored value with a fresh {"content"} object, so nothing else in the
    // old value is kept.
    memories->put(ns_, id, Json{{"content", content}});
    return Json{{"updated", id}, {"content", content}};
  }
};

class SearchMemoryTool final : public MemoryTool {
 public:
  using MemoryTool::MemoryTool;

 private:
  Json run(const Json& args) override {
    auto query = memory_string_arg(args, "query");
    if (!query) throw MemoryArgumentError("query is required");
    const long long limit = memory_integer_arg(args, "limit", static_cast<long long>(kRecallDefaultLimit));
    const long long offset = memory_integer_arg(args, "offset", 0);

    MemorySearch search;
    search.prefix = ns_;
    // A blank or whitespace-only query leaves search.query unset, so no empty string is passed on
    // as a query.
    if (std::string trimmed(core::trim(*query)); !trimmed.empty()) search.query = std::move(trimmed);
    // Example: limit 0 becomes 1, and a limit above kRecallMaxLimit becomes that maximum; a
    // negative offset becomes 0.
    search.limit = static_cast<std::size_t>(std::clamp<long long>(limit, 1, static_cast<long long>(kRecallMaxLimit)));
    search.offset = static_cast<std::size_t>(std::max<long long>(offset, 0));

    Json found = Json::array();
    // Results keep the store's order, and score is JSON null for an item that carries no score.
    for (const MemoryItem& item : store()->search(search))
      found.push_back(Json{{"id", item.key},
                           {"content", memory_content(item.value)},
                           {"created_at", item.created_at},
                           {"updated_at", item.updated_at},
                           {"score", item.score ? Json(*item.score) : Json(nullptr)}});
    return found;
  }
};

// search_tool names the matching search tool in the id description, so each manage schema points
// at its own pair.
Json memory_manage_schema(const char* search_tool) {
  const std::string id_text = std::string("id of the memory to update or delete, as ") + search_tool + " returns it";
  return Json{
      {"type", "object"},
      {"properties",
       Json{{"content", Json{{"type", "string"}, {"description", "the fact, as one short statement (ignored by delete)"}}},
            {"action", Json{{"type", "string"}, {"enum", Json::array({"create", "update", "delete"})}, {"default", "create"}}},
            {"id", Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "null"}}})},
                        {"description", id_text},
                        {"default", nullptr}}}}},
      {"required", Json::array({"content"})}};
}

// The limit and offset bounds here mirror the clamping in SearchMemoryTool::run.
Json memory_search_schema() {
  return Json{
      {"type", "object"},
      {"properties",
       Json{{"query", Json{{"type", "string"}, {"description", "what to look for"}}},
            {"limit", Json{{"type", "integer"},
                           {"description", "how many facts to return at most"},
                           {"default", kRecallDefaultLimit},
                           {"minimum", 1},
                           {"maximum", kRecallMaxLimit}}},
            {"offset", Json{{"type", "integer"}, {"description", "how many of the best matches to skip"}, {"default", 0}, {"minimum", 0}}}}},
      {"required", Json::array({"query"})}};
}

}  // namespace

ToolSet make_memory_tools(const std::optional<std::string>& project_id, MemoryStoreGetter store) {
  // Fails at creation when no store is available, besides the check MemoryTool makes on every
  // call.
  if (!store || !store()) throw std::runtime_error("no memory store is available");
  const Namespace user{"user", "prefs"};
  // Without a project id, project facts go to a shared "_" namespace.
  const Namespace project{"user", "projects", project_id && !project_id->empty() ? *project_id : "_"};
  return ToolSet{
      std::make_shared<ManageMemoryTool>(ToolDefinition{"remember", kRememberText, memory_manage_schema("recall")}, user,
                                         store),
      std::make_shared<SearchMemoryTool>(ToolDefinition{"recall", kRecallText, memory_search_schema()}, user, store),
      std::make_shared<ManageMemoryTool>(
          ToolDefinition{"remember_project", kRememberProjectText, memory_manage_schema("recall_project")}, project, store),
      std::make_shared<SearchMemoryTool>(ToolDefinition{"recall_project", kRecallProjectText, memory_search_schema()},
                                         project, store),
  };
}

}  // namespace corvantis::agent
