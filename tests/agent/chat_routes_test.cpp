/*
 * Tests the chat, resume and stop routes on a real HTTP server listening on a loopback port,
 * reading each SSE reply with parse_events into event names and JSON data. The fixture builds a
 * GraphCache over a ScriptedModel and an InMemoryCheckpointer, resolves any non-empty project slug
 * to a temporary root, and hands the routes the same TurnRegistry the tests poll to see whether a
 * thread's turn still holds it. GateModel holds a model call until it is opened or stopped, so a
 * test can send a second turn, a stop or a dropped client while a turn is still running. The last
 * tests call TurnRegistry, turn_language and resolve_project directly.
 */
#include "corvantis/agent/chat_routes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "agent/graph_fakes.h"
#include "core/scoped_env.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/http/server.h"
#include "fakes/framework_recording_tool.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

using core::Json;
using namespace std::chrono_literals;

struct SseEvent {
  std::string event;
  Json data;
};

// Splits the body on blank lines; each record is expected to be an event line then one data line.
// Any trailing text with no closing blank line is dropped. Example: "event: done\ndata:
// {\"thread_id\":\"t1\"}\n\n" gives event "done" with data {"thread_id":"t1"}.
std::vector<SseEvent> parse_events(const std::string& body) {
  std::vector<SseEvent> events;
  std::size_t start = 0;
  while (start < body.size()) {
    const auto end = body.find("\n\n", start);
    if (end == std::string::npos) break;
    const std::string record = body.substr(start, end - start);
    const auto line_break = record.find('\n');
    EXPECT_TRUE(record.starts_with("event: ")) << record;
    // The name skips the 7 characters of "event: "; the data skips the newline plus the
    // 6-character data prefix.
    events.push_back({record.substr(7, line_break - 7), Json::parse(record.substr(line_break + 7))});
    start = end + 2;
  }
  return events;
}

std::vector<std::string> names(const std::vector<SseEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event);
  return out;
}

// The chat routes on a real server on loopback, over a graph with a scripted model.
class ChatRoutesTest : public ::testing::Test {
 protected:
  ChatRoutesTest() {
    // Both variables are unset so turns fall back to their defaults: the graph executor and,
    // without a language in the request, "en".
    env_.unset("CORVANTIS_LANGUAGE");
    env_.unset("CORVANTIS_EXECUTOR");
    // HOME points into a temporary folder for the life of the fixture.
    env_.set("HOME", home_.path().string());
    services_.graphs = std::make_shared<GraphCache>(testing::test_deps(model_, {}, store_));
    services_.user_stamp = [] { return std::nullopt; };
    http::Router agent;
    register_chat_routes(
        agent, registry_,
        [this](const std::string& slug) -> ProjectPair {
          if (slug.empty()) return {std::nullopt, std::nullopt};
          return {slug, root_.path().string()};
        },
        turns_);
    auto app = std::make_shared<http::Router>();
    app->mount("/api/agent", agent);
    http::ServerOptions options;
    // Port 0 lets the system pick a free port; bind() comes before the thread starts so port() is
    // known when url() builds addresses.
    options.port = 0;
    server_ = std::make_unique<http::Server>(app, options, pool_);
    server_->bind();
    thread_ = std::thread([this] { server_->run(); });
  }
  // The server is stopped and its thread joined before the members it uses are destroyed.
  ~ChatRoutesTest() override {
    server_->stop();
    thread_.join();
  }

