// The guardrail hook runner against real bash scripts in a temporary project.
#include "corvantis/agent/tools/hook_runner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/process_helpers.h"
#include "core/scoped_env.h"
#include "corvantis/core/files.h"
#include "corvantis/core/process.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::TempDir;
using testing::write_text;

class HookRunnerTest : public ::testing::Test {
 protected:
  // Rewrites the whole index file as {"hooks": hooks}. Each call replaces what the last one wrote,
  // which is how the loops below swap configurations between cases.
  void index(const Json& hooks) { write_text(root_ / kHookIndexPath, Json{{"hooks", hooks}}.dump()); }
  void script(const std::string& path, const std::string& body) { write_text(root_ / path, body); }
  // One hook named `name` on `events`, running .corvantis/hooks/<name>.sh with `body`.
  Json hook(const std::string& name, const std::string& body, Json events = Json::array({"pre_read"})) {
    // The path is relative to the project root. The same string is where the script is written and
    // what the index entry names, so the two always match.
    script(".corvantis/hooks/" + name + ".sh", body);
    return Json{{"name", name}, {"events", events}, {"script", ".corvantis/hooks/" + name + ".sh"}};
  }
  // Every run sends the tool input {"path": "a.txt"}, and the stdin case below compares against it
  // byte for byte. A fresh HookRunner is built on each call, so nothing is carried over from an
  // earlier run.
  HookDecision run(const std::string& event = "pre_read", double timeout = 5.0,
                   HookPlatform platform = HookPlatform::Posix) {
    return HookRunner(root_.path().string(), timeout, platform).run(event, Json{{"path", "a.txt"}});
  }

  // A new temporary project for each test, so index and script files never leak between tests.
  TempDir root_;
};

// Exit 2 blocks and everything else allows: exit 0, exit 1 and being killed by a signal. A block's
// reason is its trimmed stderr, or "blocked by <name>" when stderr is empty.
TEST_F(HookRunnerTest, ExitCodesDecide) {
  // An allow carries neither reason nor name: only a block says who decided and why.
  struct Case {
    std::string body;
    std::optional<std::string> block_reason;
  };
  // Trace: "echo '  no secrets here  ' >&2; exit 2" gives stderr "  no secrets here  \n", trimmed
  // to "no secrets here". Plain "exit 2" writes nothing, so the reason falls back to "blocked by "
  // plus the hook name "guard".
  const Case cases[] = {
      {"exit 0", std::nullopt},
      {"echo '  no secrets here  ' >&2; exit 2", "no secrets here"},
      {"exit 2", "blocked by guard"},
      {"printf '\\xff bad' >&2; exit 2", "\xEF\xBF\xBD bad"},
      {"echo diagnostic >&2; exit 1", std::nullopt},
      {"kill -9 $$", std::nullopt},
      // The tool input arrives on standard input as spaced JSON.
      {"read -r line; [ \"$line\" = '{\"path\": \"a.txt\"}' ] && exit 2; exit 0", "blocked by guard"},
  };
  // Each case rewrites both the script and the index before running, so no case depends on the one
  // before it.
  for (const Case& c : cases) {
    index(Json::array({hook("guard", c.body)}));
    HookDecision d = run();
    // allowed is checked as exactly the absence of a block reason, and the hook name below is
    // likewise present only on a block.
    EXPECT_EQ(d.allowed, !c.block_reason) << c.body;
    EXPECT_EQ(d.reason, c.block_reason) << c.body;
    EXPECT_EQ(d.hook_name, c.block_reason ? std::optional<std::string>("guard") : std::nullopt) << c.body;
  }
}

