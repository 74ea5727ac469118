// run_shell as a child process (no terminal bound), its log files, the hook and approval gates, and
// read_log, against real /bin/sh commands in a temporary project.
#include <sys/stat.h>

#include <regex>
#include <stop_token>

#include "agent/tools/shell_test_fixture.h"

namespace corvantis::agent::shell_testing {
namespace {

using testing::write_text;

TEST_F(ShellToolsTest, DefinitionsAreWhatTheModelSees) {
  // Building with the fixture's options gives five tools in a fixed order, which the checks below
  // reach by index.
  build(options());
  std::vector<std::string> names;
  for (const auto& tool : tools_) names.push_back(tool->definition().name);
  EXPECT_EQ(names, (std::vector<std::string>{"run_shell", "tail_job", "stop_job", "read_log", "interrupt_shell"}));
  const Json run_schema = tools_[0]->definition().input_schema;
  // Defaults the model sees: a 120 s timeout, 200 tail lines, and foreground.
  EXPECT_EQ(run_schema["properties"]["timeout_s"], (Json{{"type", "number"}, {"default", 120.0}}));
  EXPECT_EQ(run_schema["properties"]["tail_lines"], (Json{{"type", "integer"}, {"default", 200}}));
  EXPECT_EQ(run_schema["properties"]["background"], (Json{{"type", "boolean"}, {"default", false}}));
  EXPECT_EQ(run_schema["required"], Json::array({"command"}));
  // tail_job reads 80 lines by default and read_log 200. interrupt_shell takes no arguments.
  EXPECT_EQ(tools_[1]->definition().input_schema["properties"]["lines"], (Json{{"type", "integer"}, {"default", 80}}));
  EXPECT_EQ(tools_[2]->definition().description, "Terminate a background shell job.");
  EXPECT_EQ(tools_[3]->definition().input_schema["required"], Json::array({"path"}));
  EXPECT_EQ(tools_[3]->definition().input_schema["properties"]["tail"], (Json{{"type", "integer"}, {"default", 200}}));
  EXPECT_EQ(tools_[4]->definition().input_schema["properties"], Json::object());
}

TEST_F(ShellToolsTest, ThousandLinesGiveATailAndALogOfAll) {
  Json r = run("seq 1000");
  EXPECT_EQ(r["command"], "seq 1000");
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["total_lines"], 1000);
  // truncated is true because 1000 lines exceed the default tail of 200, which is also why the
  // tail starts at 801.
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["timed_out"], false);
  EXPECT_EQ(r["tail"], numbers(801, 1000));
  EXPECT_TRUE(r["duration_s"].is_number_float());
  std::vector<std::string> keys;
  for (const auto& item : r.items()) keys.push_back(item.key());
  // The keys come out in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "exit_code", "duration_s", "tail", "log_path", "total_lines",
                                            "truncated", "timed_out"}));

  const fs::path log = r["log_path"].get<std::string>();
  EXPECT_EQ(log.parent_path(), log_dir());
  // Each run gets its own log, named by 32 hex digits.
  EXPECT_TRUE(std::regex_match(log.filename().string(), std::regex("[0-9a-f]{32}\\.log")));
  // The log holds every line, unlike the tail.
  EXPECT_EQ(core::read_file(log), numbers(1, 1000) + "\n");
  // The log is owner-only, and so are the log directory and its parent.
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(log_dir()), 0700u);
  EXPECT_EQ(mode_of(log_dir().parent_path()), 0700u);

  // Each output line is also streamed as one tool_log event carrying the tool call id from ctx_.
  std::vector<Json> all = events();
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all[0], (Json{{"kind", "tool_log"}, {"tool", "run_shell"}, {"tool_id", "call-1"}, {"text", "1"}}));
  EXPECT_EQ(all[999]["text"], "1000");
}