  corvantis::testing::ClientResponse post(const std::string& path, const Json& body) {
    return corvantis::testing::http_post_json(url(path), body.dump());
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  std::vector<SseEvent> chat(const std::string& thread, const std::string& text) {
    return parse_events(post("/api/agent/chat", {{"thread_id", thread}, {"text", text}, {"project_id", "demo"}}).body);
  }
  // Starts a turn and gives up on it after half a second, while the model is still thinking.
  void chat_and_leave(const std::string& thread) {
    corvantis::testing::ClientRequest request;
    request.method = "POST";
    request.url = url("/api/agent/chat");
    request.headers = {{"Content-Type", "application/json"}};
    request.body = Json{{"thread_id", thread}, {"text", "hi"}, {"project_id", "demo"}}.dump();
    request.timeout = 500ms;
    corvantis::testing::http_request(request);
  }
  // Replaces the cache that services_ holds; the tests rely on later turns running on the new
  // model and tools.
  void use_model(std::shared_ptr<ChatModel> model, ToolSet tools = {}) {
    services_.graphs = std::make_shared<GraphCache>(testing::test_deps(std::move(model), std::move(tools), store_));
  }
  // Waits (bounded by the test's own limit) until the thread's turn has let go of the thread.
  bool freed(const std::string& thread) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (turns_->running(thread) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return !turns_->running(thread);
  }
  ThreadState state(const std::string& thread) {
    // Reads the checkpoint through the graph for "demo" at root_, the same pair the resolver hands
    // the routes.
    return services_.graphs->get_graph("demo", root_.path().string())->get_state(thread);
  }

  corvantis::testing::ScopedEnv env_;
  corvantis::testing::TempDir home_;
  corvantis::testing::TempDir root_;
  std::shared_ptr<testing::ScriptedModel> model_ = std::make_shared<testing::ScriptedModel>();
  std::shared_ptr<InMemoryCheckpointer> store_ = std::make_shared<InMemoryCheckpointer>();
  TurnServices services_;
  std::shared_ptr<TurnRegistry> turns_ = std::make_shared<TurnRegistry>();
  // The factory builds a GraphExecutor over services_ for the default executor; one test adds
  // another executor by name.
  ExecutorRegistry registry_{[this] { return std::make_unique<GraphExecutor>(services_); }};
  // At least two resident threads, up to 16, because tests keep one request open on a held turn
  // while sending others to the same server.
  core::WorkerPool pool_{core::WorkerPool::Options{.resident_threads = 2, .max_threads = 16, .idle_timeout = 5s}};
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// The "pt-BR" language is stored cut to "pt", and the stream and its event log both hold token,
// budget and done in that order.
TEST_F(ChatRoutesTest, ChatStreamsATurnAndStoresTheShortLanguage) {
  model_->say("hello there");
  auto response = post("/api/agent/chat", {{"thread_id", "t1"}, {"text", "hi"}, {"project_id", "demo"},
                                           {"project_root", "/ignored"}, {"language", "pt-BR"}});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "text/event-stream");
  EXPECT_EQ(response.header("cache-control"), "no-cache");
  EXPECT_EQ(response.header("x-accel-buffering"), "no");
  const auto events = parse_events(response.body);
  EXPECT_EQ(names(events), (std::vector<std::string>{"token", "budget", "done"}));
  EXPECT_EQ(events[0].data, (Json{{"text", "hello there"}, {"node", "agent"}}));
  EXPECT_EQ(events[2].data, (Json{{"thread_id", "t1"}}));

  const ThreadState saved = state("t1");
  EXPECT_EQ(saved.values.language, "pt");
  EXPECT_EQ(saved.values.project_id, "demo");
  EXPECT_EQ(saved.values.project_root, root_.path().string());
  // The event log of a project without _bmad-output/ sits under its .corvantis folder.
  const auto logged = EventLog(root_.path().string(), "t1", nullptr).tail();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged.back()["event"], "done");
}

