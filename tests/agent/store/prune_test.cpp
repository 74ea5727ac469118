/*
 * Tests checkpoint pruning on a real SQLite checkpoint file built through CheckpointFixture. The
 * fill helper drives a thread through many snapshots, each with one pending interrupt write.
 * prune_checkpoints then runs on the file, and the tests check the counts in the returned
 * PruneResult, which snapshots survive, and that the thread keeps working afterwards. Other cases
 * cover how retain_per_thread parses the environment variable and that disabled retention reports
 * file sizes without opening the file. They also cover the all-zero db_not_found report for a
 * missing path and the JSON form of a result.
 */
#include "corvantis/agent/store/prune.h"

#include <gtest/gtest.h>

#include "core/scoped_env.h"
#include "store_fixture.h"

namespace corvantis::agent {
namespace {

using core::Json;

class PruneTest : public testing::CheckpointFixture {
 protected:
  // `count` snapshots on the fixture's thread, each with one pending write and one new message.
  std::vector<std::string> fill(const std::string& thread_id, int count) {
    // Switching the fixture's thread and resetting its state starts each fill as a fresh
    // conversation, so messages do not carry over between threads while the step counter keeps
    // running.
    thread = thread_id;
    state = AgentState{};
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      StateUpdate update;
      update.messages = {Message::human(thread_id + " " + std::to_string(i))};
      ids.push_back(step(update));
      // The pending write is keyed to the snapshot just saved, giving one write row per snapshot,
      // which is why writes_before equals checkpoints_before.
      checkpointer->save_writes(thread_id, ids.back(), {{"task", "__interrupt__", Json{{"n", i}}}});
    }
    return ids;
  }
  testing::ScopedEnv env;
};

TEST_F(PruneTest, KeepsTheNewestSnapshotsOfEachThreadWithTheirWrites) {
  env.unset("CORVANTIS_CHECKPOINT_RETAIN_PER_THREAD");
  std::vector<std::string> long_ids = fill("long", 120);
  // Saved before the second fill resets state, for comparison with what the newest kept snapshot
  // restores.
  AgentState long_state = state;
  std::vector<std::string> exact_ids = fill("exact", 50);

  // With the default retention of 50, the 120 snapshots on long drop to 50 and the 50 on exact
  // stay, so 170 rows become 100 in both tables. rows_dropped sums both tables: 70 + 70 = 140.
  PruneResult result = prune_checkpoints(db_path);
  EXPECT_FALSE(result.skipped_reason);
  EXPECT_EQ(result.threads_seen, 2);
  EXPECT_EQ(result.checkpoints_before, 170);
  EXPECT_EQ(result.checkpoints_after, 100);
  EXPECT_EQ(result.writes_before, 170);
  EXPECT_EQ(result.writes_after, 100);
  EXPECT_EQ(result.rows_dropped(), 140);
  EXPECT_GT(result.bytes_before, 0);

  std::vector<SnapshotInfo> kept = checkpointer->list("long");
  ASSERT_EQ(kept.size(), 50u);
  // list() returns newest first, so the kept range runs from the last id down to long_ids[70], the
  // 71st of 120.
  EXPECT_EQ(kept.front().checkpoint_id, long_ids.back());
  EXPECT_EQ(kept.back().checkpoint_id, long_ids[70]);
  EXPECT_EQ(checkpointer->list("exact").size(), 50u);

  Snapshot latest = *checkpointer->latest("long");
  EXPECT_EQ(to_json(latest.state), to_json(long_state));
  ASSERT_EQ(latest.pending_writes.size(), 1u);
  // The newest snapshot's write comes from i = 119, showing that writes stay with their snapshot.
  EXPECT_EQ(latest.pending_writes[0].value["n"], 119);

  // The thread goes on after a prune.
  thread = "long";
  state = long_state;
  StateUpdate more;
  more.messages = {Message::ai("after the prune")};
  step(more);
  // The 120 stored messages plus the new AI message give 121, so pruning older snapshots does not
  // cut the latest state.
  EXPECT_EQ(checkpointer->latest("long")->state.messages.size(), 121u);
}

TEST_F(PruneTest, RetentionFromTheEnvironment) {
  struct Case {
    const char* value;
    long long retain;
  };
  // Blank, non-numeric and fractional values fall back to 50, and surrounding spaces are trimmed.
  // Zero and negative values come back as 0, meaning disabled.
  for (const Case& c : {Case{"", 50}, Case{"abc", 50}, Case{" 7 ", 7}, Case{"0", 0}, Case{"-5", 0}, Case{"1.5", 50}}) {
    env.set("CORVANTIS_CHECKPOINT_RETAIN_PER_THREAD", c.value);
    EXPECT_EQ(retain_per_thread(), c.retain) << "'" << c.value << "'";
  }
  env.unset("CORVANTIS_CHECKPOINT_RETAIN_PER_THREAD");
  EXPECT_EQ(retain_per_thread(), DEFAULT_RETAIN_PER_THREAD);
}

TEST_F(PruneTest, DisabledRetentionNeverOpensTheFile) {
  // The 18-byte file is not SQLite, so opening it would fail; the disabled path only measures its
  // size.
  testing::write_text(dir / "not-a-database.db", "this is not SQLite");
  for (const char* value : {"0", "-5"}) {
    env.set("CORVANTIS_CHECKPOINT_RETAIN_PER_THREAD", value);
    PruneResult result = prune_checkpoints(dir / "not-a-database.db");
    EXPECT_EQ(result.skipped_reason, "disabled");
    EXPECT_EQ(result.bytes_before, 18);
    EXPECT_EQ(result.bytes_after, 18);
    EXPECT_EQ(result.checkpoints_before, 0);
  }
  // An explicit retain argument overrides the environment: 0 disables pruning, while 5 opens the
  // file and throws runtime_error.
  EXPECT_EQ(prune_checkpoints(dir / "not-a-database.db", 0).skipped_reason, "disabled");
  EXPECT_THROW(prune_checkpoints(dir / "not-a-database.db", 5), std::runtime_error);
}

TEST_F(PruneTest, MissingDatabaseAnswersNotFoundWithZeros) {
  PruneResult result = prune_checkpoints(dir / "absent.db", 10);
  Json json = result.to_json();
  EXPECT_EQ(json["skipped_reason"], "db_not_found");
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) {
    keys.push_back(key);
    // duration_seconds and skipped_reason are the only fields not checked for zero.
    if (key != "skipped_reason" && key != "duration_seconds") {
      EXPECT_EQ(value, 0) << key;
    }
  }
  // The JSON keys keep this fixed order, with the derived bytes_freed and rows_dropped placed
  // between the raw counts and the duration.
  EXPECT_EQ(keys, (std::vector<std::string>{"threads_seen", "checkpoints_before", "checkpoints_after", "writes_before",
                                            "writes_after", "bytes_before", "bytes_after", "bytes_freed",
                                            "rows_dropped", "duration_seconds", "skipped_reason"}));
  // Probing a missing database does not create the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));
}

TEST(PruneResultJson, DurationHasThreeDecimalsAndFreedBytesNeverGoNegative) {
  PruneResult result;
  result.duration_seconds = 0.123456;
  result.bytes_before = 100;
  result.bytes_after = 4096;
  Json json = result.to_json();
  // 0.123456 is serialised with three decimals as 0.123.
  EXPECT_EQ(core::dump_json(json["duration_seconds"]), "0.123");
  // The file grew from 100 to 4096 bytes, and bytes_freed is clamped to 0 rather than -3996.
  EXPECT_EQ(json["bytes_freed"], 0);
  EXPECT_TRUE(json["skipped_reason"].is_null());
}

}  // namespace
}  // namespace corvantis::agent
