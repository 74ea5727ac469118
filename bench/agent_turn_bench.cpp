// Events per second through a whole agent turn, event log included: the fake provider streams N tokens
// at once, the real backend turns them into Server-Sent Events, and a client reads until `done`. The
// same stream consumed by the model client alone gives the baseline; the difference per event is what
// the graph, the bridge, the event log and the HTTP layer add.
// Usage: agent_turn_bench [tokens=20000] [runs=5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <vector>

#include "corvantis/agent/models/anthropic_chat_model.h"
#include "corvantis/core/json.h"
#include "fakes/backend_process.h"
#include "fakes/fake_model_provider.h"

using namespace corvantis;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Time for the model client alone to take the whole stream.
double client_only(testing::FakeModelProvider& provider, int tokens, long& pieces) {
  provider.enqueue(testing::FakeReply::tokens(tokens));
  agent::models::AnthropicOptions options;
  options.base_url = provider.anthropic_base_url();
  options.model = "claude-sonnet-4-6";
  options.api_key = "bench";
  agent::models::AnthropicChatModel model(options);
  agent::ChatRequest request;
  request.messages = {agent::Message::human("go")};
  pieces = 0;
  auto start = Clock::now();
  model.invoke(request, [&](const agent::MessageChunk&) { ++pieces; }, std::stop_token());
  return seconds_since(start);
}

// Time for a whole turn through the backend, and the number of events received.
double whole_turn(testing::FakeModelProvider& provider, const testing::BackendProcess& backend, int tokens, int run,
                  long& events) {
  provider.enqueue(testing::FakeReply::tokens(tokens));
  testing::ClientRequest request{.method = "POST", .url = backend.url("/api/agent/chat"), .timeout = std::chrono::seconds(300)};
  request.headers = {{"Content-Type", "application/json"}};
  request.body = core::Json{{"thread_id", "bench-" + std::to_string(run)}, {"text", "go"}}.dump();
  auto start = Clock::now();
  testing::ClientResponse response = testing::http_request(request);
  double elapsed = seconds_since(start);
  events = 0;
  for (std::size_t at = response.body.find("event: "); at != std::string::npos; at = response.body.find("event: ", at + 1)) ++events;
  if (response.body.find("event: done") == std::string::npos) {
    std::fprintf(stderr, "turn did not finish: %s\n", response.body.substr(0, 300).c_str());
    std::exit(1);
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int tokens = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  testing::FakeModelProvider provider;
  testing::BackendProcess backend({{"ANTHROPIC_API_KEY", "bench"}, {"ANTHROPIC_BASE_URL", provider.anthropic_base_url()}});
  if (!backend.start()) {
    std::fprintf(stderr, "backend did not start\n%s\n", backend.stderr_text().c_str());
    return 1;
  }
  std::printf("tokens per turn: %d, runs: %d\n", tokens, runs);
  for (int run = 0; run < runs; ++run) {
    long pieces = 0, events = 0;
    double alone = client_only(provider, tokens, pieces);
    double turn = whole_turn(provider, backend, tokens, run, events);
    std::printf("run %d: client alone %.3f s (%ld pieces); whole turn %.3f s, %ld events = %.0f events/s; "
                "added %.2f us per event\n",
                run + 1, alone, pieces, turn, events, events / turn, (turn - alone) * 1e6 / events);
  }
  return 0;
}
