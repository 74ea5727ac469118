// The conversation store's costs: save time per step for threads of 10, 100 and 1,000 messages, the
// database growth under the reference workload (one thread, runs of a three-node loop with 20 tool
// calls: one input snapshot, then summarize, agent and tools 20 times = 61 snapshots per run), and the
// time to load the latest state of a long thread.
//
//   checkpoint_bench [runs=1000] [directory=a fresh temporary one]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/agent/store/sqlite.h"
#include "corvantis/agent/store/sqlite_checkpointer.h"

namespace {

using namespace corvantis;
using agent::AgentState;
using agent::Message;
using agent::StateUpdate;
using core::Json;
using Clock = std::chrono::steady_clock;

// One input step plus three steps per tool call gives 1 + 3 * 20 = 61 saves per run, the constant
// used in workload().
constexpr int kToolCalls = 20;
constexpr std::size_t kModelWindow = 40;  // messages the summarize step hands the model

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Adds the database file and its -wal file. A missing file sets the error code instead of throwing
// and is skipped, so the result is 0 when neither exists.
std::int64_t bytes_of(const std::filesystem::path& db) {
  std::int64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    auto size = std::filesystem::file_size(db.string() + suffix, ec);
    if (!ec) total += static_cast<std::int64_t>(size);
  }
  return total;
}

Message human(int run) {
  return Message::human("Run " + std::to_string(run) +
                        ": please update the request handler in src/module.cpp so that it validates its input, "
                        "then add a test for the empty case.");
}

// The call id matches the one tool_result() builds for the same run and call, so each tool result
// answers its call.
Message ai_call(int run, int call) {
  std::string id = "call_" + std::to_string(run) + "_" + std::to_string(call);
  Message m = Message::ai("Reading the next file.",
                          {agent::ToolCall{id, "read_file", Json{{"path", "src/module/part_" + std::to_string(call) + ".cpp"}}}});
  m.usage = Json{{"input_tokens", 5200 + call}, {"output_tokens", 48}, {"input_token_details", {{"cache_read", 5000}}}};
  return m;
}

// Appends a fixed code snippet until the text is at least 300 characters, then closes the JSON
// string, so every tool message has at least that size.
Message tool_result(int run, int call) {
  std::string text = "{\"path\": \"src/module/part_" + std::to_string(call) + ".cpp\", \"content\": \"";
  while (text.size() < 300) text += "int handle(const Request& r) { return validate(r) ? 0 : 1; } ";
  return Message::tool("call_" + std::to_string(run) + "_" + std::to_string(call), "read_file", text + "\"}");
}

// Drives one thread through the three nodes, saving after every step as the runtime does.
class Driver {
 public:
  // Holds the store by reference, so the store must outlive the driver.
  Driver(agent::Checkpointer& store, std::string thread) : store_(store), thread_(std::move(thread)) {}

  // Applies the update to the in-memory state, then saves the whole state together with only the
  // new messages; save_micros_ counts only save() time. step_ is pre-incremented, so the first
  // step is 1.
  void step(StateUpdate update, const char* node) {
    agent::apply_update(state_, update);
    Json metadata{{"source", "loop"}, {"step", ++step_}, {"node", node}};
    auto start = Clock::now();
    store_.save(thread_, state_, update.messages, metadata);
    save_micros_ += micros_since(start);
  }

  // Time spent inside save() since the last call.
  double take_save_micros() { return std::exchange(save_micros_, 0.0); }

  // Sets the project fields with each run's human message.
  void input(int run) {
    StateUpdate update;
    update.messages = {human(run)};
    update.project_id = std::optional<std::string>("demo");
    update.project_root = std::optional<std::string>("/home/user/projects/demo");
    update.language = std::optional<std::string>("en");
    step(update, "input");
  }

  // Hands on at most the last kModelWindow messages: with 100 messages, from is 60 and messages 60
  // to 99 are copied; with 30 messages, from is 0 and all are copied.
  void summarize() {
    StateUpdate update;
    std::size_t from = state_.messages.size() > kModelWindow ? state_.messages.size() - kModelWindow : 0;
    update.summarized_messages = std::vector<Message>(state_.messages.begin() + static_cast<std::ptrdiff_t>(from),
                                                      state_.messages.end());
    step(update, "summarize");
  }

  // The budget is cumulative over every model call of the driver: after 3 calls it is 15600 input
  // tokens, 144 output tokens and a cost of 0.0495.
  void agent_step(int run, int call) {
    StateUpdate update;
    update.messages = {ai_call(run, call)};
    ++model_calls_;
    update.budget = Json{{"input_tokens", 5200 * model_calls_},
                         {"output_tokens", 48 * model_calls_},
                         {"cost_usd", 0.0165 * static_cast<double>(model_calls_)},
                         {"turns", run + 1}};
    step(update, "agent");
  }

  void tools(int run, int call) {
    StateUpdate update;
    update.messages = {tool_result(run, call)};
    step(update, "tools");
  }