TEST_F(ChatRoutesTest, ResumeAnswersAPauseAndNullStartsANewTurn) {
  auto ask = std::make_shared<testing::AskTool>();
  services_.graphs = std::make_shared<GraphCache>(testing::test_deps(model_, {ask}, store_));
  // The scripted call to ask_user pauses the turn, so the first stream ends with interrupt before
  // done.
  model_->call({testing::tool_call("c1", "ask_user", {{"question", "Name?"}})});
  auto first = parse_events(post("/api/agent/chat", {{"thread_id", "t2"}, {"text", "go"}, {"project_id", "demo"}}).body);
  EXPECT_EQ(names(first), (std::vector<std::string>{"tool_call", "budget", "interrupt", "done"}));

  model_->say("Hi Ada");
  auto resumed = parse_events(
      post("/api/agent/resume", {{"thread_id", "t2"}, {"resume_value", "Ada"}, {"project_id", "demo"}, {"language", "es"}}).body);
  EXPECT_EQ(names(resumed), (std::vector<std::string>{"tool_result", "token", "budget", "done"}));
  // The first turn had no language, so "en" was stored; the "es" sent with the resume is not
  // applied.
  EXPECT_EQ(state("t2").values.language, "en") << "a resume does not change the language";

  model_->say("Still here");
  // A null resume_value starts a new turn on the thread without adding a user message.
  auto again = parse_events(post("/api/agent/resume", {{"thread_id", "t2"}, {"resume_value", nullptr}, {"project_id", "demo"}}).body);
  EXPECT_EQ(names(again), (std::vector<std::string>{"token", "budget", "done"}));
  const auto sent = model_->requests().back().messages;
  // No new user message: the window the model sees ends at the newest human or tool message.
  EXPECT_EQ(sent[sent.size() - 2].content, R"({"answer": "Ada"})");
  EXPECT_EQ(state("t2").values.messages.size(), 5u) << "go, the call, its result and two answers";
}

TEST_F(ChatRoutesTest, MalformedBodiesAre422BeforeAnyStream) {
  // Missing text, a numeric thread_id, a missing resume_value and an array body each get 422 with
  // a detail, and the model is never called.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"/api/agent/chat", {{"thread_id", "t1"}}},
      {"/api/agent/chat", {{"thread_id", 5}, {"text", "x"}}},
      {"/api/agent/resume", {{"thread_id", "t1"}}},
      {"/api/agent/chat", Json::array()},
  };
  for (const auto& [path, body] : cases) {
    auto response = post(path, body);
    EXPECT_EQ(response.status, 422) << body.dump();
    EXPECT_TRUE(Json::parse(response.body).contains("detail")) << response.body;
  }
  EXPECT_TRUE(model_->requests().empty());
}

// Streams "thinking", then holds the call until open() or until the run is cancelled (at most ten
// seconds); an opened call answers from the script. Only the first `held` calls wait at the gate.
class GateModel : public testing::ScriptedModel {
 public:
  // held counts how many of the first calls stop at the gate; 0 makes the model behave as a plain
  // ScriptedModel.
  explicit GateModel(int held = 1) : held_(held) {}
  // held_ is read and decremented under the lock, so with held 1 only the first call waits even
  // when turns run on two threads at once. A waiting call streams "thinking", counts itself in
  // waiting, then sleeps until open(), a stop request or 10 s. On a stop it throws ModelCancelled;
  // otherwise, timed out or opened, it answers from the script.
  Message invoke(const ChatRequest& request, const ChunkCallback& on_chunk, std::stop_token stop) override {
    bool hold = false;
    {
      std::unique_lock lock(mutex_);
      hold = held_ > 0;
      if (hold) --held_;
    }
    if (hold) {
      on_chunk(MessageChunk{"thinking", {}});
      ++waiting;
      std::unique_lock lock(mutex_);
      gate_.wait_for(lock, stop, 10s, [this] { return open_; });
      // Read after the wait, so a stop that arrives together with open() still counts as
      // cancelled.
      cancelled = stop.stop_requested();
      finished = true;
      if (cancelled) throw ModelCancelled();
    }
    return ScriptedModel::invoke(request, on_chunk, stop);
  }
  void open() {
    // open_ is set under the mutex the waiter holds, so a notify sent between the waiter's check
    // and its sleep is not lost.
    std::lock_guard lock(mutex_);
    open_ = true;
    gate_.notify_all();
  }
  // Waits (bounded) until a held call is at the gate.
  void wait_for_call() const {
    // Returns after 10 s even when no call came; callers do not check which.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (waiting == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }
  std::atomic<int> waiting{0};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};

 private:
  std::mutex mutex_;
  std::condition_variable_any gate_;
  int held_;
  bool open_ = false;
};

