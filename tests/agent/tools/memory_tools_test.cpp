// The memory tools over a real SQLite memory store file in a temporary directory.
#include "corvantis/agent/tools/memory_tools.h"

#include <gtest/gtest.h>

#include <set>

#include "corvantis/agent/store/sqlite_memory_store.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

using core::Json;

// Each test gets a fresh temporary directory with its own SQLite file, and tools_ is built for the
// project "shop". The tools never hold a store themselves. They ask the factory from tools_for,
// which returns whatever current_ holds at that moment. A test can therefore reopen, swap or null
// the store between calls, and the next call sees the change.
class MemoryToolsTest : public ::testing::Test {
 protected:
  // Every call makes a new store object on the named file in the temporary directory. Opening
  // "memory.db" again reads back what an earlier object wrote there.
  std::shared_ptr<MemoryStore> open_store(const std::string& file) {
    return std::make_shared<SqliteMemoryStore>(dir_.path() / file, std::nullopt, nullptr);
  }
  // The lambda captures this, not the store. It returns current_ as it is when invoked and counts
  // each invocation in store_calls_.
  ToolSet tools_for(const std::optional<std::string>& project_id) {
    return make_memory_tools(project_id, [this] {
      ++store_calls_;
      return current_;
    });
  }
  // Looks the tool up by its definition name. An unknown name records a non-fatal failure and
  // returns null, so the rest of the test still runs. Every call shares ctx_.
  Json call(const ToolSet& tools, const std::string& name, const Json& args) {
    for (const auto& tool : tools)
      if (tool->definition().name == name) return tool->invoke(args, ctx_);
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }
  // Calls go to the fixture's "shop" tools unless a test passes another set.
  Json call(const std::string& name, const Json& args) { return call(tools_, name, args); }
  // The contents of a recall's result, in order.
  static std::vector<std::string> contents(const Json& found) {
    std::vector<std::string> texts;
    // Only the content field is kept, so comparisons ignore ids, scores and timestamps.
    for (const auto& item : found) texts.push_back(item["content"].get<std::string>());
    return texts;
  }

  testing::TempDir dir_;
  // Default member initializers run in declaration order, so dir_ exists before this opens a file
  // inside it.
  std::shared_ptr<MemoryStore> current_ = open_store("memory.db");
  int store_calls_ = 0;
  // Must stay declared after current_ and store_calls_. make_memory_tools already invokes the
  // factory while building, as the throwing and null factories below show, and that reads current_
  // and increments store_calls_.
  ToolSet tools_ = tools_for("shop");
  ToolContext ctx_;
};

TEST_F(MemoryToolsTest, DefinitionsAreWhatTheModelSees) {
  std::vector<std::string> names;
  for (const auto& tool : tools_) names.push_back(tool->definition().name);
  // The order matters because the checks below reach the tools by index: 0 remember, 1 recall, 2
  // remember_project, 3 recall_project.
  EXPECT_EQ(names, (std::vector<std::string>{"remember", "recall", "remember_project", "recall_project"}));
  EXPECT_TRUE(tools_[0]->definition().description.starts_with(
      "REQUIRED: Persist a durable fact about the USER across chat threads."));
  EXPECT_NE(tools_[0]->definition().description.find("Do NOT ask permission first"), std::string::npos);
  EXPECT_NE(tools_[0]->definition().description.find("\"Saved: <fact>.\""), std::string::npos);
  EXPECT_TRUE(tools_[2]->definition().description.starts_with(
      "REQUIRED: Persist a durable fact about the CURRENT project (not the user)."));
  EXPECT_NE(tools_[2]->definition().description.find("Do NOT ask permission."), std::string::npos);
  EXPECT_NE(tools_[1]->definition().description.find("BEFORE"), std::string::npos);
  EXPECT_NE(tools_[3]->definition().description.find("BEFORE"), std::string::npos);

  // A forced `remember` call is filled in from this schema: a fact in `content` is all it needs.
  const Json manage = tools_[0]->definition().input_schema;
  EXPECT_EQ(manage["type"], "object");
  // Only content is required and action defaults to "create", so {"content": fact} alone creates a
  // fact.
  EXPECT_EQ(manage["required"], (Json{"content"}));
  EXPECT_EQ(manage["properties"]["action"]["default"], "create");
  const Json search = tools_[1]->definition().input_schema;
  EXPECT_EQ(search["required"], (Json{"query"}));
  // Recall defaults to the first 10 matches from offset 0.
  EXPECT_EQ(search["properties"]["limit"]["default"], 10);
  EXPECT_EQ(search["properties"]["offset"]["default"], 0);
}

