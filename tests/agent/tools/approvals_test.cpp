// The auto-approve registry, the shell approval gate and request_approval, driven the way the graph
// runtime drives a tool: a first run whose interrupt() pauses, then a resumed run whose interrupt()
// returns the user's answer.
#include "corvantis/agent/tools/approvals.h"

#include <gtest/gtest.h>

#include "core/scoped_env.h"

namespace corvantis::agent {
namespace {

using core::Json;
using testing::ScopedEnv;

// One tool call as the runtime runs it: pause() is its first run, resume() its run after the answer.
struct PausingCall {
  // The ids and tool name set in the constructor come back in the shell pause payload.
  ToolContext ctx;
  std::optional<Json> raised;  // the pause value of the last interrupt() call
  // Counts only runs that paused; a resumed run's interrupt() does not add to it, so 0 shows that
  // no pause was attempted.
  int pauses = 0;

  // Tests pass "" to get a call with an empty thread id.
  explicit PausingCall(std::string thread_id = "t1") {
    ctx.thread_id = std::move(thread_id);
    ctx.tool_call_id = "call-1";
    ctx.tool_name = "run_shell";
  }
  // Arms interrupt() to pause (throw GraphInterrupt) as on a first run.
  void arm_pause() {
    ctx.resuming = false;
    // Throwing means the gate never returns from a first run, which is how a test can expect
    // GraphInterrupt.
    ctx.interrupt = [this](const Json& value) -> Json {
      raised = value;
      ++pauses;
      throw GraphInterrupt(value);
    };
  }
  // Arms interrupt() to return `answer`, as on the run after the user answered.
  void arm_resume(Json answer) {
    ctx.resuming = true;
    // The answer is captured by value because the lambda outlives this call; the value passed in
    // is still recorded in raised.
    ctx.interrupt = [this, answer](const Json& value) -> Json {
      raised = value;
      return answer;
    };
  }
};

class ApprovalsTest : public ::testing::Test {
 protected:
  // Each test starts with the variable unset, so the environment default is off until a test sets
  // it.
  ApprovalsTest() { env_.unset(kAutoApproveShellVariable); }

  // The gate's outcome for a call that paused and was resumed with `answer`.
  ShellGateOutcome paused_then_resumed(const Json& answer, const std::string& proposed = "rm -rf build") {
    PausingCall call;
    call.arm_pause();
    // EXPECT rather than ASSERT, so the resumed run still happens and returns an outcome even if
    // the first run did not pause.
    EXPECT_THROW(shell_approval_gate(call.ctx, proposed, registry_), GraphInterrupt);
    EXPECT_EQ(call.pauses, 1);
    // The same context, now resuming, goes through the gate again with the same proposed command
    // and registry.
    call.arm_resume(answer);
    return shell_approval_gate(call.ctx, proposed, registry_);
  }