// The client leaves while the call is held; the model sees the stop and throws, and the turn
// writes neither done nor error.
TEST_F(ChatRoutesTest, AClientThatGoesAwayCancelsTheTurnWithoutDoneOrError) {
  auto stalling = std::make_shared<GateModel>();
  use_model(stalling);
  chat_and_leave("gone");

  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!stalling->finished && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stalling->cancelled);
  // Gives the server side time to finish the turn before its log and snapshot are read.
  std::this_thread::sleep_for(100ms);
  std::vector<std::string> logged;
  for (const Json& record : EventLog(root_.path().string(), "gone", nullptr).tail()) logged.push_back(record["event"]);
  // The only record is the token event for the "thinking" chunk streamed before the wait.
  EXPECT_EQ(logged, std::vector<std::string>{"token"});
  EXPECT_EQ(services_.snapshots->get("gone"), Json::object());
}

TEST_F(ChatRoutesTest, ASecondTurnOnARunningThreadIsRefusedAndOtherThreadsGoOn) {
  auto gate = std::make_shared<GateModel>();
  use_model(gate);
  // The first turn on "busy" stays held at the gate until open(), keeping its thread's lease
  // taken.
  auto first = std::async(std::launch::async, [this] { return chat("busy", "one"); });
  gate->wait_for_call();

  const Json refusal{{"message", "A turn is already running for this thread"}};
  // A refusal is a 200 stream holding a single error event, for chat and for both kinds of resume.
  for (const auto& [path, body] : std::vector<std::pair<std::string, Json>>{
           {"/api/agent/chat", {{"thread_id", "busy"}, {"text", "two"}, {"project_id", "demo"}}},
           {"/api/agent/resume", {{"thread_id", "busy"}, {"resume_value", "yes"}, {"project_id", "demo"}}},
           {"/api/agent/resume", {{"thread_id", "busy"}, {"resume_value", nullptr}, {"project_id", "demo"}}}}) {
    auto response = post(path, body);
    EXPECT_EQ(response.status, 200);
    const auto events = parse_events(response.body);
    ASSERT_EQ(events.size(), 1u) << path << " " << response.body;
    EXPECT_EQ(events[0].event, "error");
    EXPECT_EQ(events[0].data, refusal);
  }
  // Another thread is not held up by the busy one.
  EXPECT_EQ(names(chat("free", "hello")).back(), "done");

  gate->open();
  const auto events = first.get();
  EXPECT_EQ(events.back().event, "done");
  EXPECT_EQ(events.back().data, (Json{{"thread_id", "busy"}}));
  // One human message, one answer; the refused turns stored nothing and called no model.
  const auto messages = state("busy").values.messages;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text(), "one");
  EXPECT_EQ(messages[1].type, MessageType::Ai);
  // Two calls in all: the held one on "busy" and the one on "free"; the refused requests reached
  // no model.
  EXPECT_EQ(gate->requests().size(), 2u) << "one call for each thread";
  std::vector<std::string> logged;
  for (const Json& record : EventLog(root_.path().string(), "busy", nullptr).tail()) logged.push_back(record["event"]);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "error"), 0) << "refusals are not written to the thread's log";
}

// Throws out of the executor, the way an unexpected failure leaves a turn.
class ThrowingExecutor : public ExecutorAdapter {
 public:
  std::string name() const override { return "throwing"; }
  void stream(const ExecutorRequest&, http::SseStream&) override { throw std::runtime_error("executor broke"); }
};

