// A conversation store in a temporary directory, with a thread whose state the test advances step by
// step, and raw counts from the database file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvantis/agent/store/sqlite.h"
#include "corvantis/agent/store/sqlite_checkpointer.h"
#include "fakes/test_support.h"

namespace corvantis::testing {

class CheckpointFixture : public ::testing::Test {
 protected:
  CheckpointFixture() : db_path(dir / "checkpoints.db") { reopen(); }

  // Applies `update` to the thread's state and saves it as the next snapshot.
  std::string step(agent::StateUpdate update) {
    agent::apply_update(state, update);
    ++steps;
    return checkpointer->save(thread, state, update.messages, core::Json{{"source", "loop"}, {"step", steps}});
  }

  void reopen() {
    checkpointer.reset();
    checkpointer = std::make_unique<agent::SqliteCheckpointer>(db_path);
  }

  long long count_rows(const std::string& table) {
    agent::sqlite::Connection db(db_path);
    return db.scalar("SELECT count(*) FROM " + table);
  }

  long long max_length(const std::string& table, const std::string& column) {
    agent::sqlite::Connection db(db_path);
    return db.scalar("SELECT max(length(" + column + ")) FROM " + table);
  }

  TempDir dir;
  std::filesystem::path db_path;
  std::unique_ptr<agent::SqliteCheckpointer> checkpointer;
  std::string thread = "thread-1";
  agent::AgentState state;
  int steps = 0;
};

}  // namespace corvantis::testing