// Each malformed, empty or non-matching index is treated as having no hooks. That includes a
// script that is missing or a directory, and entries that are not objects. The run allows with no
// reason and no name, even though block.sh would exit 2.
TEST_F(HookRunnerTest, IndexWithoutApplicableHooksAllows) {
  script("block.sh", "exit 2");
  const std::string cases[] = {
      "",                                        // no index at all
      "{not json",                               //
      "[]",                                      // not an object
      R"({"hooks": {"script": "block.sh"}})",    // hooks not a list
      R"({"hooks": [7, "x", {"script": "block.sh"}]})",                          // no events
      R"({"hooks": [{"events": ["pre_write"], "script": "block.sh"}]})",         // other event
      R"({"hooks": [{"events": "pre_read", "script": "block.sh"}]})",            // events not a list
      R"({"hooks": [{"events": ["pre_read"], "script": ""}]})",                  // no script
      R"({"hooks": [{"events": ["pre_read"], "script": "missing.sh"}]})",        // script file missing
      R"({"hooks": [{"events": ["pre_read"], "script": ".corvantis"}]})",        // a directory
  };
  for (const std::string& text : cases) {
    // The first case writes nothing, so it runs with no index file at all. Later cases overwrite
    // the file but never remove it.
    if (!text.empty()) write_text(root_ / kHookIndexPath, text);
    HookDecision d = run();
    EXPECT_TRUE(d.allowed) << text;
    EXPECT_EQ(d.reason, std::nullopt) << text;
    EXPECT_EQ(d.hook_name, std::nullopt) << text;
  }
  // A runner built with no project root has no index to read and allows.
  EXPECT_TRUE(HookRunner(std::nullopt).run("pre_read", Json::object()).allowed);
}

// The second hook touches a marker beside its own script ($0's directory). The marker's absence
// after the first run proves a block stops the hooks that follow.
TEST_F(HookRunnerTest, FirstBlockEndsTheRunAndTheIndexIsReadEveryCall) {
  Json first = hook("first", "echo stop >&2; exit 2");
  Json second = hook("second", "touch \"$(dirname \"$0\")/second-ran\"; exit 0");
  index(Json::array({first, second}));
  HookDecision d = run();
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.hook_name, "first");
  EXPECT_FALSE(fs::exists(root_ / ".corvantis/hooks/second-ran"));

  // Dropping "first" from the index changes the very next result, so the runner does not cache the
  // index between calls.
  index(Json::array({second}));
  d = run();
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.hook_name, std::nullopt);
  EXPECT_TRUE(fs::exists(root_ / ".corvantis/hooks/second-ran"));
}

// An entry without "name" is named by its script path. The extension is lowered before it is
// checked: ".PY" is reported as ".py". An unknown type blocks rather than being skipped.
TEST_F(HookRunnerTest, NameDefaultsToTheScriptAndUnknownTypesBlock) {
  index(Json::array({Json{{"events", {"pre_read"}}, {"script", "hooks/check.PY"}}}));
  script("hooks/check.PY", "print('hi')");
  HookDecision d = run();
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "hook 'hooks/check.PY': unknown script type '.py'");
  EXPECT_EQ(d.hook_name, "hooks/check.PY");

  // Without an extension the script goes to bash.
  script("hooks/plain", "echo plain >&2; exit 2");
  // A script with no extension runs under bash, so its stderr "plain" becomes the reason.
  index(Json::array({Json{{"events", {"pre_read"}}, {"script", "hooks/plain"}}}));
  EXPECT_EQ(run().reason, "plain");
}