TEST_F(ShellToolsTest, OutputExitCodesAndTails) {
  struct Case {
    std::string command;
    Json extra;
    std::string tail;
    int exit_code;
    int total;
    bool truncated;
  };
  // Both streams go into the one output. CI and NO_COLOR are each set to 1, giving "11". An
  // undecodable byte comes back as the replacement character. A zero or negative tail_lines gives
  // an empty tail and reports truncated only when there were lines to drop. A shell killed by
  // SIGTERM reports -15.
  const Case cases[] = {
      {"echo oops >&2", Json::object(), "oops", 0, 1, false},
      {"echo out; echo err >&2; exit 3", Json::object(), "out\nerr", 3, 2, false},
      {"echo \"$CI$NO_COLOR\"", Json::object(), "11", 0, 1, false},
      {"printf 'a\\n\\n  \\nb'", Json::object(), "a\n\n  \nb", 0, 4, false},  // blank lines kept, last line unended
      {"printf 'bad \\377 byte\\n'", Json::object(), "bad \xEF\xBF\xBD byte", 0, 1, false},
      {"seq 5", Json{{"tail_lines", 2}}, "4\n5", 0, 5, true},
      {"seq 5", Json{{"tail_lines", 0}}, "", 0, 5, true},
      {"seq 5", Json{{"tail_lines", -3}}, "", 0, 5, true},
      {"true", Json{{"tail_lines", -3}}, "", 0, 0, false},
      {"kill -TERM $$", Json::object(), "", -15, 0, false},
      {"read line; echo \"[$line]\"", Json::object(), "[]", 0, 1, false},  // standard input is empty
  };
  for (const Case& c : cases) {
    Json r = run(c.command, c.extra);
    EXPECT_EQ(r["tail"], c.tail) << c.command;
    EXPECT_EQ(r["exit_code"], c.exit_code) << c.command;
    EXPECT_EQ(r["total_lines"], c.total) << c.command;
    EXPECT_EQ(r["truncated"], c.truncated) << c.command;
  }
}

TEST_F(ShellToolsTest, BadArgumentsAreRefusedBeforeAnythingRuns) {
  // Each row is refused with only an error. A missing command gets the same message as a
  // non-string one.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"command", "touch ran"}, {"timeout_s", -1}}, "timeout_s must not be negative"},
      {Json{{"command", "touch ran"}, {"timeout_s", "5"}}, "timeout_s must be a number"},
      {Json{{"command", "touch ran"}, {"tail_lines", 2.5}}, "tail_lines must be an integer"},
      {Json{{"command", "touch ran"}, {"background", "yes"}}, "background must be a boolean"},
      {Json{{"command", 5}}, "command must be a string"},
      {Json::object(), "command must be a string"},
      {Json{{"command", " \t "}}, "command must not be empty"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(call("run_shell", args), (Json{{"error", error}})) << args.dump();
  // Nothing ran and no .corvantis directory was made, so the checks come before any log setup.
  EXPECT_FALSE(fs::exists(root_ / "ran"));
  EXPECT_FALSE(fs::exists(root_ / ".corvantis"));
}

TEST_F(ShellToolsTest, TimeOutKillsTheGroupAndKeepsTheOutputSoFar) {
  // The shell's own process group id is its pid; each command prints it first.
  const std::string cases[] = {
      "echo $$; sleep 100",
      "echo $$; exec >/dev/null 2>&1; sleep 100",  // output closed, still running
      "echo $$; sleep 100 & exit 0",               // the shell is gone, its child holds the output
      "echo $$; trap '' TERM; exec >&-; sleep 100",
  };
  // The last case ignores SIGTERM and has closed its output, so only escalation to SIGKILL can end
  // it.
  for (const std::string& command : cases) {
    const auto started = std::chrono::steady_clock::now();
    Json r = run(command, Json{{"timeout_s", 0.5}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << command;  // far below the 100 s sleep
    EXPECT_EQ(r["timed_out"], true) << command;
    // A timed-out run reports -1 whatever signal ended it, and it still returns the one line
    // printed before the time ran out.
    EXPECT_EQ(r["exit_code"], -1) << command;
    ASSERT_EQ(r["total_lines"], 1) << command;
    const pid_t group = std::stoi(r["tail"].get<std::string>());
    EXPECT_TRUE(eventually([&] { return !group_alive(group); })) << command;
  }
}

TEST_F(ShellToolsTest, ZeroTimeoutEndsAtOnce) {
  // A zero timeout has already expired, so the command is stopped and counts as timed out.
  Json r = run("sleep 100", Json{{"timeout_s", 0}});
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_EQ(r["exit_code"], -1);
}

TEST_F(ShellToolsTest, TheTurnsStopKillsTheCommandAtOnce) {
  std::stop_source stop;
  ctx_.stop = stop.get_token();
  build(options());
  Json result;
  // run blocks, so it goes on its own thread while this one triggers the stop.
  std::thread call_thread([&] { result = run("echo $$; sleep 100", Json{{"timeout_s", 600}}); });
  // Waits for the streamed pid line, so the process group is known before stopping.
  ASSERT_TRUE(eventually([&] { return !logged().empty(); }));
  const pid_t group = std::stoi(logged()[0]);
  const auto stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  call_thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 30s);
  // The stop, not the clock, ended the command, so timed_out stays false.
  EXPECT_EQ(result["timed_out"], false);
  EXPECT_TRUE(eventually([&] { return !group_alive(group); }));

  // A stop that came before the command would run: nothing runs.
  Json late = run("touch ran");
  // The token stays stopped, so this run is refused with an error before anything runs.
  EXPECT_TRUE(late.contains("error"));
  EXPECT_FALSE(fs::exists(root_ / "ran"));
}

TEST_F(ShellToolsTest, LongLinesArePiecesAndTheTailIsBounded) {
  // 150,000 bytes on one line: two pieces of 65,536 and the rest.
  Json r = run("head -c 150000 /dev/zero | tr '\\0' x; echo; echo end");
  // The 150000 x's give three pieces: two of 65536 and 150000 - 131072 = 18928. The echo's newline
  // ends the third piece, and "end" is the fourth line.
  EXPECT_EQ(r["total_lines"], 4);
  std::vector<std::string> lines = file_lines(r["log_path"].get<std::string>());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), 65536u);
  EXPECT_EQ(lines[1].size(), 65536u);
  EXPECT_EQ(lines[2].size(), 150000u - 2 * 65536u);
  EXPECT_EQ(lines[3], "end");

  // A cut never splits a character: "a" then two-byte characters puts the limit inside one.
  r = run("printf a; i=0; while [ $i -lt 40000 ]; do printf '\\303\\251'; i=$((i+1)); done; echo", Json{{"tail_lines", 5}});
  ASSERT_EQ(r["total_lines"], 2);
  const std::string tail = r["tail"].get<std::string>();
  EXPECT_EQ(tail.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(tail.find('\n'), 65535u);

  // However many lines are asked for, the tail keeps a bounded window; the count covers them all.
  r = run("seq 20000", Json{{"tail_lines", 1000000}});
  EXPECT_EQ(r["total_lines"], 20000);
  // Not truncated, since 1000000 covers all 20000 lines, even though the window keeps only the
  // last kShellWindowLines.
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["tail"], numbers(20000 - kShellWindowLines + 1, 20000));
}