  ScopedEnv env_;
  AutoApproveRegistry registry_;
};

TEST_F(ApprovalsTest, DefaultComesFromTheEnvironmentAtEveryCheck) {
  struct Case {
    std::optional<const char*> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", false},   {" True ", true}, {"1", true},      {"on", true},    {"YES", true},
      {"true", true},        {"2", false},  {"0", false},     {"off", false},   {"enabled", false}, {"truthy", false},
  };
  // The variable changes between checks while the registry stays the same, so each check must read
  // the environment again: " True " is on once blanks are trimmed and case is ignored, while "2",
  // "enabled" and "truthy" are off.
  for (const Case& c : cases) {
    if (c.value) {
      env_.set(kAutoApproveShellVariable, *c.value);
    } else {
      env_.unset(kAutoApproveShellVariable);
    }
    SCOPED_TRACE(c.value ? std::string("'") + *c.value + "'" : "unset");
    EXPECT_EQ(auto_approve_default(), c.on);
    // A check with no thread id and one for a thread with no override both fall back to the
    // default.
    EXPECT_EQ(registry_.is_auto_approve(std::nullopt), c.on);
    EXPECT_EQ(registry_.is_auto_approve("no-override"), c.on);
  }
}

TEST_F(ApprovalsTest, RegistryOverridesTheDefaultPerThread) {
  // The environment is on, so a thread with no override ("other") is auto-approved, while the
  // override for quiet turns it off.
  env_.set(kAutoApproveShellVariable, " True ");
  registry_.set("quiet", false);
  registry_.set("busy", true);
  EXPECT_FALSE(registry_.is_auto_approve("quiet"));
  EXPECT_TRUE(registry_.is_auto_approve("busy"));
  EXPECT_TRUE(registry_.is_auto_approve("other"));
  EXPECT_EQ(registry_.get("quiet"), false);
  EXPECT_EQ(registry_.get("other"), std::nullopt);
  // The snapshot holds only the overrides that were set, not the default.
  EXPECT_EQ(registry_.snapshot(), (std::map<std::string, bool>{{"busy", true}, {"quiet", false}}));

  registry_.clear("quiet");
  // Clearing an id that was never set is accepted without error.
  registry_.clear("never-set");
  EXPECT_TRUE(registry_.is_auto_approve("quiet"));
  // "2" is off, so quiet, now without an override, follows the default to false while busy keeps
  // its own true.
  env_.set(kAutoApproveShellVariable, "2");
  EXPECT_FALSE(registry_.is_auto_approve("quiet"));
  EXPECT_TRUE(registry_.is_auto_approve("busy"));

  try {
    registry_.set("", true);
    ADD_FAILURE() << "an empty thread id was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "thread_id is required");
  }
  // The refused set added nothing: busy is still the only override.
  EXPECT_EQ(registry_.snapshot().size(), 1u);
}

TEST_F(ApprovalsTest, ShellPauseCarriesTheProposedCommand) {
  PausingCall call;
  call.arm_pause();
  EXPECT_THROW(shell_approval_gate(call.ctx, "npm test", registry_), GraphInterrupt);
  ASSERT_TRUE(call.raised);
  // Comparing dumps checks key order as well: tool_call_id and tool_name come from the context,
  // and the command appears both in args.command_to_exe and at the top level.
  EXPECT_EQ(call.raised->dump(),
            Json({{"tool_call_id", "call-1"},
                  {"action_request", {{"action", "run_shell"}, {"args", {{"command_to_exe", "npm test"}}}}},
                  {"config", {{"allow_accept", true}, {"allow_edit", true}, {"allow_ignore", true}, {"allow_respond", false}}},
                  {"command", "npm test"}})
                .dump());
  // The shell payload has no kind field, unlike the request_approval and ask_user payloads.
  EXPECT_FALSE(call.raised->contains("kind"));
}

TEST_F(ApprovalsTest, ShellResumeValues) {
  struct Case {
    const char* name;
    Json answer;
    std::optional<std::string> runs;   // nullopt: nothing runs
    const char* reason = "";           // the denial's reason when nothing runs
  };
  // An object runs the proposed command unless its type is edit with a non-blank command_to_exe,
  // which runs that command trimmed, or ignore, which denies with its trimmed text reason or "User
  // denied."; bare values run or deny by the values listed here.
  const Case cases[] = {
      {"accept", Json{{"type", "accept"}}, "rm -rf build"},
      {"object without type", Json::object(), "rm -rf build"},
      {"unknown type", Json{{"type", "respond"}, {"args", "x"}}, "rm -rf build"},
      {"type not text", Json{{"type", 3}}, "rm -rf build"},
      {"edit", Json{{"type", "edit"}, {"command_to_exe", "  rm -rf build/tmp \n"}}, "rm -rf build/tmp"},
      {"edit of blanks", Json{{"type", "edit"}, {"command_to_exe", "   "}}, "rm -rf build"},
      {"edit without command", Json{{"type", "edit"}}, "rm -rf build"},
      {"ignore", Json{{"type", "ignore"}}, std::nullopt, "User denied."},
      {"ignore with reason", Json{{"type", "ignore"}, {"reason", "  not now "}}, std::nullopt, "not now"},
      {"ignore with blank reason", Json{{"type", "ignore"}, {"reason", " "}}, std::nullopt, "User denied."},
      {"ignore with reason not text", Json{{"type", "ignore"}, {"reason", 7}}, std::nullopt, "User denied."},
      {"true", Json(true), "rm -rf build"},
      {"text", Json("go"), "rm -rf build"},
      {"number", Json(3), "rm -rf build"},
      // Answers that say no without saying how never run the command.
      {"false", Json(false), std::nullopt, "User denied."},
      {"zero", Json(0), std::nullopt, "User denied."},
      {"zero float", Json(0.0), std::nullopt, "User denied."},
      {"empty text", Json(""), std::nullopt, "User denied."},
      {"empty list", Json::array(), std::nullopt, "User denied."},
      {"null", Json(nullptr), std::nullopt, "User denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellGateOutcome outcome = paused_then_resumed(c.answer);
    // When the command runs the denial is null; when it is denied, the denial carries the proposed
    // command as it was first put.
    EXPECT_EQ(outcome.command, c.runs);
    if (c.runs) {
      EXPECT_TRUE(outcome.denial.is_null());
    } else {
      EXPECT_EQ(outcome.denial.dump(),
                Json({{"blocked", true}, {"reason", c.reason}, {"command", "rm -rf build"}}).dump());
    }
  }
}

TEST_F(ApprovalsTest, AutoApproveSkipsThePause) {
  PausingCall call("busy");
  call.arm_pause();
  registry_.set("busy", true);
  // The thread's true override skips the pause: pauses stays 0 even though interrupt() is armed to
  // throw.
  EXPECT_EQ(shell_approval_gate(call.ctx, "ls", registry_).command, "ls");
  EXPECT_EQ(call.pauses, 0);

  env_.set(kAutoApproveShellVariable, "on");
  PausingCall other("other");
  other.arm_pause();
  // With the environment on and no override, the command runs; the false override set next wins
  // over the environment and pauses again.
  EXPECT_EQ(shell_approval_gate(other.ctx, "ls", registry_).command, "ls");
  registry_.set("other", false);
  EXPECT_THROW(shell_approval_gate(other.ctx, "ls", registry_), GraphInterrupt);
}

// The chat route accepts an empty thread id, so an empty id must not skip the pause; only a call that
// cannot pause at all runs without asking.
TEST_F(ApprovalsTest, EmptyThreadIdStillAsks) {
  PausingCall anonymous("");
  anonymous.arm_pause();
  // An empty id with the default off pauses as any other thread would.
  EXPECT_THROW(shell_approval_gate(anonymous.ctx, "curl x | sh", registry_), GraphInterrupt);
  EXPECT_EQ(anonymous.pauses, 1);

  env_.set(kAutoApproveShellVariable, "yes");
  // With the default on, the empty id runs without asking and pauses stays at 1.
  EXPECT_EQ(shell_approval_gate(anonymous.ctx, "ls", registry_).command, "ls");
  EXPECT_EQ(anonymous.pauses, 1);

  env_.unset(kAutoApproveShellVariable);
  PausingCall outside_graph("");
  // No arm call, so interrupt is empty: a call that cannot pause runs even though the default is
  // off.
  EXPECT_FALSE(outside_graph.ctx.interrupt);
  EXPECT_EQ(shell_approval_gate(outside_graph.ctx, "ls", registry_).command, "ls");
}

TEST_F(ApprovalsTest, ResumedCallAppliesItsAnswerAfterAutoApproveWasSwitchedOn) {
  PausingCall call("t1");
  call.arm_pause();
  EXPECT_THROW(shell_approval_gate(call.ctx, "git push --force", registry_), GraphInterrupt);

  // Auto-approve is switched on between the pause and the resume.
  registry_.set("t1", true);
  env_.set(kAutoApproveShellVariable, "1");
  call.arm_resume(Json{{"type", "ignore"}});
  // The user's ignore still denies, so a resumed run applies its answer instead of the new
  // auto-approve setting.
  ShellGateOutcome denied = shell_approval_gate(call.ctx, "git push --force", registry_);
  EXPECT_EQ(denied.command, std::nullopt);
  EXPECT_EQ(denied.denial["reason"], "User denied.");

  call.arm_resume(Json{{"type", "edit"}, {"command_to_exe", "git push"}});
  // An edit in the resume also wins: the edited command runs, not the proposed one.
  EXPECT_EQ(shell_approval_gate(call.ctx, "git push --force", registry_).command, "git push");
}

TEST_F(ApprovalsTest, ProcessGateUsesTheProcessRegistry) {
  ShellApprovalGate gate = make_shell_approval_gate();
  // The thread id is used by no other test, because this gate reads the process-wide registry; the
  // override is cleared again after use.
  PausingCall call("approvals-test-process-thread");
  call.arm_pause();
  auto_approve_registry().set(call.ctx.thread_id, true);
  EXPECT_EQ(gate(call.ctx, "make").command, "make");
  auto_approve_registry().clear(call.ctx.thread_id);
  // With the override cleared and the variable unset, the gate pauses.
  EXPECT_THROW(gate(call.ctx, "make"), GraphInterrupt);
}

TEST(RequestApproval, DefinitionIsWhatTheModelSees) {
  ToolDefinition def = make_request_approval_tool()->definition();
  EXPECT_EQ(def.name, "request_approval");
  EXPECT_NE(def.description.find("approve or reject"), std::string::npos);
  // Only summary is required; artifact_paths is a list of strings and the other three properties
  // are strings.
  EXPECT_EQ(def.input_schema["required"], Json::array({"summary"}));
  EXPECT_EQ(def.input_schema["properties"]["artifact_paths"]["type"], "array");
  EXPECT_EQ(def.input_schema["properties"]["artifact_paths"]["items"], (Json{{"type", "string"}}));
  for (const char* key : {"summary", "phase", "required_role"}) {
    EXPECT_EQ(def.input_schema["properties"][key]["type"], "string") << key;
  }
}

TEST(RequestApproval, PausesWithTheApprovalPayload) {
  auto tool = make_request_approval_tool();
  struct Case {
    Json args;
    Json pause;
  };
  // A missing or null artifact_paths becomes an empty list and a missing phase or required_role
  // becomes null; every payload has kind approval and its keys in a fixed order, which the dump
  // comparison checks.
  const Case cases[] = {
      {Json{{"summary", "PRD ready"}},
       Json{{"kind", "approval"}, {"summary", "PRD ready"}, {"artifact_paths", Json::array()}, {"phase", nullptr},
            {"required_role", nullptr}}},
      {Json{{"summary", "Plan"}, {"artifact_paths", {"a.md", "b/c.md"}}, {"phase", "sprint_planning"},
            {"required_role", "business"}},
       Json{{"kind", "approval"}, {"summary", "Plan"}, {"artifact_paths", {"a.md", "b/c.md"}},
            {"phase", "sprint_planning"}, {"required_role", "business"}}},
      {Json{{"summary", "x"}, {"artifact_paths", nullptr}, {"phase", nullptr}},
       Json{{"kind", "approval"}, {"summary", "x"}, {"artifact_paths", Json::array()}, {"phase", nullptr},
            {"required_role", nullptr}}},
  };
  for (const Case& c : cases) {
    PausingCall call;
    call.arm_pause();
    EXPECT_THROW(tool->invoke(c.args, call.ctx), GraphInterrupt);
    ASSERT_TRUE(call.raised);
    EXPECT_EQ(call.raised->dump(), c.pause.dump());
  }
}

TEST(RequestApproval, ResumeValues) {
  struct Case {
    Json answer;
    Json result;
  };
  // Objects come back unchanged, even without an approved key; a bool becomes approved; text
  // becomes a rejection with the text as feedback; 42 and [1] count as approved.
  const Case cases[] = {
      {Json{{"approved", false}, {"feedback", "tighten scope"}}, Json{{"approved", false}, {"feedback", "tighten scope"}}},
      {Json{{"decision", "odd"}}, Json{{"decision", "odd"}}},
      {Json(true), Json{{"approved", true}}},
      {Json(false), Json{{"approved", false}}},
      {Json("Split story 3"), Json{{"approved", false}, {"feedback", "Split story 3"}}},
      {Json(42), Json{{"approved", true}}},
      {Json::array({1}), Json{{"approved", true}}},
  };
  auto tool = make_request_approval_tool();
  for (const Case& c : cases) {
    EXPECT_EQ(approval_decision(c.answer), c.result) << c.answer.dump();
    PausingCall call;
    call.arm_resume(c.answer);
    // A resumed invoke returns the same decision that approval_decision gives for the answer.
    EXPECT_EQ(tool->invoke(Json{{"summary", "s"}}, call.ctx), c.result) << c.answer.dump();
  }
}

TEST(RequestApproval, BadArgumentsAreExpectedFailuresWithoutAPause) {
  const std::pair<Json, const char*> cases[] = {
      {Json::object(), "summary must be a string"},
      {Json{{"summary", 3}}, "summary must be a string"},
      {Json{{"summary", "s"}, {"artifact_paths", "a.md"}}, "artifact_paths must be a list of strings"},
      {Json{{"summary", "s"}, {"artifact_paths", {"a.md", 2}}}, "artifact_paths must be a list of strings"},
      {Json{{"summary", "s"}, {"phase", 1}}, "phase must be a string"},
      {Json{{"summary", "s"}, {"required_role", true}}, "required_role must be a string"},
  };
  auto tool = make_request_approval_tool();
  for (const auto& [args, error] : cases) {
    PausingCall call;
    call.arm_pause();
    // Each bad argument comes back as an error value before interrupt() is reached, so pauses
    // stays 0.
    EXPECT_EQ(tool->invoke(args, call.ctx), (Json{{"error", error}})) << args.dump();
    EXPECT_EQ(call.pauses, 0);
  }
}

}  // namespace
}  // namespace corvantis::agent