// Five ways a turn ends: normal finish, model failure, a pause at ask_user, an exception from the
// executor and a client that leaves. After each, the thread must be freed and a new turn on it
// must end in done. gate has no held calls, so it answers straight from its script.
TEST_F(ChatRoutesTest, EveryWayATurnEndsFreesItsThread) {
  auto gate = std::make_shared<GateModel>(0);
  auto ask = std::make_shared<testing::AskTool>();
  use_model(gate, {ask});
  registry_.register_executor("throwing", [] { return std::make_unique<ThrowingExecutor>(); });

  struct Exit {
    std::string thread;
    std::function<void()> run_turn;
  };
  const std::vector<Exit> exits = {
      {"finished", [&] { gate->say("done now"); chat("finished", "hi"); }},
      {"failed", [&] { gate->fail("provider down"); EXPECT_EQ(names(chat("failed", "hi")).back(), "error"); }},
      {"paused",
       [&] {
         gate->call({testing::tool_call("c1", "ask_user", {{"question", "Name?"}})});
         EXPECT_EQ(names(chat("paused", "hi")), (std::vector<std::string>{"tool_call", "budget", "interrupt", "done"}));
       }},
      {"threw",
       [&] {
         // CORVANTIS_EXECUTOR picks the executor by the name registered above; it is unset at once
         // so the follow-up turn runs on the graph again.
         env_.set("CORVANTIS_EXECUTOR", "throwing");
         chat("threw", "hi");
         env_.unset("CORVANTIS_EXECUTOR");
       }},
      {"left",
       [&] {
         auto held = std::make_shared<GateModel>();
         // A separate GateModel with one held call makes this turn stall; gate is put back for the
         // follow-up turn.
         use_model(held, {ask});
         chat_and_leave("left");
         use_model(gate, {ask});
       }},
  };
  for (const Exit& exit : exits) {
    exit.run_turn();
    EXPECT_TRUE(freed(exit.thread)) << exit.thread;
    // Each follow-up turn needs its own scripted answer.
    gate->say("next");
    EXPECT_EQ(names(chat(exit.thread, "again")).back(), "done") << exit.thread;
  }
}

// Stopping a held call ends the stream with token then done marked stopped, with no budget event,
// and the same thread then takes a new turn.
TEST_F(ChatRoutesTest, StopCancelsAStalledModelCallAndTheThreadGoesOn) {
  auto gate = std::make_shared<GateModel>();
  use_model(gate);
  auto turn = std::async(std::launch::async, [this] { return chat("halt", "first"); });
  gate->wait_for_call();

  auto stop = post("/api/agent/threads/halt/stop", Json::object());
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(Json::parse(stop.body), (Json{{"ok", true}, {"thread_id", "halt"}, {"stopped", true}}));
  const auto events = turn.get();
  EXPECT_EQ(names(events), (std::vector<std::string>{"token", "done"}));
  EXPECT_EQ(events.back().data, (Json{{"thread_id", "halt"}, {"stopped", true}}));
  EXPECT_TRUE(gate->cancelled);
  EXPECT_TRUE(freed("halt"));

  // Nothing runs now: a stop answers false, also for a thread never seen.
  for (const std::string thread : {"halt", "never-seen"}) {
    EXPECT_EQ(Json::parse(post("/api/agent/threads/" + thread + "/stop", Json::object()).body),
              (Json{{"ok", true}, {"thread_id", thread}, {"stopped", false}}));
  }
  gate->say("second answer");
  EXPECT_EQ(names(chat("halt", "second")).back(), "done");
  std::vector<std::string> texts;
  for (const Message& message : state("halt").values.messages) texts.push_back(message.text());
  // The stopped turn kept its human message but stored no assistant reply.
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "second answer"}));
}

// Waits until its call is told to stop; reports whether it was.
class WaitingTool : public Tool {
 public:
  ToolDefinition definition() const override { return {"wait", "waits for a stop", Json::object()}; }
  Json invoke(const Json&, ToolContext& ctx) override {
    started = true;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!ctx.stop.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    told_to_stop = ctx.stop.stop_requested();
    return Json{{"error", "stopped"}};
  }
  std::atomic<bool> started{false};
  std::atomic<bool> told_to_stop{false};
};