TEST_F(MemoryToolsTest, RememberedFactsAreRecalledAndSurviveReopening) {
  // Surrounding spaces and the trailing newline are trimmed before storing. The new id comes back
  // as a string under "created".
  Json saved = call("remember", {{"content", "  User indents with tabs.\n"}});
  ASSERT_TRUE(saved["created"].is_string()) << saved.dump();
  EXPECT_EQ(saved["content"], "User indents with tabs.");
  call("remember", {{"content", "User's time zone is Europe/Berlin."}});

  // A loosely worded question that mentions tabs finds the tabs fact, not the time zone one, with
  // a positive score.
  Json found = call("recall", {{"query", "which indentation: tabs or spaces?"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], saved["created"]);
  EXPECT_EQ(found[0]["content"], "User indents with tabs.");
  EXPECT_GT(found[0]["score"].get<double>(), 0.0);
  EXPECT_FALSE(found[0]["created_at"].get<std::string>().empty());
  // A fact that was never updated has equal created and updated times.
  EXPECT_EQ(found[0]["updated_at"], found[0]["created_at"]);
  // No match gives an empty array, not an error.
  EXPECT_EQ(call("recall", {{"query", "favourite pizza"}}), Json::array());
  // An empty query lists the newest facts.
  Json all = call("recall", {{"query", " "}});
  // Newest first. A listing carries a null score, since nothing was ranked.
  EXPECT_EQ(contents(all), (std::vector<std::string>{"User's time zone is Europe/Berlin.", "User indents with tabs."}));
  EXPECT_TRUE(all[0]["score"].is_null());

  // A new store object on the same file. The next call picks it up through the factory, and the
  // facts are still there.
  current_ = open_store("memory.db");
  EXPECT_EQ(contents(call("recall", {{"query", "tabs"}})), (std::vector<std::string>{"User indents with tabs."}));
  // User facts sit in the namespace {"user", "prefs"}, and the stored value is just an object
  // holding the trimmed content.
  EXPECT_EQ(current_->get({"user", "prefs"}, saved["created"].get<std::string>())->value,
            (Json{{"content", "User indents with tabs."}}));
}

TEST_F(MemoryToolsTest, UserAndProjectFactsLiveInTheirOwnNamespaces) {
  call("remember", {{"content", "User prefers pnpm."}});
  Json project_fact = call("remember_project", {{"content", "The shop deploys with pnpm to Fly.io."}});
  EXPECT_EQ(contents(call("recall", {{"query", "pnpm"}})), (std::vector<std::string>{"User prefers pnpm."}));
  EXPECT_EQ(contents(call("recall_project", {{"query", "pnpm"}})),
            (std::vector<std::string>{"The shop deploys with pnpm to Fly.io."}));
  // Project facts sit under {"user", "projects", <project id>}.
  EXPECT_TRUE(current_->get({"user", "projects", "shop"}, project_fact["created"].get<std::string>()));

  // Without a project (absent or empty id) the facts go to "_", shared by every such thread.
  ToolSet no_project = tools_for(std::nullopt);
  Json loose = call(no_project, "remember_project", {{"content", "Scratch work uses Python 3.12."}});
  EXPECT_TRUE(current_->get({"user", "projects", "_"}, loose["created"].get<std::string>()));
  // An empty project id and an absent one both map to "_", so facts saved through one are recalled
  // through the other.
  EXPECT_EQ(contents(call(tools_for(""), "recall_project", {{"query", "python"}})),
            (std::vector<std::string>{"Scratch work uses Python 3.12."}));
  // The "shop" tools do not see facts filed under "_".
  EXPECT_EQ(call("recall_project", {{"query", "python"}}), Json::array());
  // The user's facts are the same whatever the project.
  EXPECT_EQ(contents(call(no_project, "recall", {{"query", "pnpm"}})), (std::vector<std::string>{"User prefers pnpm."}));
}

TEST_F(MemoryToolsTest, UpdateAndDeleteByTheRecalledId) {
  const std::string id = call("remember", {{"content", "User's name is Sam."}})["created"].get<std::string>();
  // Kept to show that an update leaves the creation time alone.
  const std::string created_at = current_->get({"user", "prefs"}, id)->created_at;

  // An update answers with the id under "updated" and the new content, not under "created".
  EXPECT_EQ(call("remember", {{"action", "update"}, {"id", id}, {"content", "User's name is Samantha."}}),
            (Json{{"updated", id}, {"content", "User's name is Samantha."}}));
  auto updated = current_->get({"user", "prefs"}, id);
  EXPECT_EQ(updated->value, (Json{{"content", "User's name is Samantha."}}));
  EXPECT_EQ(updated->created_at, created_at);
  EXPECT_EQ(contents(call("recall", {{"query", "name"}})), (std::vector<std::string>{"User's name is Samantha."}));

  // Delete does not check content, so it accepts even an empty string, which create rejects.
  EXPECT_EQ(call("remember", {{"action", "delete"}, {"id", id}, {"content", ""}}), (Json{{"deleted", id}}));
  EXPECT_FALSE(current_->get({"user", "prefs"}, id));
  // Deleting or updating an id that is gone gives an error result naming the id, not an exception.
  EXPECT_EQ(call("remember", {{"action", "delete"}, {"id", id}}), (Json{{"error", "no memory with id " + id}}));
  EXPECT_EQ(call("remember", {{"action", "update"}, {"id", id}, {"content", "x"}}),
            (Json{{"error", "no memory with id " + id}}));
  EXPECT_FALSE(current_->get({"user", "prefs"}, id));  // an update never creates
  // An id of the user's facts is not one of the project's.
  const std::string user_id = call("remember", {{"content", "User likes dark mode."}})["created"].get<std::string>();
  // Ids are looked up only in the tool's own namespace. The project tool cannot remove a user fact
  // even with its exact id.
  EXPECT_EQ(call("remember_project", {{"action", "delete"}, {"id", user_id}}),
            (Json{{"error", "no memory with id " + user_id}}));
  EXPECT_TRUE(current_->get({"user", "prefs"}, user_id));
}

TEST_F(MemoryToolsTest, BadArgumentsAreClearErrors) {
  struct ArgumentCase {
    const char* tool;
    Json args;
    std::string error;
  };
  // Each row is one call and its whole result, and no refused call stores anything. Worked rules:
  // the length message reports kMemoryMaxBytes + 1 = 4001 bytes against 4000. An update needs an
  // id even when content is valid. An id of only spaces counts as missing. limit rejects the
  // string "5" and 2.5, while the paging test accepts 3.0.
  const ArgumentCase cases[] = {
      {"remember", Json::object(), "content is required"},
      {"remember", {{"content", 42}}, "content must be a string"},
      {"remember", {{"content", " \n "}}, "content must not be empty"},
      {"remember", {{"content", std::string(kMemoryMaxBytes + 1, 'x')}},
       "content is too long (4001 bytes, at most 4000): store one short fact"},
      {"remember", {{"content", "x"}, {"action", "upsert"}}, "action must be one of create, update, delete"},
      {"remember", {{"content", "x"}, {"action", "update"}}, "id is required to update a memory"},
      {"remember_project", {{"action", "delete"}, {"id", " "}}, "id is required to delete a memory"},
      {"remember", {{"content", "x"}, {"action", "update"}, {"id", 5}}, "id must be a string"},
      {"recall", Json::object(), "query is required"},
      {"recall", {{"query", 1}}, "query must be a string"},
      {"recall_project", {{"query", "q"}, {"limit", "5"}}, "limit must be an integer"},
      {"recall_project", {{"query", "q"}, {"limit", 2.5}}, "limit must be an integer"},
      {"recall", {{"query", "q"}, {"offset", true}}, "offset must be an integer"},
  };
  for (const auto& c : cases) {
    // The args are cut to 80 characters so the 4001-byte content row does not flood the trace.
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump().substr(0, 80));
    EXPECT_EQ(call(c.tool, c.args), (Json{{"error", c.error}}));
  }
  // An empty query lists everything. The empty list shows that none of the refused calls wrote a
  // fact.
  EXPECT_EQ(call("recall", {{"query", ""}}), Json::array());  // nothing was stored
}

