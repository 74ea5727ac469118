// A fake model provider on 127.0.0.1 that speaks both streaming wire formats, chosen by the request
// path: the Anthropic Messages API (any path ending in /v1/messages) and OpenAI chat completions
// (any path ending in /chat/completions, which covers OpenAI, Azure deployments and the hosted proxy).
// Any other path answers 404.
//
// Each test scripts the answers: enqueue() appends replies to one queue and every model request takes
// the next one, in arrival order. With the queue empty a request answers 500 with the error text
// "fake model provider: no scripted reply" (set_default_reply() changes that). Every request is
// recorded: method, path, query, headers and the parsed JSON body.
//
// Point a client or the real backend at it:
//   ANTHROPIC_BASE_URL    = anthropic_base_url()   (requests to {base}/v1/messages)
//   OPENAI_BASE_URL       = openai_base_url()      (requests to {base}/chat/completions)
//   AZURE_OPENAI_ENDPOINT = azure_endpoint()       (requests to {endpoint}/openai/deployments/...)
//   CORVANTIS_LICENSE_BASE_URL = base_url()        (hosted proxy paths)
//
// Thread-safe: requests are served one thread per connection, so concurrent calls are answered in
// parallel; enqueue() and requests() may be called from any thread. The destructor wakes stalled
// replies and closes every connection.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/core/json.h"
#include "fakes/net_fake_server.h"

namespace corvantis::testing {

struct FakeUsage {
  long long input = 10;  // fresh input tokens (Anthropic) or prompt tokens including cached (OpenAI)
  long long output = 5;
  long long cache_read = 0;
  long long cache_creation = 0;  // Anthropic only
};

struct FakeToolCall {
  std::string id;
  std::string name;
  std::string args_json;  // sent split into `pieces` deltas
  int pieces = 3;
};

// One scripted answer.
struct FakeReply {
  enum class Kind { Stream, Error, Disconnect, Stall };
  Kind kind = Kind::Stream;
  std::vector<std::string> text_pieces;  // streamed as one delta each
  std::vector<FakeToolCall> tool_calls;
  FakeUsage usage;
  bool one_write = false;                // the whole stream in a single write (benchmarks)
  int status = 200;                      // Error
  std::string error_type;                // Error: e.g. "rate_limit_error"
  std::string error_message;             // Error
  std::vector<std::pair<std::string, std::string>> headers;  // Error: e.g. retry-after
  std::chrono::milliseconds stall{0};    // Stall: how long to hang after the text pieces

  // Streamed text, split after every space so it arrives in several deltas.
  static FakeReply text(const std::string& text, FakeUsage usage = {});
  // Tool calls (after optional text); each call's arguments arrive in several deltas.
  static FakeReply tools(std::vector<FakeToolCall> calls, const std::string& text = "", FakeUsage usage = {});
  // An error answer with the provider's JSON error body.
  static FakeReply error(int status, const std::string& type, const std::string& message,
                         std::vector<std::pair<std::string, std::string>> headers = {});
  // `count` copies of `token` as deltas, written to the socket all at once.
  static FakeReply tokens(int count, const std::string& token = "tok ");
  // Streams `text` as deltas, then drops the connection without ending the stream.
  static FakeReply disconnect_after(const std::string& text);
  // Streams `text` as deltas, then sends nothing for `limit` (or until the server stops).
  static FakeReply stall_after(const std::string& text, std::chrono::milliseconds limit);
};

struct FakeModelRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after '?', "" when none
  NetFakeHeaders headers;  // names lower-cased
  core::Json body;    // parsed JSON (discarded when not JSON)
  std::string header(std::string_view name) const;  // "" when absent
  bool anthropic() const;  // a Messages API request
};

class FakeModelProvider {
 public:
  FakeModelProvider();
  FakeModelProvider(const FakeModelProvider&) = delete;
  FakeModelProvider& operator=(const FakeModelProvider&) = delete;

  std::string base_url() const;            // http://127.0.0.1:<port>
  std::string anthropic_base_url() const { return base_url(); }
  std::string openai_base_url() const { return base_url() + "/v1"; }
  std::string azure_endpoint() const { return base_url(); }

  void enqueue(FakeReply reply);
  // The reply used whenever the queue is empty (instead of the 500 answer).
  void set_default_reply(FakeReply reply);
  // Replies not yet taken.
  std::size_t pending() const;
  // Model requests received so far, in arrival order.
  std::vector<FakeModelRequest> requests() const;

  // Answers one model request as the server does; other fakes that serve a model route (the account
  // service's proxy) hand their requests here.
  void handle(const NetFakeRequest& request, NetFakeConnection& connection);

 private:
  FakeReply next_reply();

  mutable std::mutex mutex_;
  std::deque<FakeReply> queue_;
  std::optional<FakeReply> default_reply_;
  std::vector<FakeModelRequest> requests_;
  std::unique_ptr<NetFakeServer> server_;  // last: stopped before the members above go away
};

}  // namespace corvantis::testing
