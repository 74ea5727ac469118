#include "corvantis/agent/chat_routes.h"

#include <gtest/gtest.h>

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

std::vector<SseEvent> parse_events(const std::string& body) {
  std::vector<SseEvent> events;
  std::size_t start = 0;
  while (start < body.size()) {
    const auto end = body.find("\n\n", start);
    if (end == std::string::npos) break;
    const std::string record = body.substr(start, end - start);
    const auto line_break = record.find('\n');
    EXPECT_TRUE(record.starts_with("event: ")) << record;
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
    env_.unset("CORVANTIS_LANGUAGE");
    env_.unset("CORVANTIS_EXECUTOR");
    env_.set("HOME", home_.path().string());
    services_.graphs = std::make_shared<GraphCache>(testing::test_deps(model_, {}, store_));
    services_.user_stamp = [] { return std::nullopt; };
    http::Router agent;
    register_chat_routes(agent, registry_, [this](const std::string& slug) -> ProjectPair {
      if (slug.empty()) return {std::nullopt, std::nullopt};
      return {slug, root_.path().string()};
    });
    auto app = std::make_shared<http::Router>();
    app->mount("/api/agent", agent);
    http::ServerOptions options;
    options.port = 0;
    server_ = std::make_unique<http::Server>(app, options, pool_);
    server_->bind();
    thread_ = std::thread([this] { server_->run(); });
  }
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
  ThreadState state(const std::string& thread) {
    return services_.graphs->get_graph("demo", root_.path().string())->get_state(thread);
  }

  corvantis::testing::ScopedEnv env_;
  corvantis::testing::TempDir home_;
  corvantis::testing::TempDir root_;
  std::shared_ptr<testing::ScriptedModel> model_ = std::make_shared<testing::ScriptedModel>();
  std::shared_ptr<InMemoryCheckpointer> store_ = std::make_shared<InMemoryCheckpointer>();
  TurnServices services_;
  ExecutorRegistry registry_{[this] { return std::make_unique<GraphExecutor>(services_); }};
  core::WorkerPool pool_{core::WorkerPool::Options{.resident_threads = 2, .max_threads = 16, .idle_timeout = 5s}};
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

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
  model_->call({testing::tool_call("c1", "ask_user", {{"question", "Name?"}})});
  auto first = parse_events(post("/api/agent/chat", {{"thread_id", "t2"}, {"text", "go"}, {"project_id", "demo"}}).body);
  EXPECT_EQ(names(first), (std::vector<std::string>{"tool_call", "budget", "interrupt", "done"}));

  model_->say("Hi Ada");
  auto resumed = parse_events(
      post("/api/agent/resume", {{"thread_id", "t2"}, {"resume_value", "Ada"}, {"project_id", "demo"}, {"language", "es"}}).body);
  EXPECT_EQ(names(resumed), (std::vector<std::string>{"tool_result", "token", "budget", "done"}));
  EXPECT_EQ(state("t2").values.language, "en") << "a resume does not change the language";

  model_->say("Still here");
  auto again = parse_events(post("/api/agent/resume", {{"thread_id", "t2"}, {"resume_value", nullptr}, {"project_id", "demo"}}).body);
  EXPECT_EQ(names(again), (std::vector<std::string>{"token", "budget", "done"}));
  const auto sent = model_->requests().back().messages;
  // No new user message: the window the model sees ends at the newest human or tool message.
  EXPECT_EQ(sent[sent.size() - 2].content, R"({"answer": "Ada"})");
  EXPECT_EQ(state("t2").values.messages.size(), 5u) << "go, the call, its result and two answers";
}

TEST_F(ChatRoutesTest, MalformedBodiesAre422BeforeAnyStream) {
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

// Streams one piece, then waits until the run is cancelled (at most ten seconds).
class StallingModel : public testing::ScriptedModel {
 public:
  Message invoke(const ChatRequest&, const ChunkCallback& on_chunk, std::stop_token stop) override {
    on_chunk(MessageChunk{"thinking", {}});
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    cancelled = stop.stop_requested();
    finished = true;
    if (cancelled) throw ModelCancelled();
    return Message::ai("too late");
  }
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
};

TEST_F(ChatRoutesTest, AClientThatGoesAwayCancelsTheTurnWithoutDoneOrError) {
  auto stalling = std::make_shared<StallingModel>();
  services_.graphs = std::make_shared<GraphCache>(testing::test_deps(stalling, {}, store_));
  corvantis::testing::ClientRequest request;
  request.method = "POST";
  request.url = url("/api/agent/chat");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = Json{{"thread_id", "gone"}, {"text", "hi"}, {"project_id", "demo"}}.dump();
  request.timeout = 500ms;
  corvantis::testing::http_request(request);  // gives up while the model is still thinking

  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!stalling->finished && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stalling->cancelled);
  std::this_thread::sleep_for(100ms);
  std::vector<std::string> logged;
  for (const Json& record : EventLog(root_.path().string(), "gone", nullptr).tail()) logged.push_back(record["event"]);
  EXPECT_EQ(logged, std::vector<std::string>{"token"});
  EXPECT_EQ(services_.snapshots->get("gone"), Json::object());
}

TEST(TurnLanguage, CutsAtTheFirstHyphen) {
  corvantis::testing::ScopedEnv env;
  env.unset("CORVANTIS_LANGUAGE");
  EXPECT_EQ(turn_language("es-MX"), "es");
  EXPECT_EQ(turn_language(std::nullopt), "en");
  env.set("CORVANTIS_LANGUAGE", "fr-CA");
  EXPECT_EQ(turn_language(""), "fr");
  EXPECT_EQ(turn_language("de"), "de");
}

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
    tool.reply_default({c.status.dump(), c.exit_code ? "no such project" : "", c.exit_code});
    EXPECT_EQ(resolve_project(adapter, "demo"), ProjectPair("demo", c.root)) << c.status.dump();
  }
}

}  // namespace
}  // namespace corvantis::agent