TEST_F(ShellToolsTest, WithoutAProjectLogsAndRunsInHome) {
  // Options with no project root: commands run in the home directory.
  ShellToolsOptions o;
  build(o);
  Json r = run("pwd");
  EXPECT_EQ(r["tail"], fs::canonical(home_.path()).string());
  const fs::path log = r["log_path"].get<std::string>();
  // Logs then go to .corvantis/logs under home, and read_log accepts them there.
  EXPECT_EQ(log.parent_path(), fs::canonical(home_.path()) / ".corvantis/logs");
  EXPECT_EQ(call("read_log", Json{{"path", log.string()}})["tail"], fs::canonical(home_.path()).string());
}

TEST_F(ShellToolsTest, AMissingProjectRootIsAnError) {
  ShellToolsOptions o;
  o.project_root = (root_ / "gone").string();
  build(o);
  // A project root that does not exist throws out of the call instead of returning an error
  // result.
  EXPECT_THROW(run("true"), std::exception);
}

// A pre_shell hook that blocks every command containing "rm" and records the input it got.
void write_rm_guard(const fs::path& root) {
  // The script reads the hook input from stdin and appends it to "seen" beside itself. On "rm" it
  // writes the reason to stderr and exits 2.
  write_text(root / ".corvantis/hooks/guard.sh",
             "input=$(cat); printf '%s\\n' \"$input\" >> \"$(dirname \"$0\")/seen\"\n"
             "case \"$input\" in *rm*) echo 'no removing' >&2; exit 2;; esac; exit 0\n");
  // Registers the script for the pre_shell event only.
  write_text(root / ".corvantis/hooks.json",
             R"({"hooks": [{"name": "guard", "events": ["pre_shell"], "script": ".corvantis/hooks/guard.sh"}]})");
}

