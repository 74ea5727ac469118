// The agent's tools through the real backend: turns against the fake model provider in a project that a
// stand-in framework tool resolves, with real files, a real shell, real pseudo-terminals and the
// approval pause answered over HTTP.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "corvantis/core/text.h"
#include "fakes/agent_client.h"
#include "fakes/backend_process.h"
#include "fakes/fake_model_provider.h"
#include "fakes/framework_recording_tool.h"

namespace corvantis::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// Every scenario runs against both wire formats of the fake provider.
class AgentToolsTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The test parameter picks the wire format. Any value other than "anthropic" takes the
  // OpenAI-style branch in start().
  bool anthropic() const { return GetParam() == "anthropic"; }

  // Each test calls this before any turn. Entries in extra are applied last, so they override the
  // base environment, as the tests that set CORVANTIS_AUTO_APPROVE_SHELL rely on.
  void start(EnvMap extra = {}) {
    // Every call to the recording tool gets the same reply: project "demo" at the temporary
    // project path. This is how project_id "demo" in turn_body() reaches real files.
    bmad_.reply_default({.out = Json{{"project", Json{{"slug", "demo"}, {"local_path", project_.path().string()}}}}.dump()});
    EnvMap env{{"HOME", home_.path().string()}, {"CORVANTIS_BMAD_BIN", bmad_.path()}};
    // Only one provider's key and base URL are set per run, so the backend has exactly one
    // configured provider to use.
    if (anthropic()) {
      env["ANTHROPIC_API_KEY"] = "test-key";
      env["ANTHROPIC_BASE_URL"] = provider_.anthropic_base_url();
    } else {
      env["OPENAI_API_KEY"] = "test-key";
      env["OPENAI_BASE_URL"] = provider_.openai_base_url();
    }
    for (auto& [name, value] : extra) env[name] = value;
    backend_ = std::make_unique<BackendProcess>(std::move(env));
    ASSERT_TRUE(backend_->start()) << backend_->stderr_text();
  }

  // Every turn names project "demo", which the recording tool resolves to project_.
  Json turn_body(const std::string& thread, const std::string& text) const {
    return Json{{"thread_id", thread}, {"text", text}, {"project_id", "demo"}};
  }

  // The tool results the model was sent in its latest request, by call id.
  std::map<std::string, Json> last_results() const {
    // Results are read from what the model was sent rather than from SSE events. The map is empty
    // when no request was made.
    auto requests = provider_.requests();
    if (requests.empty()) return {};
    // Only the latest request is inspected. ATurnWritesAndReadsBackAFile still finds results from
    // both earlier tool rounds here, because the latest request carries the conversation so far.
    return tool_results_in(requests.back());
  }

  TempDir home_;
  TempDir project_;
  RecordingTool bmad_;
  FakeModelProvider provider_;
  std::unique_ptr<BackendProcess> backend_;
};

// A tool call carries its arguments as a serialized JSON string, hence the dump().
FakeToolCall shell_call(const std::string& id, const Json& args) { return FakeToolCall{id, "run_shell", args.dump()}; }

// Signal 0 only checks that the process exists. Only ESRCH counts as gone; any other failure, such
// as EPERM for another user's process, counts as still present.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_P(AgentToolsTest, TheModelIsOfferedTheToolSetInItsFixedOrder) {
  start();
  provider_.enqueue(FakeReply::text("Hello."));
  chat(*backend_, turn_body("order", "hi"));
  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> tools;
  // Anthropic lists each tool with a top-level name, while the OpenAI format nests the name under
  // "function".
  for (const Json& tool : requests[0].body["tools"]) tools.push_back(anthropic() ? tool["name"] : tool["function"]["name"]);
  // The list is compared in full and in order, so adding, removing or moving any tool breaks this
  // expectation.
  EXPECT_EQ(tools, (std::vector<std::string>{"list_projects", "get_project", "create_project", "takeover_project",
                                             "provision_project", "doctor", "read_file", "write_file", "run_shell",
                                             "tail_job", "stop_job", "read_log", "interrupt_shell", "tracker_velocity",
                                             "tracker_set_state", "request_approval", "ask_user", "remember", "recall",
                                             "remember_project", "recall_project"}));
}

