// The approval bridge: the record built from an approval pause (role, title, attempt id, artifact
// text), the enrichment against a recording account, and both in a streamed turn of a real graph,
// next to the shell gate resumed through that graph.
#include "corvantis/agent/approval_bridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "agent/graph_fakes.h"
#include "core/scoped_env.h"
#include "corvantis/agent/stream_bridge.h"
#include "corvantis/agent/tools/approvals.h"
#include "corvantis/core/text.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

namespace fs = std::filesystem;
using core::Json;
using corvantis::testing::TempDir;
using corvantis::testing::write_text;

// A distinctive token value, so tests can check that it reaches the account unchanged and never
// shows up in logs.
constexpr const char* kToken = "eyJ.secret-access-token.sig";

// A signed-in account whose approval service answers as scripted; records every posted body.
class RecordingAccount : public ApprovalAccount {
 public:
  // session_fails makes the session store throw instead of answering.
  std::optional<AccountSession> session() override {
    if (session_fails) throw std::runtime_error("keyring locked");
    return signed_in;
  }
  ApprovalPostResult create_approval(const Json& body, const std::string& access_token) override {
    // The body and token are recorded before any scripted error is thrown, so failed posts still
    // count in posted.
    std::lock_guard lock(mutex);
    posted.push_back(body);
    tokens.push_back(access_token);
    if (post_error) throw std::runtime_error(*post_error);
    return answer;
  }

  std::optional<AccountSession> signed_in = AccountSession{kToken, "Ada Lovelace"};
  bool session_fails = false;
  std::optional<std::string> post_error;
  // By default each post succeeds with id ap-1, which the enrichment tests expect in approval_id.
  ApprovalPostResult answer{201, Json{{"id", "ap-1"}, {"status", "pending"}}};
  std::mutex mutex;
  std::vector<Json> posted;
  std::vector<std::string> tokens;
};

// The summary is padded with spaces so tests can tell the trimmed record description from the
// untouched pause value.
Json approval_pause(Json phase = "prd", Json role = nullptr, Json paths = Json::array()) {
  return Json{{"kind", "approval"}, {"summary", "  PRD is ready for review.  "}, {"artifact_paths", std::move(paths)},
              {"phase", std::move(phase)}, {"required_role", std::move(role)}};
}