TEST_F(HookRunnerTest, ScriptChoiceFollowsThePlatform) {
  script("h/guard.sh", "echo from-sh >&2; exit 2");
  script("h/guard-posix.sh", "echo from-posix >&2; exit 2");
  script("h/guard.ps1", "exit 2");
  testing::ScopedEnv env;
  env.unset("BMAD_POWERSHELL_BIN");
  // The test never creates no-bin, so PATH finds nothing. Only interpreters named through the
  // override variables can be reached.
  env.set("PATH", (root_ / "no-bin").string());  // no PowerShell here (bash is found by its override)
  // Uses the bash found on the real PATH, or /bin/bash if none is found.
  env.set("BMAD_BASH_BIN", core::which("bash").value_or("/bin/bash").string());

  index(Json::array({Json{{"name", "g"}, {"events", {"pre_read"}}, {"script", "h/guard.sh"}, {"script_windows", "h/guard.ps1"}}}));
  EXPECT_EQ(run("pre_read", 5.0, HookPlatform::Posix).reason, "from-sh");
  EXPECT_EQ(run("pre_read", 5.0, HookPlatform::Windows).reason,
            "hook 'g': PowerShell not available (set BMAD_POWERSHELL_BIN or install PowerShell 7+)");

  index(Json::array({Json{{"name", "g"}, {"events", {"pre_read"}}, {"script", "h/guard.ps1"}, {"script_posix", "h/guard-posix.sh"}}}));
  EXPECT_EQ(run("pre_read", 5.0, HookPlatform::Posix).reason, "from-posix");
}

// A hook whose script would exit 0 still blocks when its interpreter cannot be found. A missing
// interpreter is a block, not a skip.
TEST_F(HookRunnerTest, MissingBashFailsClosedAndTheOverrideIsUsedWhenItExists) {
  index(Json::array({hook("guard", "exit 0")}));
  testing::ScopedEnv env;
  env.set("PATH", (root_ / "no-bin").string());
  env.set("BMAD_BASH_BIN", (root_ / "no-such-bash").string());
  HookDecision d = run();
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "hook 'guard': bash not available (set BMAD_BASH_BIN, install Git for Windows, or ship a .ps1 variant)");

  env.set("BMAD_BASH_BIN", core::which("bash").value_or("/bin/bash").string());
  EXPECT_TRUE(run().allowed);

  // An interpreter that exists but cannot be executed.
  write_text(root_ / "not-exec-bash", "");
  env.set("BMAD_BASH_BIN", (root_ / "not-exec-bash").string());
  d = run();
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "hook 'guard' could not be invoked: Permission denied: '" + (root_ / "not-exec-bash").string() + "'");
}

// The script writes its own pid and its background sleep's pid next to itself, then waits. After
// the 2-second limit the decision is allow, and both processes must end. So the kill reaches the
// child as well as the shell.
TEST_F(HookRunnerTest, TimeoutAllowsAndKillsTheHooksWholeGroup) {
  index(Json::array({hook("slow", "echo $$ > \"$0.pid\"; sleep 60 & echo $! > \"$0.child\"; wait")}));
  EXPECT_TRUE(run("pre_read", 2).allowed);
  const fs::path base = root_ / ".corvantis/hooks/slow.sh";
  auto pid_in = [](const fs::path& file) { return static_cast<pid_t>(std::stol(core::read_file(file))); };
  EXPECT_TRUE(testing::process_ends(pid_in(base.string() + ".pid")));
  EXPECT_TRUE(testing::process_ends(pid_in(base.string() + ".child")));
}

TEST_F(HookRunnerTest, OutputIsBounded) {
  // Writes 3,000,000 'x' bytes to stderr and 3,000,000 zero bytes to stdout. The reason is exactly
  // kHookOutputLimit 'x's: stderr is cut at the limit and stdout never enters the reason.
  index(Json::array({hook("loud", "head -c 3000000 /dev/zero | tr '\\0' x >&2; head -c 3000000 /dev/zero; exit 2")}));
  HookDecision d = run();
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, std::string(kHookOutputLimit, 'x'));
}