  // A run adds 41 messages (one human, then an AI call and a tool result for each of the 20
  // calls), which is the 41 in save_cost().
  void run(int run) {
    input(run);
    for (int call = 0; call < kToolCalls; ++call) {
      summarize();
      agent_step(run, call);
      tools(run, call);
    }
  }

  std::size_t messages() const { return state_.messages.size(); }

 private:
  agent::Checkpointer& store_;
  std::string thread_;
  AgentState state_;
  long step_ = 0;
  long model_calls_ = 0;
  double save_micros_ = 0;
};

// Mean save time of a thread holding about `messages` messages: the thread is filled first, then
// 300 more steps are timed.
void save_cost(const std::filesystem::path& dir, std::size_t messages) {
  // Whole runs are added while another fits, then single tool messages make up the rest. For 100:
  // two runs reach 82 and a third would reach 123, so 18 tool messages bring it to 100. For 10: no
  // run fits, so 10 tool messages.
  std::filesystem::path db = dir / ("save_" + std::to_string(messages) + ".db");
  agent::SqliteCheckpointer store(db);
  Driver driver(store, "thread");
  int run = 0;
  while (driver.messages() + 41 <= messages) driver.run(run++);
  while (driver.messages() < messages) driver.tools(run, static_cast<int>(driver.messages()));
  constexpr int kSteps = 300;
  // Discards the save time spent while filling, so only the 300 steps below are averaged.
  driver.take_save_micros();
  // 100 rounds of three steps; the agent and tools steps add 200 messages during the timing.
  for (int i = 0; i < kSteps / 3; ++i) {
    driver.summarize();
    driver.agent_step(run, i);
    driver.tools(run, i);
  }
  std::printf("save, thread of %5zu messages: %7.1f us per step (mean of %d)\n", messages,
              driver.take_save_micros() / kSteps, kSteps);
}

// Mean milliseconds per latest() call over 20 loads; count is the message total from the last
// load.
void load_cost(agent::Checkpointer& store, const char* label) {
  constexpr int kLoads = 20;
  std::size_t count = 0;
  auto start = Clock::now();
  for (int i = 0; i < kLoads; ++i) count = store.latest("thread")->state.messages.size();
  std::printf("latest() of %s (%zu messages): %.2f ms (mean of %d)\n", label, count, micros_since(start) / 1000 / kLoads,
              kLoads);
}

void workload(const std::filesystem::path& dir, int runs) {
  std::filesystem::path db = dir / "workload.db";
  agent::SqliteCheckpointer store(db);
  Driver driver(store, "thread");
  auto start = Clock::now();
  for (int run = 0; run < runs; ++run) driver.run(run);
  double seconds = micros_since(start) / 1e6;
  double save_micros = driver.take_save_micros();
  {
    // The TRUNCATE checkpoint moves the write-ahead log into the main file and empties it; the
    // scope closes this connection before the files are measured.
    agent::sqlite::Connection checkpoint(db);
    checkpoint.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::int64_t bytes = bytes_of(db);
  long long snapshots = 61LL * runs;
  // Wall time includes the driver's own state updates; the save figure is the time inside save().
  std::printf("workload: %d runs x 61 snapshots = %lld snapshots, %zu messages, %.1f s wall, %.1f us per save\n", runs,
              snapshots, driver.messages(), seconds, save_micros / static_cast<double>(snapshots));
  std::printf("workload: database %.2f MB, %.0f bytes per snapshot\n", static_cast<double>(bytes) / 1e6,
              static_cast<double>(bytes) / static_cast<double>(snapshots));
  load_cost(store, "the workload thread");
}

// Each turn adds two messages, so the thread ends with 2,000; every save passes only the turn's
// two new messages.
void thousand_turns(const std::filesystem::path& dir) {
  agent::SqliteCheckpointer store(dir / "turns.db");
  AgentState state;
  for (int turn = 0; turn < 1000; ++turn) {
    StateUpdate update;
    update.messages = {human(turn), Message::ai("Done: the handler validates its input and the test passes.")};
    agent::apply_update(state, update);
    store.save("thread", state, update.messages, Json{{"step", turn}});
  }
  load_cost(store, "a 1,000-turn thread");
}

}  // namespace

// A directory given on the command line is created if needed and kept; otherwise a fresh one comes
// from mkdtemp.
int main(int argc, char** argv) {
  int runs = argc > 1 ? std::stoi(argv[1]) : 1000;
  std::filesystem::path dir;
  if (argc > 2) {
    dir = argv[2];
    std::filesystem::create_directories(dir);
  } else {
    char pattern[] = "/tmp/checkpoint-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  for (std::size_t messages : {10, 100, 1000}) save_cost(dir, messages);
  thousand_turns(dir);
  workload(dir, runs);
  // Removes only the directory that mkdtemp created.
  if (argc <= 2) std::filesystem::remove_all(dir);
  return 0;
}