// An explicit, non-empty required_role wins; otherwise the phase picks the role. Phase matching is
// case-sensitive, so PRD falls through to any, and no phase also gives any.
TEST(ApprovalRecord, AssigneeRoles) {
  struct Case {
    std::optional<std::string> phase, required_role;
    const char* role;
  };
  const Case cases[] = {
      {"architecture", "business", "business"},
      {"architecture", "", "architect"},
      {"business_signoff", std::nullopt, "business"},
      {"deploy_production", std::nullopt, "business"},
      {"prd", std::nullopt, "architect"},
      {"ux_design", std::nullopt, "architect"},
      {"estimation", std::nullopt, "architect"},
      {"sprint_planning", std::nullopt, "architect"},
      {"epics_and_stories", std::nullopt, "architect"},
      {"demo", std::nullopt, "any"},
      {"intake_brief", std::nullopt, "any"},
      {"PRD", std::nullopt, "any"},
      {std::nullopt, std::nullopt, "any"},
      {std::nullopt, "security", "security"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(assignee_role(c.phase, c.required_role), c.role) << c.phase.value_or("(none)");
  }
}

// Titles split the phase on underscores, dropping leading, trailing and repeated ones, then
// capitalise a letter that follows a non-letter and lower-case the rest: phase2b_ux becomes
// Phase2B Ux. The slug, when present, follows a separator; a phase with nothing left in it gives
// Approval; non-ASCII bytes pass through.
TEST(ApprovalRecord, Titles) {
  struct Case {
    std::optional<std::string> phase, slug;
    const char* title;
  };
  const Case cases[] = {
      {"sprint_planning", "acme-app", "Sprint Planning \xE2\x80\x94 acme-app"},
      {std::nullopt, std::nullopt, "Approval"},
      {"", "", "Approval"},
      {std::nullopt, "acme", "Approval \xE2\x80\x94 acme"},
      {"__deploy_production_ ", std::nullopt, "Deploy Production"},
      {"EPICS_and_stories", std::nullopt, "Epics And Stories"},
      {"phase2b_ux", std::nullopt, "Phase2B Ux"},
      {"o'neil-review", std::nullopt, "O'Neil-Review"},
      {"caf\xC3\xA9_bar", std::nullopt, "Caf\xC3\xA9 Bar"},
      {"___", std::nullopt, "Approval"},
  };
  for (const Case& c : cases) EXPECT_EQ(approval_title(c.phase, c.slug), c.title) << c.phase.value_or("(none)");
}

TEST(ApprovalRecord, AttemptIds) {
  // The attempt id is the thread and the phase joined by a colon; a missing or empty phase becomes
  // untitled.
  EXPECT_EQ(approval_attempt_id("t1", "prd"), "t1:prd");
  EXPECT_EQ(approval_attempt_id("t1", std::nullopt), "t1:untitled");
  EXPECT_EQ(approval_attempt_id("t1", ""), "t1:untitled");
}

// Two temporary directories, so that symlinks, relative paths and absolute paths can point outside
// the project root.
class ArtifactsTest : public ::testing::Test {
 protected:
  std::optional<std::string> content(const Json& paths) { return approval_content_md(root_.path().string(), paths); }

  TempDir root_;
  TempDir outside_;
};

TEST_F(ArtifactsTest, JoinsReadableArtifactsInOrderAndSkipsTheRest) {
  write_text(root_ / "_bmad-output/prd.md", "# PRD\n");
  write_text(root_ / "_bmad-output/ux.md", "# UX\n");
  write_text(outside_ / "secret.md", "outside");
  fs::create_symlink(outside_ / "secret.md", root_ / "link-out.md");
  fs::create_symlink(root_ / "_bmad-output/ux.md", root_ / "link-in.md");
  fs::create_directories(root_ / "dir.md");
  // A named pipe is a path that exists but is not a regular file.
  ASSERT_EQ(::mkfifo((root_ / "pipe.md").c_str(), 0600), 0);
  // A relative path that climbs out of root_ with .. into outside_.
  const std::string escape = "../" + outside_.path().filename().string() + "/secret.md";

  // Kept in list order are ux.md, prd.md and link-in.md, whose symlink resolves inside the root,
  // so the UX text appears twice; each file's text keeps its own newline and the texts are joined
  // by blank line, rule, blank line. Dropped are the .. escape, the symlink and absolute path
  // leading outside, the missing file, the directory, the pipe and the number 7.
  EXPECT_EQ(content(Json{"_bmad-output/ux.md", escape, "link-out.md", (outside_ / "secret.md").string(), "missing.md",
                         "dir.md", "pipe.md", 7, "_bmad-output/prd.md", "link-in.md"}),
            "# UX\n\n\n---\n\n# PRD\n\n\n---\n\n# UX\n");
  // When nothing is readable, or the list is empty, the result is no content rather than an empty
  // string.
  EXPECT_EQ(content(Json{escape, "missing.md"}), std::nullopt);
  EXPECT_EQ(content(Json::array()), std::nullopt);
  // Without a root, or with a root that does not exist, nothing is read.
  EXPECT_EQ(approval_content_md(std::nullopt, Json{"_bmad-output/prd.md"}), std::nullopt);
  EXPECT_EQ(approval_content_md((root_ / "gone").string(), Json{"_bmad-output/prd.md"}), std::nullopt);
}

// One binary artifact must not cost the reviewer the others (nor the whole record).
TEST_F(ArtifactsTest, LeavesOutAnArtifactThatIsNotUtf8) {
  write_text(root_ / "a.md", "alpha");
  write_text(root_ / "logo.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
  write_text(root_ / "b.md", "beta \xE2\x9C\x93");
  // The file that is not UTF-8 is left out and the other two are joined; the valid multibyte text
  // in b.md stays.
  EXPECT_EQ(content(Json{"a.md", "logo.png", "b.md"}), "alpha\n\n---\n\nbeta \xE2\x9C\x93");
  // A list holding only that file gives no content at all.
  EXPECT_EQ(content(Json{"logo.png"}), std::nullopt);
}

TEST_F(ArtifactsTest, ReadsAtMostTheLimitCutAtACharacter) {
  // "é" (two bytes) straddles the limit.
  std::string big(kArtifactReadLimit - 1, 'a');
  big += "\xC3\xA9";
  big += std::string(100, 'b');
  write_text(root_ / "big.md", big);
  std::optional<std::string> text = content(Json{"big.md"});
  ASSERT_TRUE(text);
  // The text keeps only the limit-1 ASCII bytes, dropping the whole character rather than half of
  // it.
  EXPECT_EQ(text->substr(0, kArtifactReadLimit - 1), big.substr(0, kArtifactReadLimit - 1));
  // A note follows with the count of bytes shown and the full file size, both written with
  // thousands separators.
  EXPECT_EQ(text->substr(kArtifactReadLimit - 1),
            "\n\n_(only the first 1,048,575 of " + core::with_thousands(static_cast<long long>(big.size())) +
                " bytes are shown)_");

  // A file of exactly the limit is whole.
  write_text(root_ / "exact.md", std::string(kArtifactReadLimit, 'c'));
  // A file of exactly the limit fits, so no note is added.
  EXPECT_EQ(content(Json{"exact.md"}), std::string(kArtifactReadLimit, 'c'));
}

TEST_F(ArtifactsTest, RecordBody) {
  write_text(root_ / "plan.md", "## Plan");
  ApprovalContext context{"t1", "acme-app", root_.path().string()};
  // The context supplies thread t1, slug acme-app and the root holding plan.md; the last argument
  // is the requester's display name.
  Json record = approval_record(approval_pause("sprint_planning", nullptr, Json{"plan.md"}), context, "Ada");
  // The description is the trimmed summary, the role comes from sprint_planning, and content_md is
  // the text of plan.md.
  EXPECT_EQ(record.dump(), Json({{"description", "PRD is ready for review."},
                                 {"title", "Sprint Planning \xE2\x80\x94 acme-app"},
                                 {"assignee_role", "architect"},
                                 {"attempt_id", "t1:sprint_planning"},
                                 {"content_md", "## Plan"},
                                 {"metadata", {{"thread_id", "t1"}, {"phase", "sprint_planning"}, {"project_slug", "acme-app"}}},
                                 {"requester_display_name", "Ada"}})
                               .dump());

  // A blank summary, a null phase and no slug, root or display name.
  Json bare = approval_record(Json{{"kind", "approval"}, {"summary", "   "}, {"phase", nullptr}},
                              ApprovalContext{"t2", std::nullopt, std::nullopt}, std::nullopt);
  // Description and title fall back to Approval and the role to any; content_md and the metadata
  // values are null, and with no display name the requester_display_name key is left out.
  EXPECT_EQ(bare.dump(), Json({{"description", "Approval"},
                               {"title", "Approval"},
                               {"assignee_role", "any"},
                               {"attempt_id", "t2:untitled"},
                               {"content_md", nullptr},
                               {"metadata", {{"thread_id", "t2"}, {"phase", nullptr}, {"project_slug", nullptr}}}})
                             .dump());
  // No artifact text: the summary stands in.
  EXPECT_EQ(approval_record(approval_pause("prd", nullptr, Json{"nope.md"}), context, std::nullopt)["content_md"],
            "PRD is ready for review.");
}

// The context has no project root, so the records posted from these tests carry no artifact text.
class EnrichTest : public ::testing::Test {
 protected:
  Json enrich(const Json& value) { return enrich_approval(value, context_, &account_); }

  RecordingAccount account_;
  ApprovalContext context_{"t1", "acme-app", std::nullopt};
};

// On a 201 answer the pause gains assignee_role and approval_id and is otherwise unchanged,
// summary padding included.
TEST_F(EnrichTest, RegisteredRecordAddsRoleAndId) {
  Json out = enrich(approval_pause("architecture", "business"));
  Json expected = approval_pause("architecture", "business");
  expected["assignee_role"] = "business";
  expected["approval_id"] = "ap-1";
  EXPECT_EQ(out, expected);
  ASSERT_EQ(account_.posted.size(), 1u);
  // The posted body is the record approval_record builds with the session's display name as
  // requester, and the session's token is passed alongside it.
  EXPECT_EQ(account_.posted[0], approval_record(approval_pause("architecture", "business"), context_, "Ada Lovelace"));
  EXPECT_EQ(account_.tokens[0], kToken);
}

// Each case lacks something needed to post: a session, a non-empty token, a display name, or a
// session store that answers.
TEST_F(EnrichTest, ValueUnchangedWithoutAUsableSession) {
  struct Case {
    const char* name;
    std::optional<AccountSession> session;
    bool fails = false;
  };
  const Case cases[] = {
      {"signed out", std::nullopt},
      {"no access token", AccountSession{"", "Ada"}},
      {"no user", AccountSession{kToken, std::nullopt}},
      {"session store fails", AccountSession{kToken, "Ada"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account_.signed_in = c.session;
    account_.session_fails = c.fails;
    EXPECT_EQ(enrich(approval_pause()), approval_pause());
  }
  // None of the cases posted anything, and a null account pointer also leaves the value as it was.
  EXPECT_TRUE(account_.posted.empty());
  EXPECT_EQ(enrich_approval(approval_pause(), context_, nullptr), approval_pause());
}

// Once a post is attempted, the role is added whatever happens; the id stays null unless the
// answer has an id and a status below 400.
TEST_F(EnrichTest, FailedRegistrationKeepsTheRoleWithANullId) {
  struct Case {
    const char* name;
    ApprovalPostResult answer;
    std::optional<std::string> error;
    Json id;
  };
  // Status 399 still counts as success, and a numeric id becomes the string 17.
  const std::vector<Case> cases = {
      {"service error", {503, Json{{"raw", "<html>down</html>"}}}, std::nullopt, nullptr},
      {"refused", {400, Json{{"error", "bad_request"}}}, std::nullopt, nullptr},
      {"offline", {}, "offline", nullptr},
      {"answer without id", {200, Json::object()}, std::nullopt, nullptr},
      {"numeric id", {201, Json{{"id", 17}}}, std::nullopt, "17"},
      {"status 399", {399, Json{{"id", "x"}}}, std::nullopt, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account_.answer = c.answer;
    account_.post_error = c.error;
    Json out = enrich(approval_pause("deploy_production"));
    EXPECT_EQ(out["assignee_role"], "business");
    EXPECT_EQ(out["approval_id"], c.id);
    EXPECT_EQ(out["summary"], "  PRD is ready for review.  ");
  }
  // Every case posted once, the thrown offline error included, because the account records the
  // body before throwing.
  EXPECT_EQ(account_.posted.size(), cases.size());
}

// Two failures carry the token: a 401 body quoting it and a thrown error message containing it.
TEST_F(EnrichTest, NeverLogsTheAccessToken) {
  account_.answer = {401, Json{{"error", std::string("token ") + kToken + " expired"}}};
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  enrich(approval_pause());
  account_.post_error = std::string("network error: Bearer ") + kToken;
  enrich(approval_pause());
  const std::string logged = ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
  // The status and the error text are logged, but the token itself appears nowhere in either
  // stream.
  EXPECT_NE(logged.find("401"), std::string::npos) << logged;
  EXPECT_NE(logged.find("network error"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(kToken), std::string::npos) << logged;
}

// The bridge in a streamed turn: the card on the wire and the line in the event log are the same
// enriched value, while the stored pause stays as the tool raised it.
TEST(ApprovalTurn, StreamedCardIsEnrichedAndLoggedAsSent) {
  TempDir root;
  write_text(root / "_bmad-output/prd.md", "# PRD");
  auto model = std::make_shared<testing::ScriptedModel>();
  const Json args{{"summary", "PRD done"}, {"artifact_paths", {"_bmad-output/prd.md"}}, {"phase", "prd"}};
  // The scripted model makes one request_approval call, which pauses the turn with an approval
  // interrupt.
  model->call({testing::tool_call("c1", "request_approval", args)});
  auto store = std::make_shared<InMemoryCheckpointer>();
  auto account = std::make_shared<RecordingAccount>();
  TurnServices services;
  // The account is reached only through the bridge set in TurnServices.
  services.approvals = std::make_shared<AccountApprovalBridge>(account);
  ExecutorRequest request;
  request.thread_id = "t1";
  request.inputs = Json{{"messages", Json::array({to_json(Message::human("review please"))})}, {"language", "en"}};
  request.project_id = "acme-app";
  request.project_root = root.path().string();
  CompiledGraph graph(testing::test_deps(model, {make_request_approval_tool()}, store), request.project_id,
                      request.project_root);
  testing::RecordingSse sse;
  run_and_stream(graph, request, services, sse);

  // The third event, the interrupt, carries the card.
  ASSERT_EQ(sse.events(), (std::vector<std::string>{"tool_call", "budget", "interrupt", "done"}));
  const Json raised{{"kind", "approval"}, {"summary", "PRD done"}, {"artifact_paths", {"_bmad-output/prd.md"}},
                    {"phase", "prd"}, {"required_role", nullptr}};
  // The card is the raised value plus the role the prd phase maps to and the id the account
  // returned.
  Json card = raised;
  card["assignee_role"] = "architect";
  card["approval_id"] = "ap-1";
  EXPECT_EQ(sse.records()[2].data, card);
  ASSERT_EQ(account->posted.size(), 1u);
  // The posted record reads prd.md from the request's project root and builds its title from the
  // phase and the project id.
  EXPECT_EQ(account->posted[0]["content_md"], "# PRD");
  EXPECT_EQ(account->posted[0]["title"], "Prd \xE2\x80\x94 acme-app");

  // The event log for the thread holds the same enriched value that went over the wire.
  std::vector<Json> logged = EventLog(request.project_root, "t1", nullptr).tail(100);
  auto line = std::find_if(logged.begin(), logged.end(), [](const Json& r) { return r["event"] == "interrupt"; });
  ASSERT_NE(line, logged.end());
  EXPECT_EQ((*line)["data"], card);

  std::optional<Snapshot> saved = store->latest("t1");
  ASSERT_TRUE(saved);
  std::vector<Json> pending;
  // The interrupt values saved in the checkpoint's pending writes are exactly what the tool
  // raised, with no role or id.
  for (const PendingWrite& write : saved->pending_writes) {
    if (write.channel == "__interrupt__") pending.push_back(write.value);
  }
  EXPECT_EQ(pending, std::vector<Json>{raised});
}

// A tool that asks the shell gate and reports what it would run.
class GatedShellTool : public Tool {
 public:
  ToolDefinition definition() const override { return {"run_shell", "runs", Json::object()}; }
  Json invoke(const Json& args, ToolContext& ctx) override {
    // The gate hands back either the command to run or a denial value, and the tool returns the
    // denial as its result.
    ShellGateOutcome outcome = make_shell_approval_gate()(ctx, args.value("command", ""));
    return outcome.command ? Json{{"ran", *outcome.command}} : outcome.denial;
  }
};

// Through the real runtime: the resumed call applies its answer although the thread's auto-approve was
// switched on while the card was showing, and false runs nothing.
TEST(ShellApprovalTurn, ResumedAnswerDecidesInAGraphRun) {
  corvantis::testing::ScopedEnv env;
  // With the auto-approve variable unset, only the per-thread registry could approve the command.
  env.unset(kAutoApproveShellVariable);
  const std::string thread = "approval-bridge-test-shell";
  auto model = std::make_shared<testing::ScriptedModel>();
  auto store = std::make_shared<InMemoryCheckpointer>();
  auto tool = std::make_shared<GatedShellTool>();
  // A false answer and an object of type ignore must both end in a denial.
  for (const Json& answer : {Json(false), Json{{"type", "ignore"}}}) {
    SCOPED_TRACE(answer.dump());
    // Clearing the registry first makes the first run pause for an answer.
    auto_approve_registry().clear(thread);
    // The call id is built from the answer, so each loop iteration gets its own id.
    model->call({testing::tool_call("c-" + answer.dump(), "run_shell", {{"command", "rm -rf /tmp/x"}})});
    // Each graph uses the shared store, so the resumed run finds the paused thread.
    CompiledGraph graph(testing::test_deps(model, {tool}, store), std::nullopt, std::nullopt);
    ExecutorRequest request;
    request.thread_id = thread;
    request.inputs = Json{{"messages", Json::array({to_json(Message::human("clean"))})}, {"language", "en"}};
    testing::RecordingSse sse;
    run_and_stream(graph, request, TurnServices{}, sse);
    ASSERT_EQ(sse.events(), (std::vector<std::string>{"tool_call", "budget", "interrupt", "done"}));
    // The interrupt card names the command awaiting approval.
    EXPECT_EQ(sse.records()[2].data["command"], "rm -rf /tmp/x");

    // Auto-approve is switched on while the card is showing, yet the resumed call must still
    // follow the answer.
    auto_approve_registry().set(thread, true);
    model->say("ok");
    // The resume sends no new messages; resume_value carries the answer to the paused gate.
    request.inputs = Json{{"language", "en"}};
    request.resume_value = answer;
    sse.clear();
    run_and_stream(graph, request, TurnServices{}, sse);
    ASSERT_FALSE(sse.records().empty());
    // The first record after resuming is the tool's result, which shows the denial, so nothing
    // ran.
    EXPECT_EQ(sse.records()[0].event, "tool_result");
    EXPECT_EQ(sse.records()[0].data["preview"],
              R"({"blocked": true, "reason": "User denied.", "command": "rm -rf /tmp/x"})");
  }
  // The registry outlives this test, so the thread's flag is cleared at the end.
  auto_approve_registry().clear(thread);
}

}  // namespace
}  // namespace corvantis::agent
