// Background jobs: start, tail, stop, the end of a job (no descriptor, zombie or reader left), the
// bounded window, and shutdown.
#include <regex>
#include <stop_token>

#include "agent/tools/shell_test_fixture.h"

namespace corvantis::agent::shell_testing {
namespace {

// Helpers for background jobs on top of the run_shell fixture. start launches a job, tail reads it
// through tail_job, and ends polls until the job is no longer alive.
class ShellJobsTest : public ShellToolsTest {
 protected:
  // Returns an empty id when the start fails, after recording the failed expectation.
  std::string start(const std::string& command) {
    Json r = run(command, Json{{"background", true}});
    EXPECT_EQ(r["status"], "started") << r.dump();
    return r.value("job_id", "");
  }
  Json tail(const std::string& id, Json lines = nullptr) {
    Json args{{"job_id", id}};
    // Leaving lines out lets tail_job apply its own default of 80.
    if (!lines.is_null()) args["lines"] = lines;
    return call("tail_job", args);
  }
  bool ends(const std::string& id) {
    // False if the job is still alive when eventually gives up.
    return eventually([&] { return tail(id)["alive"] == false; });
  }
};

TEST_F(ShellJobsTest, AJobRunsOnAfterTheCallAndReportsItsEnd) {
  std::stop_source stop;
  ctx_.stop = stop.get_token();
  const fs::path gate = root_ / "go";
  // The job waits for the file "go" in its working directory, root_, so the test decides when it
  // finishes.
  Json r = run("echo one; while [ ! -e go ]; do sleep 0.02; done; echo two; echo \"$CI\"; exit 3",
               Json{{"background", true}});
  const std::string id = r["job_id"];
  // Job ids are 12 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}")));
  EXPECT_EQ(r, (Json{{"job_id", id},
                     {"status", "started"},
                     {"log_path", r["log_path"]},
                     {"message", "Background job " + id + " started. Use tail_job(job_id) to read output."}}));
  // Job logs land in the same log directory as foreground runs.
  EXPECT_EQ(fs::path(r["log_path"].get<std::string>()).parent_path(), log_dir());
  EXPECT_TRUE(events().empty());  // a job's lines are not streamed into the turn

  // Polls until the first line is counted, since the job writes it on its own schedule.
  ASSERT_TRUE(eventually([&] { return tail(id)["total_lines"] == 1; }));
  Json running = tail(id);
  // While the job runs, exit_code is null.
  EXPECT_EQ(running, (Json{{"job_id", id}, {"alive", true}, {"exit_code", nullptr}, {"tail", "one"},
                           {"total_lines", 1}, {"log_path", r["log_path"]}}));
  EXPECT_EQ(core::read_file(r["log_path"].get<std::string>()), "one\n");  // flushed line by line

  stop.request_stop();  // the turn's stop leaves jobs alone
  std::this_thread::sleep_for(100ms);
  // Still alive after the stop and a 100 ms pause.
  EXPECT_EQ(tail(id)["alive"], true);

  testing::write_text(gate, "");
  ASSERT_TRUE(ends(id));
  Json ended = tail(id, 2);
  EXPECT_EQ(ended["exit_code"], 3);
  EXPECT_EQ(ended["tail"], "two\n1");
  EXPECT_EQ(ended["total_lines"], 3);
  EXPECT_EQ(core::read_file(r["log_path"].get<std::string>()), "one\ntwo\n1\n");
  // Zero and negative line counts both give an empty tail.
  EXPECT_EQ(tail(id, 0)["tail"], "");
  EXPECT_EQ(tail(id, -1)["tail"], "");
}

TEST_F(ShellJobsTest, StopEndsTheWholeGroup) {
  struct Case {
    std::string command;
    int exit_code;
  };
  // A signalled job's exit code is the negated signal number: -15 for SIGTERM and -9 for SIGKILL.
  const Case cases[] = {
      {"echo $$; sleep 100", -15},
      {"echo $$; sleep 100 & sleep 100", -15},
      // A shell that ignores SIGTERM gets SIGKILL after the grace.
      {"trap '' TERM; echo $$; sleep 100", -9},
  };
  for (const Case& c : cases) {
    const std::string id = start(c.command);
    ASSERT_TRUE(eventually([&] { return tail(id)["total_lines"] == 1; })) << c.command;
    // The shell prints its own pid first, which is also its process group id.
    const pid_t group = std::stoi(tail(id)["tail"].get<std::string>());
    // stop_job answers at once with a null exit code. The end shows up later through tail_job.
    EXPECT_EQ(call("stop_job", Json{{"job_id", id}}), (Json{{"job_id", id}, {"exit_code", nullptr}, {"message", "stopped"}}));
    ASSERT_TRUE(ends(id)) << c.command;
    EXPECT_EQ(tail(id)["exit_code"], c.exit_code) << c.command;
    // The whole group goes, including the backgrounded sleep of the second case.
    EXPECT_TRUE(eventually([&] { return !group_alive(group); })) << c.command;
    // Stopping an ended job reports its exit code.
    EXPECT_EQ(call("stop_job", Json{{"job_id", id}})["exit_code"], c.exit_code);
  }
}

TEST_F(ShellJobsTest, UnknownJobsAndBadArguments) {
  EXPECT_EQ(call("tail_job", Json{{"job_id", "nope"}}), (Json{{"error", "unknown job: nope"}}));
  EXPECT_EQ(call("stop_job", Json{{"job_id", "nope"}}), (Json{{"error", "unknown job: nope"}}));
  EXPECT_EQ(call("tail_job", Json{{"job_id", 5}}), (Json{{"error", "job_id must be a string"}}));
  // A numeric string is not accepted as an integer.
  EXPECT_EQ(call("tail_job", Json{{"job_id", "x"}, {"lines", "5"}}), (Json{{"error", "lines must be an integer"}}));
}

TEST_F(ShellJobsTest, AChattyJobKeepsABoundedWindowAndCountsEveryLine) {
  const std::string id = start("seq 25000");
  ASSERT_TRUE(ends(id));
  // Asking for a million lines still returns only the last kShellWindowLines. total_lines and the
  // log file hold all 25000.
  Json r = tail(id, 1000000);
  EXPECT_EQ(r["total_lines"], 25000);
  EXPECT_EQ(r["tail"], numbers(25000 - kShellWindowLines + 1, 25000));
  EXPECT_EQ(file_lines(r["log_path"].get<std::string>()).size(), 25000u);
}

TEST_F(ShellJobsTest, EndedJobsLeaveNoDescriptorZombieOrReader) {
  const std::string warm = start("true");  // first use sets up what lives as long as the process
  ASSERT_TRUE(ends(warm));
  // Waits until no job is running before counting, so a reader still finishing does not inflate
  // the baseline.
  ASSERT_TRUE(eventually([] { return shell_jobs().running() == 0; }));
  const std::size_t descriptors = open_descriptor_count();
  std::vector<std::string> ids;
  // 200 short jobs, each printing its own index.
  for (int i = 0; i < 200; ++i) ids.push_back(start("echo " + std::to_string(i)));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(ends(ids[i]));
    EXPECT_EQ(tail(ids[i]), (Json{{"job_id", ids[i]}, {"alive", false}, {"exit_code", 0}, {"tail", std::to_string(i)},
                                  {"total_lines", 1}, {"log_path", tail(ids[i])["log_path"]}}));
  }
  EXPECT_TRUE(eventually([] { return shell_jobs().running() == 0; }));
  // The count returning to the baseline shows every job's descriptors were closed. No zombies
  // shows each job was reaped.
  EXPECT_EQ(open_descriptor_count(), descriptors);
  EXPECT_TRUE(zombie_children().empty());
}

TEST_F(ShellJobsTest, TerminateAllKillsRunningJobs) {
  const std::string a = start("echo $$; sleep 100");
  // b closes its output at once, so its end cannot be detected from its output closing.
  const std::string b = start("echo $$; exec >/dev/null; sleep 100");
  ASSERT_TRUE(eventually([&] { return tail(a)["total_lines"] == 1 && tail(b)["total_lines"] == 1; }));
  const pid_t group_a = std::stoi(tail(a)["tail"].get<std::string>());
  const pid_t group_b = std::stoi(tail(b)["tail"].get<std::string>());
  // terminate_all does not return early: right after it, nothing is running. b's -9 shows it ended
  // by SIGKILL.
  shell_jobs().terminate_all();
  EXPECT_EQ(shell_jobs().running(), 0u);
  EXPECT_EQ(tail(a)["alive"], false);
  EXPECT_EQ(tail(b)["exit_code"], -9);
  EXPECT_TRUE(eventually([&] { return !group_alive(group_a) && !group_alive(group_b); }));
}

}  // namespace
}  // namespace corvantis::agent::shell_testing