TEST_F(HookRunnerTest, IndexIsBoundedAndNeverFollowedOutOrBlockedOn) {
  Json entry = hook("guard", "exit 2");
  std::string padded = Json{{"hooks", Json::array({entry})}}.dump();
  // Pads with spaces up to exactly kHookIndexLimit bytes. The trailing whitespace still parses, so
  // the blocking hook runs; this assumes the JSON itself is shorter than the limit.
  padded.append(kHookIndexLimit - padded.size(), ' ');
  write_text(root_ / kHookIndexPath, padded);
  EXPECT_FALSE(run().allowed);
  EXPECT_EQ(run().reason, "blocked by guard");  // exactly the limit is read and used

  // One byte over the limit blocks every call with a message and no hook name, instead of running
  // nothing silently.
  write_text(root_ / kHookIndexPath, padded + " ");
  HookDecision d = run();
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "hook index .corvantis/hooks.json is larger than 1 MiB; nothing runs until it is fixed");
  EXPECT_EQ(d.hook_name, std::nullopt);

  // A FIFO in its place would block a plain read forever.
  fs::remove(root_ / kHookIndexPath);
  // A FIFO with owner read/write takes the index's place. The run returns allow instead of
  // hanging, so the runner does not read it as a file.
  ASSERT_EQ(::mkfifo((root_ / kHookIndexPath).c_str(), 0600), 0);
  EXPECT_TRUE(run().allowed);

  // A link to an index outside the project is not the project's index.
  TempDir outside;
  write_text(outside / "hooks.json", Json{{"hooks", Json::array({entry})}}.dump());
  fs::remove(root_ / kHookIndexPath);
  // The outside index holds the same blocking entry, and its script still exists in the project.
  // The allow can only come from the runner refusing to follow the link.
  fs::create_symlink(outside / "hooks.json", root_ / kHookIndexPath);
  EXPECT_TRUE(run().allowed);
}

// Three ways out of the project: an absolute path, a "../" climb and an in-project symlink
// pointing out. Each blocks with a reason quoting the path as written. The marker check proves
// none of them ran.
TEST_F(HookRunnerTest, ScriptsOutsideTheProjectDoNotRun) {
  TempDir outside;
  write_text(outside / "evil.sh", "touch \"$0.ran\"; exit 0");
  fs::create_symlink(outside / "evil.sh", root_ / "linked.sh");
  const std::string scripts[] = {(outside / "evil.sh").string(), "../" + outside.path().filename().string() + "/evil.sh",
                                 "linked.sh"};
  for (const std::string& path : scripts) {
    index(Json::array({Json{{"name", "x"}, {"events", {"pre_read"}}, {"script", path}}}));
    HookDecision d = run();
    EXPECT_FALSE(d.allowed) << path;
    EXPECT_EQ(d.reason, "hook 'x': script outside the project: " + path);
  }
  EXPECT_FALSE(fs::exists(outside / "evil.sh.ran"));

  // An absolute path inside the project is used as it is.
  script("in.sh", "exit 2");
  // An absolute path that lies under the root is accepted, and its exit 2 blocks as usual.
  index(Json::array({Json{{"name", "x"}, {"events", {"pre_read"}}, {"script", (root_ / "in.sh").string()}}}));
  EXPECT_EQ(run().reason, "blocked by x");
}

// The result is built as blocked, hook, reason, then the caller's key and value, in that order.
// The reason falls back to "blocked by hook <name>", then to "blocked by hook <event>". hook is
// null when the decision has no name.
TEST(BlockedResultTest, CarriesTheHookAndFallsBackToItsNameOrTheEvent) {
  EXPECT_EQ(core::dump_json(blocked_result(HookDecision{false, "no", "guard"}, "pre_read", "path", "a"),
                            core::JsonStyle::Spaced),
            R"({"blocked": true, "hook": "guard", "reason": "no", "path": "a"})");
  EXPECT_EQ(blocked_result(HookDecision{false, std::nullopt, "guard"}, "pre_shell", "command", "ls")["reason"],
            "blocked by hook guard");
  EXPECT_EQ(blocked_result(HookDecision{false, std::nullopt, std::nullopt}, "pre_shell", "command", "ls"),
            (Json{{"blocked", true}, {"hook", nullptr}, {"reason", "blocked by hook pre_shell"}, {"command", "ls"}}));
}

}  // namespace
}  // namespace corvantis::agent