TEST_F(ShellToolsTest, APreShellHookRefusesBeforeTheGate) {
  write_rm_guard(root_.path());
  write_text(root_ / "keep.txt", "x");
  ShellToolsOptions o = options();
  int gate_calls = 0;
  o.approve = [&](ToolContext&, const std::string& proposed) {
    ++gate_calls;
    // Approves the command unchanged and counts each consultation.
    return ShellGateOutcome{proposed, Json()};
  };
  build(o);
  Json r = run("rm keep.txt");
  // The hook's name and its stderr text become the blocked result.
  EXPECT_EQ(r, (Json{{"blocked", true}, {"hook", "guard"}, {"reason", "no removing"}, {"command", "rm keep.txt"}}));
  EXPECT_TRUE(fs::exists(root_ / "keep.txt"));
  // The hook runs first, so a blocked command never reaches the approval gate.
  EXPECT_EQ(gate_calls, 0);
  // The hook got the command as a JSON object on stdin.
  EXPECT_EQ(file_lines(root_ / ".corvantis/hooks/seen"), std::vector<std::string>{R"({"command": "rm keep.txt"})"});
}

TEST_F(ShellToolsTest, TheApprovalGateDeniesOrEditsAndEditsPassTheHooksAgain) {
  write_rm_guard(root_.path());
  write_text(root_ / "keep.txt", "x");
  ShellToolsOptions o = options();
  std::string answer;  // "deny", or the edited command
  std::vector<std::string> proposals;
  o.approve = [&](ToolContext& ctx, const std::string& proposed) {
    EXPECT_EQ(ctx.tool_call_id, "call-1");
    proposals.push_back(proposed);
    // A denial returns no command plus the result to hand back, and run_shell returns that result
    // as is.
    if (answer == "deny")
      return ShellGateOutcome{std::nullopt, Json{{"blocked", true}, {"reason", "User denied."}, {"command", proposed}}};
    return ShellGateOutcome{answer, Json()};
  };
  build(o);

  answer = "deny";
  EXPECT_EQ(run("touch ran"), (Json{{"blocked", true}, {"reason", "User denied."}, {"command", "touch ran"}}));
  EXPECT_FALSE(fs::exists(root_ / "ran"));

  // The gate's edit replaces the proposal and goes through the hooks again. An edit to "rm" is
  // blocked even though "echo safe" was proposed.
  answer = "rm keep.txt";
  EXPECT_EQ(run("echo safe"),
            (Json{{"blocked", true}, {"hook", "guard"}, {"reason", "no removing"}, {"command", "rm keep.txt"}}));
  EXPECT_TRUE(fs::exists(root_ / "keep.txt"));

  answer = "echo edited";
  Json r = run("echo proposed");
  // The result reports the edited command, which is the one that ran.
  EXPECT_EQ(r["command"], "echo edited");
  EXPECT_EQ(r["tail"], "edited");
  // The gate sees each command as proposed, before any edit.
  EXPECT_EQ(proposals, (std::vector<std::string>{"touch ran", "echo safe", "echo proposed"}));
  // Only the command that ran left a log.
  EXPECT_EQ(std::distance(fs::directory_iterator(log_dir()), fs::directory_iterator()), 1);
}

TEST_F(ShellToolsTest, ALogDirectoryLinkedOutOfTheProjectIsRefused) {
  struct Case {
    std::string link;     // made a link to the outside directory
    std::string leads_to;  // where the log directory then resolves, below the outside directory
  };
  // Linking .corvantis makes the log directory resolve to outside/logs. Linking .corvantis/logs
  // makes it resolve to the outside directory itself.
  const Case cases[] = {{".corvantis", "logs"}, {".corvantis/logs", ""}};
  for (const Case& c : cases) {
    // Each case starts without .corvantis so the link can be created.
    fs::remove_all(root_ / ".corvantis");
    fs::create_directories((root_ / c.link).parent_path());
    fs::create_symlink(outside_.path(), root_ / c.link);
    tools_.clear();
    Json r = run("touch ran");
    fs::path expected = fs::canonical(outside_.path());
    if (!c.leads_to.empty()) expected /= c.leads_to;
    // The error names the resolved directory, and the command did not run.
    EXPECT_EQ(r, (Json{{"error", "log directory is not inside the project: " + expected.string()}})) << c.link;
    EXPECT_FALSE(fs::exists(root_ / "ran")) << c.link;
    // Nothing was created outside, not even the logs directory.
    EXPECT_TRUE(fs::is_empty(outside_.path())) << c.link;
    // The background path makes the same check.
    r = call("run_shell", Json{{"command", "touch ran"}, {"background", true}});
    EXPECT_TRUE(r.contains("error")) << c.link;
  }
  // read_log trusts no such directory either.
  write_text(outside_ / "x.log", "secret");
  // The path is reported as given, not as resolved.
  EXPECT_EQ(call("read_log", Json{{"path", (root_ / ".corvantis/logs/x.log").string()}}),
            (Json{{"error", "path outside log directory: " + (root_ / ".corvantis/logs/x.log").string()}}));
}