TEST_F(MemoryToolsTest, RecallPagesWithinBounds) {
  // kRecallMaxLimit + 5 facts, more than one capped page holds, each containing the word "fact".
  for (std::size_t i = 0; i < kRecallMaxLimit + 5; ++i) call("remember", {{"content", "fact number " + std::to_string(i)}});
  // Limit is clamped. Absent gives kRecallDefaultLimit, 1000 gives kRecallMaxLimit, 0 and -4 give
  // 1, and the integral float 3.0 counts as 3.
  EXPECT_EQ(call("recall", {{"query", "fact"}}).size(), kRecallDefaultLimit);
  EXPECT_EQ(call("recall", {{"query", "fact"}, {"limit", 1000}}).size(), kRecallMaxLimit);
  EXPECT_EQ(call("recall", {{"query", "fact"}, {"limit", 0}}).size(), 1u);
  EXPECT_EQ(call("recall", {{"query", "fact"}, {"limit", 3.0}}).size(), 3u);
  EXPECT_EQ(call("recall", {{"query", "fact"}, {"limit", -4}}).size(), 1u);

  std::set<std::string> seen;
  // Pages of 20 over the empty-query listing. Collecting kRecallMaxLimit + 5 distinct ids proves
  // the pages together reach every fact.
  for (std::size_t offset = 0; offset < kRecallMaxLimit + 5; offset += 20)
    for (const auto& item : call("recall", {{"query", ""}, {"limit", 20}, {"offset", offset}}))
      seen.insert(item["id"].get<std::string>());
  EXPECT_EQ(seen.size(), kRecallMaxLimit + 5);
  // An offset past the end gives an empty array.
  EXPECT_EQ(call("recall", {{"query", "fact"}, {"offset", 1000}}), Json::array());
  // A negative offset acts as 0.
  EXPECT_EQ(call("recall", {{"query", ""}, {"limit", 2}, {"offset", -3}}), call("recall", {{"query", ""}, {"limit", 2}}));
}

