// In-process fakes for agent runtime tests: a scripted chat model, small tools (echo, failing,
// asking, counting), a plain budget fold, a recording observer and a recording SSE stream.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "corvantis/agent/graph.h"
#include "corvantis/agent/in_memory_checkpointer.h"
#include "corvantis/http/sse.h"

namespace corvantis::agent::testing {

using core::Json;

// Answers each call with the next scripted message (a plain "ok" once the script runs out), streaming
// its text and then one fragment per tool call. Records every request.
class ScriptedModel : public ChatModel {
 public:
  explicit ScriptedModel(std::string provider = "anthropic") : provider_(std::move(provider)) {}
  std::string provider() const override { return provider_; }
  std::string model() const override { return "test-model"; }
  Message invoke(const ChatRequest& request, const ChunkCallback& on_chunk, std::stop_token stop) override;

  void say(const std::string& text, Json usage = default_usage());
  void call(std::vector<ToolCall> calls, Json usage = default_usage());
  void fail(const std::string& message);
  std::vector<ChatRequest> requests() const;

  static Json default_usage() {
    return Json{{"input_tokens", 100}, {"output_tokens", 10}, {"input_token_details", {{"cache_read", 0}, {"cache_creation", 0}}}};
  }

 private:
  struct Step {
    Message answer;
    std::optional<std::string> error;
  };
  std::string provider_;
  mutable std::mutex mutex_;
  std::deque<Step> script_;
  std::vector<ChatRequest> requests_;
};

ToolCall tool_call(std::string id, std::string name, Json args = Json::object());

// Returns {"echo": args}, or, with a fixed answer, that answer.
class EchoTool : public Tool {
 public:
  explicit EchoTool(std::string name = "echo", std::optional<Json> answer = std::nullopt)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  ToolDefinition definition() const override { return {name_, "echoes", Json::object()}; }
  Json invoke(const Json& args, ToolContext& ctx) override;
  int calls() const { return calls_; }

 private:
  std::string name_;
  std::optional<Json> answer_;
  std::atomic<int> calls_{0};
};

class FailingTool : public Tool {
 public:
  ToolDefinition definition() const override { return {"explode", "always fails", Json::object()}; }
  Json invoke(const Json&, ToolContext&) override { throw std::runtime_error("boom"); }
};

// Asks a question through interrupt() and answers with what came back; counts its starts.
class AskTool : public Tool {
 public:
  ToolDefinition definition() const override { return {"ask_user", "asks", Json::object()}; }
  Json invoke(const Json& args, ToolContext& ctx) override;
  int starts() const { return starts_; }

 private:
  std::atomic<int> starts_{0};
};

// Adds input and output tokens, counts turns, and charges a cent per call with usage.
Json plain_fold(const Json& budget, const Json& usage, const std::string& model);

GraphDeps test_deps(std::shared_ptr<ChatModel> model, ToolSet tools, std::shared_ptr<Checkpointer> checkpointer);

// Records what the graph streams, as readable lines ("chunk agent hello", "update agent", ...).
class RecordingObserver : public GraphObserver {
 public:
  void on_message_chunk(const MessageChunk& chunk, const std::string& node) override;
  void on_message(const Message& message, const std::string& node) override;
  void on_update(const std::string& node, const StateUpdate& update) override;
  void on_interrupt(const std::vector<Json>& values) override;
  void on_custom(const Json& record) override;
  std::vector<std::string> lines;
  std::vector<Json> interrupts;
};

// Keeps every record sent; can play a client that has gone away.
class RecordingSse : public http::SseStream {
 public:
  struct Record {
    std::string event;
    Json data;
  };
  void set_header(std::string_view, std::string_view) override {}
  bool send(std::string_view event, const Json& data) override;
  bool send_raw(std::string_view) override { return !closed(); }
  bool closed() const override { return closed_; }
  bool wait_closed(std::chrono::milliseconds timeout) override;
  void close() { closed_ = true; }
  // Forgets the records and reopens the stream.
  void clear();
  // Closes the stream once `count` records were sent.
  void close_after(std::size_t count) { close_after_ = count; }
  std::vector<Record> records() const;
  std::vector<std::string> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::atomic<bool> closed_{false};
  std::size_t close_after_ = 0;
};

}  // namespace corvantis::agent::testing