TEST_F(ShellToolsTest, ReadLogStaysInTheLogDirectory) {
  const fs::path log = run("seq 10")["log_path"].get<std::string>();
  write_text(outside_ / "secret.log", "secret");
  write_text(root_ / "notes.log", "project file");
  // A link inside the log directory that points outside is followed when checking, so it counts as
  // outside.
  fs::create_symlink(outside_ / "secret.log", log_dir() / "link.log");
  ::mkfifo((log_dir() / "fifo.log").c_str(), 0600);
  // Climbs out of the log directory with "..", ending at the outside file.
  const std::string climb = (log_dir() / "../../../" / outside_.path().filename() / "secret.log").string();
  // Paths resolving outside the log directory, the empty path included, get one error. Paths
  // inside it that are not existing regular files (missing, the directory itself, a FIFO) get "not
  // found". Each message ends with the path as given.
  const std::pair<std::string, std::string> cases[] = {
      {(outside_ / "secret.log").string(), "path outside log directory: "},
      {climb, "path outside log directory: "},
      {(log_dir() / "../../notes.log").string(), "path outside log directory: "},
      {(log_dir() / "link.log").string(), "path outside log directory: "},
      {"/etc/passwd", "path outside log directory: "},
      {"", "path outside log directory: "},
      {(log_dir() / "missing.log").string(), "not found: "},
      {log_dir().string(), "not found: "},
      {(log_dir() / "fifo.log").string(), "not found: "},
  };
  for (const auto& [path, error] : cases)
    EXPECT_EQ(call("read_log", Json{{"path", path}}), (Json{{"error", error + path}})) << path;
}

TEST_F(ShellToolsTest, ReadLogFiltersAndCuts) {
  const std::string log = run("seq 100")["log_path"].get<std::string>();
  struct Case {
    Json args;
    Json result;
  };
  // grep filters before the tail is taken, and total_lines counts only the matches. Of 1..100, 19
  // numbers contain "7": 7, 17, 27, 37, 47, 57, 67, 70 to 79, 87 and 97, so the last two are 87
  // and 97. A null grep counts as none.
  const Case cases[] = {
      {Json{{"path", log}}, Json{{"path", log}, {"total_lines", 100}, {"tail", numbers(1, 100)}, {"truncated", false}}},
      {Json{{"path", log}, {"tail", 3}}, Json{{"path", log}, {"total_lines", 100}, {"tail", "98\n99\n100"}, {"truncated", true}}},
      {Json{{"path", log}, {"grep", "7"}, {"tail", 2}}, Json{{"path", log}, {"total_lines", 19}, {"tail", "87\n97"}, {"truncated", true}}},
      {Json{{"path", log}, {"grep", "x"}}, Json{{"path", log}, {"total_lines", 0}, {"tail", ""}, {"truncated", false}}},
      {Json{{"path", log}, {"grep", nullptr}, {"tail", 0}}, Json{{"path", log}, {"total_lines", 100}, {"tail", ""}, {"truncated", true}}},
      {Json{{"path", log}, {"grep", 7}}, Json{{"error", "grep must be a string"}}},
      {Json{{"path", log}, {"tail", "3"}}, Json{{"error", "tail must be an integer"}}},
      {Json{{"path", 1}}, Json{{"error", "path must be a string"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(call("read_log", c.args), c.result) << c.args.dump();

  // Relative to the backend's working directory.
  const fs::path saved = fs::current_path();
  // Changes the process working directory. It is restored below so later tests resolve paths as
  // before.
  fs::current_path(log_dir());
  const std::string name = fs::path(log).filename().string();
  // A bare file name is resolved against the working directory, which is now the log directory.
  EXPECT_EQ(call("read_log", Json{{"path", name}, {"tail", 1}})["tail"], "100");
  fs::current_path(saved);
}

TEST_F(ShellToolsTest, InterruptShellWithoutATerminal) {
  build(options());
  // Without a pty_manager the call returns a reason, not an error.
  EXPECT_EQ(call("interrupt_shell", Json::object()), (Json{{"sent", false}, {"reason", "no pty_manager available"}}));
}

}  // namespace
}  // namespace corvantis::agent::shell_testing