// The store is asked for on every call, so one replaced after a settings save is never used again.
TEST_F(MemoryToolsTest, EveryCallUsesTheStoreOfTheMoment) {
  // Taken after the fixture built tools_, so calls made during the build are not counted.
  const int at_build = store_calls_;
  const auto first = current_;
  call("remember", {{"content", "Kept in the first store."}});
  current_ = open_store("second.db");
  call("remember", {{"content", "Kept in the second store."}});
  call("remember_project", {{"content", "A project fact in the second store."}});
  // Exactly one factory call per tool call, the project tool included.
  EXPECT_EQ(store_calls_ - at_build, 3);

  MemorySearch everything;
  // A default search on each store: the first holds only the fact written before the swap. The
  // second holds both later facts, user and project.
  EXPECT_EQ(first->search(everything).size(), 1u);
  EXPECT_EQ(current_->search(everything).size(), 2u);
  EXPECT_EQ(contents(call("recall", {{"query", "kept"}})), (std::vector<std::string>{"Kept in the second store."}));

  // A null store at call time is reported as the call's result, with the "memory store failed: "
  // prefix.
  current_ = nullptr;
  EXPECT_EQ(call("recall", {{"query", "kept"}}), (Json{{"error", "memory store failed: no memory store is available"}}));
}

TEST_F(MemoryToolsTest, StoreFailuresAreResultsAndABrokenStoreFailsTheBuild) {
  // A namespace label the store refuses: the failure is the call's result, not an exception.
  ToolSet odd = tools_for(std::string("a\x1f" "b"));
  // Tools for such a label still build. The store rejects it only when a call reaches it.
  Json refused = call(odd, "remember_project", {{"content", "x"}});
  ASSERT_TRUE(refused.contains("error"));
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("memory store failed: "));

  // An exception from the factory during the build escapes make_memory_tools with its own type.
  EXPECT_THROW(make_memory_tools(std::nullopt, []() -> std::shared_ptr<MemoryStore> {
                 throw std::invalid_argument("CORVANTIS_EMBEDDINGS_DIMS is not an integer");
               }),
               std::invalid_argument);
  // A factory returning a null store, or no factory at all, fails the build with
  // std::runtime_error. A null store at call time, by contrast, is only an error result.
  EXPECT_THROW(make_memory_tools(std::nullopt, [] { return std::shared_ptr<MemoryStore>(); }), std::runtime_error);
  EXPECT_THROW(make_memory_tools(std::nullopt, nullptr), std::runtime_error);
}

}  // namespace
}  // namespace corvantis::agent