// A stop during a tool call reaches the tool through ctx.stop; on the next turn the model must see
// a tool message for the interrupted call w1.
TEST_F(ChatRoutesTest, StopReachesARunningToolAndTheNextTurnHealsItsCall) {
  auto model = std::make_shared<testing::ScriptedModel>();
  auto tool = std::make_shared<WaitingTool>();
  use_model(model, {tool});
  model->call({testing::tool_call("w1", "wait")});
  auto turn = std::async(std::launch::async, [this] { return chat("tool-stop", "wait for it"); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!tool->started && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);

  EXPECT_EQ(Json::parse(post("/api/agent/threads/tool-stop/stop", Json::object()).body)["stopped"], true);
  const auto events = turn.get();
  EXPECT_TRUE(tool->told_to_stop);
  EXPECT_EQ(events.back().event, "done");
  EXPECT_EQ(events.back().data["stopped"], true);

  model->say("carrying on");
  EXPECT_EQ(names(chat("tool-stop", "go on")).back(), "done");
  // The call the stop cut short has a result in what the model sees next.
  bool answered = false;
  const auto requests = model->requests();  // returned by value: kept alive for the loop
  for (const Message& sent : requests.back().messages) answered |= sent.type == MessageType::Tool && sent.tool_call_id == "w1";
  EXPECT_TRUE(answered);
}

TEST(TurnRegistry, OneLeasePerThreadUntilReleased) {
  TurnRegistry turns;
  // begin returns an empty value while the thread already has a lease.
  auto first = turns.begin("t");
  ASSERT_TRUE(first);
  EXPECT_FALSE(turns.begin("t"));
  // That lease is a temporary destroyed at the end of the statement, which frees "other" at once.
  EXPECT_TRUE(turns.begin("other"));  // taken and let go at once
  EXPECT_FALSE(turns.running("other"));

  auto moved = std::make_unique<TurnRegistry::Lease>(std::move(*first));
  first.reset();  // the moved-from lease lets nothing go
  EXPECT_TRUE(turns.running("t"));
  // stop on a running thread returns true and trips the stop token held by that turn's lease.
  EXPECT_TRUE(turns.stop("t"));
  EXPECT_TRUE(moved->stop_token().stop_requested());
  moved->release();
  EXPECT_FALSE(turns.running("t"));

  auto next = turns.begin("t");
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->stop_token().stop_requested()) << "a stop belongs to the turn it was sent to";
  moved.reset();
  EXPECT_TRUE(turns.running("t")) << "an old lease never frees a newer turn";
  next.reset();
  // With no turn running, stop reports false.
  EXPECT_FALSE(turns.stop("t"));
}

// Cuts at the first hyphen; an absent or empty language falls back to CORVANTIS_LANGUAGE, also
// cut, then to "en", and an explicit language wins over the variable.
TEST(TurnLanguage, CutsAtTheFirstHyphen) {
  corvantis::testing::ScopedEnv env;
  env.unset("CORVANTIS_LANGUAGE");
  EXPECT_EQ(turn_language("es-MX"), "es");
  EXPECT_EQ(turn_language(std::nullopt), "en");
  env.set("CORVANTIS_LANGUAGE", "fr-CA");
  EXPECT_EQ(turn_language(""), "fr");
  EXPECT_EQ(turn_language("de"), "de");
}

// An empty slug returns no project and no root without calling the tool. Otherwise the slug is
// kept and the root comes from the status JSON: project.local_path first, the top-level local_path
// when that is empty, and none when project is not an object or the tool exits non-zero.
TEST(ResolveProject, TakesTheRootFromTheProjectStatus) {
  corvantis::testing::ScopedEnv env;
  env.unset("BMAD_SECRETS_PROVIDER");
  corvantis::testing::RecordingTool tool;
  framework::BmadAdapter adapter(framework::BmadLocation{tool.path(), std::nullopt});

  EXPECT_EQ(resolve_project(adapter, ""), ProjectPair(std::nullopt, std::nullopt));
  EXPECT_TRUE(tool.calls().empty());

  struct Case {
    Json status;
    int exit_code;
    OptionalText root;
  };
  const std::vector<Case> cases = {
      {{{"project", {{"slug", "demo"}, {"local_path", "/p/inner"}}}, {"local_path", "/p/outer"}}, 0, "/p/inner"},
      {{{"project", {{"slug", "demo"}, {"local_path", ""}}}, {"local_path", "/p/outer"}}, 0, "/p/outer"},
      {{{"project", "not an object"}}, 0, std::nullopt},
      {{{"detail", "unknown project"}}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every call of the recorded tool gets this output, error text and exit code.
    tool.reply_default({c.status.dump(), c.exit_code ? "no such project" : "", c.exit_code});
    EXPECT_EQ(resolve_project(adapter, "demo"), ProjectPair("demo", c.root)) << c.status.dump();
  }
}

}  // namespace
}  // namespace corvantis::agent
