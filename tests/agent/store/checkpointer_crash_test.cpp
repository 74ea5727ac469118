/*
 * Crash test for SqliteCheckpointer. A forked child saves a growing thread in a loop while the
 * parent kills it with SIGKILL at a different delay each round. The parent then reopens the
 * database and checks that the latest snapshot is whole. Each round resumes from the state the
 * previous kill left, so later rounds also test reopening after a crash. It uses fork, pipe and
 * waitpid, so it needs a POSIX system.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvantis/agent/store/sqlite_checkpointer.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

using core::Json;

// The child saves a growing conversation as fast as it can, each step also replacing the previous
// answer, until it is killed. After its first save it writes one byte to `ready`, so the parent kills
// it mid-save however slow the machine is, never before anything was saved.
[[noreturn]] void save_forever(const std::filesystem::path& path, int ready) {
  // Any exception ends the child with status 3, which the parent reports because it expects death
  // by signal.
  try {
    SqliteCheckpointer checkpointer(path);
    AgentState state;
    if (auto existing = checkpointer.latest("t")) state = existing->state;
    for (long step = 0;; ++step) {
      StateUpdate update;
      // Each human message carries the index it will have, which the parent checks after reload.
      update.messages = {Message::human("message " + std::to_string(state.messages.size()))};
      // Rewriting the previous answer puts the replaced message first, so each save both updates
      // an existing row and adds two new ones.
      if (!state.messages.empty() && state.messages.back().type == MessageType::Ai) {
        Message replaced = state.messages.back();
        replaced.content = "replaced";
        update.messages.insert(update.messages.begin(), replaced);
      }
      update.messages.push_back(Message::ai("answer"));
      // Summarized messages are the state before this step. After apply_update adds the human
      // message and the answer, the saved state has exactly two more messages than it summarizes.
      update.summarized_messages = state.messages;
      update.budget = Json{{"steps", step}};
      apply_update(state, update);
      std::string id = checkpointer.save("t", state, update.messages, Json{{"step", step}});
      checkpointer.save_writes("t", id, {{"task", "__interrupt__", Json{{"step", step}}}});
      // _exit leaves the forked child without running the parent's exit handlers.
      if (step == 0 && ::write(ready, "s", 1) != 1) _exit(4);
    }
  } catch (...) {
    _exit(3);
  }
}

TEST(CheckpointerCrash, KilledMidSaveLeavesALoadableLatestState) {
  testing::TempDir dir;
  std::filesystem::path path = dir / "checkpoints.db";
  // Four rounds sleep 20, 57, 94 and 131 ms after the first save, landing the kill at different
  // points of a save.
  for (int round = 0; round < 4; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      save_forever(path, ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child's first save. A child that dies first closes the pipe, and read
    // returns 0.
    const ssize_t got = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ASSERT_EQ(got, 1) << "the child ended before its first save, round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own with status " << status;

    SqliteCheckpointer reopened(path);
    std::optional<Snapshot> latest = reopened.latest("t");
    ASSERT_TRUE(latest) << "round " << round;
    const AgentState& state = latest->state;
    ASSERT_FALSE(state.messages.empty());
    for (std::size_t i = 0; i < state.messages.size(); ++i) {
      const Message& m = state.messages[i];
      if (m.type == MessageType::Human) {
        // Human message i must say "message i"; a torn save would leave a gap or a mismatch here.
        EXPECT_EQ(m.content, "message " + std::to_string(i));
      }
    }
    EXPECT_EQ(state.messages.back().content, "answer");
    EXPECT_EQ(state.summarized_messages.size() + 2, state.messages.size());
    // Only the write saved after this checkpoint may be pending. If present, its step must equal
    // the budget step of the same snapshot, so writes never attach to the wrong checkpoint.
    ASSERT_LE(latest->pending_writes.size(), 1u);
    if (!latest->pending_writes.empty()) {
      Json expected{{"step", state.budget["steps"]}};
      EXPECT_EQ(latest->pending_writes[0].value, expected);
    }
  }
}

}  // namespace
}  // namespace corvantis::agent