TEST_P(AgentToolsTest, ATurnWritesAndReadsBackAFile) {
  start();
  // "héllo\n" is 7 bytes in UTF-8 because é takes two bytes. The expected bytes and size below are
  // byte counts, not character counts. The src directory does not exist before this write.
  provider_.enqueue(FakeReply::tools({FakeToolCall{"w", "write_file", Json{{"path", "src/app.txt"}, {"content", "héllo\n"}}.dump()}}));
  provider_.enqueue(FakeReply::tools({FakeToolCall{"r", "read_file", Json{{"path", "src/app.txt"}}.dump()}}));
  provider_.enqueue(FakeReply::text("Done."));
  chat(*backend_, turn_body("files", "write it"));
  auto results = last_results();
  // before is "" because the file did not exist until this write.
  EXPECT_EQ(results["w"], (Json{{"path", "src/app.txt"}, {"bytes", 7}, {"before", ""}, {"after", "héllo\n"}}));
  EXPECT_EQ(results["r"], (Json{{"path", "src/app.txt"}, {"content", "héllo\n"}, {"size", 7}, {"truncated", false}}));
  EXPECT_EQ(core::read_file(project_ / "src/app.txt"), "héllo\n");
}

// Each way of answering the approval card, without a terminal bound to the thread.
TEST_P(AgentToolsTest, RunShellPausesForApprovalAndAppliesTheAnswer) {
  start();
  // One case per accepted form of the resume answer. Each case runs in its own thread, so the
  // pauses never overlap.
  struct Case {
    std::string name;
    Json resume_value;
    std::string runs;  // the file the command that ran created; "" when nothing may run
    std::string denial;
  };
  // "edit" has surrounding spaces that must be trimmed, "blank-edit" falls back to the proposed
  // command, and the ignore reason is trimmed to "not now". A bare true or false acts like accept
  // or ignore.
  const std::vector<Case> cases = {
      {"accept", Json{{"type", "accept"}}, "proposed", ""},
      {"true", true, "proposed", ""},
      {"edit", Json{{"type", "edit"}, {"command_to_exe", "  echo edited > edited-edit.txt  "}}, "edited", ""},
      {"blank-edit", Json{{"type", "edit"}, {"command_to_exe", "   "}}, "proposed", ""},
      {"ignore", Json{{"type", "ignore"}}, "", "User denied."},
      {"ignore-reason", Json{{"type", "ignore"}, {"reason", " not now "}}, "", "not now"},
      {"false", false, "", "User denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its own file name, so a file left by an earlier case cannot satisfy a later
    // one.
    const std::string proposed = "echo proposed > proposed-" + c.name + ".txt";
    provider_.enqueue(FakeReply::tools({shell_call("call-" + c.name, Json{{"command", proposed}})}));
    auto paused = chat(*backend_, turn_body("shell-" + c.name, "run it"));
    // A paused turn still ends its stream with done. The approval card arrives as the interrupt
    // event before it.
    ASSERT_EQ(paused.back().name, "done");
    const Event* card = first(paused, "interrupt");
    ASSERT_NE(card, nullptr);
    // The card repeats the proposed command under args.command_to_exe. allow_respond is false, so
    // only accept, edit and ignore are offered.
    EXPECT_EQ(card->data, (Json{{"tool_call_id", "call-" + c.name},
                                {"action_request", Json{{"action", "run_shell"}, {"args", Json{{"command_to_exe", proposed}}}}},
                                {"config", Json{{"allow_accept", true}, {"allow_edit", true}, {"allow_ignore", true},
                                                {"allow_respond", false}}},
                                {"command", proposed}}));
    EXPECT_FALSE(fs::exists(project_ / ("proposed-" + c.name + ".txt"))) << "nothing runs before the answer";

    provider_.enqueue(FakeReply::text("Done."));
    // A text reply is queued before each resume, so the model call that follows the tool result
    // ends the turn with "Done.".
    auto resumed = resume(*backend_, Json{{"thread_id", "shell-" + c.name}, {"resume_value", c.resume_value}});
    EXPECT_EQ(resumed.back().name, "done");
    const Json result = last_results()["call-" + c.name];
    // At most one of the two files may exist. "proposed" is created by accept, true and a blank
    // edit, "edited" only by a real edit, and neither by a denial.
    EXPECT_EQ(fs::exists(project_ / ("proposed-" + c.name + ".txt")), c.runs == "proposed") << result.dump();
    EXPECT_EQ(fs::exists(project_ / ("edited-" + c.name + ".txt")), c.runs == "edited") << result.dump();
    if (c.denial.empty()) {
      EXPECT_EQ(result["exit_code"], 0) << result.dump();
      // No terminal is bound to these threads, so the command runs without a pty and the result
      // has no pty_session_id.
      EXPECT_FALSE(result.contains("pty_session_id"));
    } else {
      // A denial returns only blocked, the reason and the originally proposed command, and nothing
      // runs.
      EXPECT_EQ(result, (Json{{"blocked", true}, {"reason", c.denial}, {"command", proposed}}));
    }
  }
}

TEST_P(AgentToolsTest, RunShellUsesTheThreadsTerminalAndAnEditedCommandMeetsTheHookToo) {
  start();
  // The hook reads the command from stdin and exits 2 with a reason when the command contains "rm
  // -rf". Any other input exits 0 and lets the command run.
  write_text(project_ / ".corvantis/hooks/no-rm.sh",
             "input=$(cat); case \"$input\" in *rm\\ -rf*) echo 'rm -rf is not allowed' >&2; exit 2;; esac; exit 0\n");
  write_text(project_ / ".corvantis/hooks.json",
             R"({"hooks": [{"name": "no-rm", "events": ["pre_shell"], "script": ".corvantis/hooks/no-rm.sh"}]})");
  // Opening a pty session under thread "term" binds that terminal to the thread. run_shell calls
  // in that thread then run there and report its session id.
  ClientResponse opened = post(*backend_, "/api/agent/threads/term/pty-session", Json{{"cwd", project_.path().string()}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string session = Json::parse(opened.body)["session_id"];

  provider_.enqueue(FakeReply::tools({shell_call("t1", Json{{"command", "echo proposed"}})}));
  chat(*backend_, turn_body("term", "run"));
  provider_.enqueue(FakeReply::text("Done."));
  // The edited command runs instead of "echo proposed". Its tail shows the echo followed by pwd's
  // output.
  resume(*backend_, Json{{"thread_id", "term"}, {"resume_value", Json{{"type", "edit"}, {"command_to_exe", "echo from-terminal; pwd"}}}});
  Json result = last_results()["t1"];
  EXPECT_EQ(result["pty_session_id"], session) << result.dump();
  EXPECT_EQ(result["thread_id"], "term");
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["command"], "echo from-terminal; pwd");
  // canonical() resolves links in the temporary path, because pwd in the terminal prints the
  // resolved directory.
  EXPECT_NE(result["tail"].get<std::string>().find("from-terminal\n" + fs::canonical(project_.path()).string()),
            std::string::npos)
      << result.dump();

  // The user's edit is checked by the same guardrail as the model's proposal.
  write_text(project_ / "keep.txt", "keep");
  provider_.enqueue(FakeReply::tools({shell_call("t2", Json{{"command", "echo harmless"}})}));
  chat(*backend_, turn_body("term", "again"));
  provider_.enqueue(FakeReply::text("Done."));
  // The hook sees the user's edit, not the model's harmless proposal, so the edit is blocked as
  // well.
  resume(*backend_, Json{{"thread_id", "term"}, {"resume_value", Json{{"type", "edit"}, {"command_to_exe", "rm -rf keep.txt"}}}});
  result = last_results()["t2"];
  EXPECT_EQ(result["blocked"], true) << result.dump();
  EXPECT_EQ(result["reason"], "rm -rf is not allowed");
  EXPECT_TRUE(fs::exists(project_ / "keep.txt"));
}

TEST_P(AgentToolsTest, LongOutputIsCutToItsTailAndACommandThatHidesItsOutputStillTimesOut) {
  // Auto-approve skips the approval pause, so both commands run without a resume. "1" here, and
  // "yes" and "on" in later tests, are each accepted.
  start({{"CORVANTIS_AUTO_APPROVE_SHELL", "1"}});
  provider_.enqueue(FakeReply::tools({shell_call("lines", Json{{"command", "seq 1000"}}),
                                      shell_call("quiet", Json{{"command", "exec >/dev/null 2>&1; echo $$ > quiet.pid; sleep 60"},
                                                               {"timeout_s", 1}})}));
  provider_.enqueue(FakeReply::text("Done."));
  const auto began = std::chrono::steady_clock::now();
  auto events = chat(*backend_, turn_body("long", "run"));
  // The quiet command sleeps 60 s, so a turn under 30 s shows the timeout cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << "the hidden command held the turn";
  EXPECT_EQ(first(events, "interrupt"), nullptr) << "auto-approve is on";
  auto results = last_results();

  const Json& lines = results["lines"];
  EXPECT_EQ(lines["total_lines"], 1000) << lines.dump();
  EXPECT_EQ(lines["truncated"], true);
  auto tail = core::split(lines["tail"].get<std::string>(), '\n');
  // Only the last 200 of 1000 lines are kept in the result: 801 through 1000.
  ASSERT_EQ(tail.size(), 200u);
  EXPECT_EQ(tail.front(), "801");
  EXPECT_EQ(tail.back(), "1000");
  // The log file keeps every line. Splitting yields 1001 parts because the output ends with a
  // newline.
  EXPECT_EQ(core::split(core::read_file(lines["log_path"].get<std::string>()), '\n').size(), 1001u);
  std::size_t logged = 0;
  // Each output line was also streamed as its own tool_log event while the command ran.
  for (const Event& e : events) logged += e.name == "tool_log" && e.data["tool_id"] == "lines";
  EXPECT_EQ(logged, 1000u);

  const Json& quiet = results["quiet"];
  EXPECT_EQ(quiet["timed_out"], true) << quiet.dump();
  EXPECT_EQ(quiet["exit_code"], -1);
  // The pid file holds the shell's own $$, written before the sleep, so it names the process the
  // timeout had to end.
  const pid_t pid = std::stoi(core::read_file(project_ / "quiet.pid"));
  // Polls for up to about 5 s (100 × 50 ms) before the final check.
  for (int i = 0; i < 100 && !process_gone(pid); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(process_gone(pid)) << "the timed-out command is still running";
}

TEST_P(AgentToolsTest, ABackgroundJobIsFollowedAndStopped) {
  start({{"CORVANTIS_AUTO_APPROVE_SHELL", "yes"}});
  // The loop never ends on its own. It prints a tick every 50 ms, so tail_job always has fresh
  // output, and it records its pid for the kill check.
  provider_.enqueue(FakeReply::tools({shell_call(
      "bg", Json{{"command", "echo $$ > job.pid; i=0; while :; do i=$((i+1)); echo tick $i; sleep 0.05; done"},
                 {"background", true}})}));
  provider_.enqueue(FakeReply::text("Started."));
  chat(*backend_, turn_body("jobs", "start"));
  const Json started = last_results()["bg"];
  ASSERT_EQ(started["status"], "started") << started.dump();
  const std::string job = started["job_id"];
  // Job ids are 12 characters long. The "000000000000" id below has the same length but names no
  // job.
  EXPECT_EQ(job.size(), 12u);
  EXPECT_EQ(started["message"], "Background job " + job + " started. Use tail_job(job_id) to read output.");

  // Half a second lets the loop print about ten ticks, more than the 3 lines requested next.
  std::this_thread::sleep_for(500ms);
  provider_.enqueue(FakeReply::tools({FakeToolCall{"tail", "tail_job", Json{{"job_id", job}, {"lines", 3}}.dump()},
                                      FakeToolCall{"nojob", "tail_job", Json{{"job_id", "000000000000"}}.dump()}}));
  provider_.enqueue(FakeReply::text("Following."));
  chat(*backend_, turn_body("jobs", "follow"));
  auto results = last_results();
  EXPECT_EQ(results["tail"]["alive"], true) << results["tail"].dump();
  // exit_code is null while the job is still alive.
  EXPECT_EQ(results["tail"]["exit_code"], nullptr);
  EXPECT_GE(results["tail"]["total_lines"].get<int>(), 3);
  EXPECT_EQ(core::split(results["tail"]["tail"].get<std::string>(), '\n').size(), 3u);
  // An unknown job id comes back as an error object in the result rather than failing the turn.
  EXPECT_EQ(results["nojob"], (Json{{"error", "unknown job: 000000000000"}}));

  provider_.enqueue(FakeReply::tools({FakeToolCall{"stop", "stop_job", Json{{"job_id", job}}.dump()}}));
  provider_.enqueue(FakeReply::text("Stopped."));
  chat(*backend_, turn_body("jobs", "stop"));
  EXPECT_EQ(last_results()["stop"]["message"], "stopped");
  const pid_t pid = std::stoi(core::read_file(project_ / "job.pid"));
  for (int i = 0; i < 100 && !process_gone(pid); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(process_gone(pid));

  provider_.enqueue(FakeReply::tools({FakeToolCall{"after", "tail_job", Json{{"job_id", job}}.dump()},
                                      FakeToolCall{"log", "read_log", Json{{"path", started["log_path"]}, {"grep", "tick 1"}, {"tail", 2}}.dump()}}));
  provider_.enqueue(FakeReply::text("Ended."));
  chat(*backend_, turn_body("jobs", "check"));
  results = last_results();
  EXPECT_EQ(results["after"]["alive"], false) << results["after"].dump();
  EXPECT_EQ(results["after"]["exit_code"], -15);
  EXPECT_EQ(results["log"]["tail"].get<std::string>().find("tick 1"), 0u) << results["log"].dump();
}

TEST_P(AgentToolsTest, StoppingTheTurnKillsTheRunningCommand) {
  start({{"CORVANTIS_AUTO_APPROVE_SHELL", "on"}});
  provider_.enqueue(FakeReply::tools({shell_call("slow", Json{{"command", "echo $$ > slow.pid; sleep 60; touch finished"}})}));
  // chat() blocks until the stream ends, so the turn runs on another thread while this one sends
  // the stop.
  auto pending = std::async(std::launch::async, [&] { return chat(*backend_, turn_body("halt", "run")); });
  // Waits up to 10 s (400 × 25 ms) for the command to write its pid.
  for (int i = 0; i < 400 && !fs::exists(project_ / "slow.pid"); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(project_ / "slow.pid"));
  std::this_thread::sleep_for(100ms);  // the pid is written before the sleep starts
  const pid_t pid = std::stoi(core::read_file(project_ / "slow.pid"));

  ClientResponse stop = post(*backend_, "/api/agent/threads/halt/stop", Json::object());
  EXPECT_EQ(Json::parse(stop.body)["stopped"], true);
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << "the stopped turn did not end";
  auto events = pending.get();
  // A stopped turn ends with a done event that carries stopped: true, not with an error.
  EXPECT_EQ(events.back().data, (Json{{"thread_id", "halt"}, {"stopped", true}}));
  for (int i = 0; i < 100 && !process_gone(pid); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(process_gone(pid));
  // "finished" would appear only if the command had outlived its 60 s sleep.
  EXPECT_FALSE(fs::exists(project_ / "finished"));
}

TEST_P(AgentToolsTest, ApprovalRequestsAndQuestionsPauseAndTakeTheAnswer) {
  start();
  provider_.enqueue(FakeReply::tools({FakeToolCall{
      "gate", "request_approval", Json{{"summary", "Architecture ready"}, {"phase", "architecture"}}.dump()}}));
  auto paused = chat(*backend_, turn_body("review", "done?"));
  const Event* card = first(paused, "interrupt");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->data["kind"], "approval");
  EXPECT_EQ(card->data["summary"], "Architecture ready");
  // No artifact paths were given in the call, so the card carries an empty array.
  EXPECT_EQ(card->data["artifact_paths"], Json::array());
  EXPECT_EQ(card->data["phase"], "architecture");
  provider_.enqueue(FakeReply::text("Revising."));
  // A plain string answer, rather than an approval, comes back as approved false with the string
  // as feedback.
  resume(*backend_, Json{{"thread_id", "review"}, {"resume_value", "needs a cache layer"}});
  EXPECT_EQ(last_results()["gate"], (Json{{"approved", false}, {"feedback", "needs a cache layer"}}));
}

TEST_P(AgentToolsTest, AFactToRememberIsSavedAndRecalledInAnotherThread) {
  start();
  provider_.enqueue(FakeReply::tools({FakeToolCall{"save", "remember", Json{{"content", "Prefers tabs over spaces"}}.dump()}}));
  provider_.enqueue(FakeReply::text("Saved: prefers tabs."));
  chat(*backend_, turn_body("first", "Remember: I prefer tabs over spaces."));
  auto requests = provider_.requests();
  ASSERT_GE(requests.size(), 1u);
  // For this message the first request forces the remember tool. Each wire format spells a forced
  // tool choice differently.
  const Json forced = anthropic() ? Json{{"type", "tool"}, {"name", "remember"}}
                                  : Json{{"type", "function"}, {"function", Json{{"name", "remember"}}}};
  EXPECT_EQ(requests.front().body["tool_choice"], forced);

  provider_.enqueue(FakeReply::tools({FakeToolCall{"find", "recall", Json{{"query", "tabs"}}.dump()}}));
  provider_.enqueue(FakeReply::text("You prefer tabs."));
  // Thread "second" shares no history with "first", so the fact can only come from the stored
  // memory that recall searches.
  chat(*backend_, turn_body("second", "How do I indent?"));
  EXPECT_NE(last_results()["find"].dump().find("Prefers tabs over spaces"), std::string::npos)
      << last_results()["find"].dump();
}

// The parameter becomes the test name suffix, for example
// Providers/AgentToolsTest.ATurnWritesAndReadsBackAFile/openai.
INSTANTIATE_TEST_SUITE_P(Providers, AgentToolsTest, ::testing::Values("anthropic", "openai"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace corvantis::testing
