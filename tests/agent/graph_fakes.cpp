/*
 * Implements the agent test fakes: a chat model that replays a queue of scripted answers and
 * errors, echo and asking tools, a token-and-cost fold, graph dependency wiring, and recorders for
 * observer callbacks and SSE records. The script and the request log share one mutex, so tests can
 * queue steps and read requests while the graph calls the model from another thread. test_deps
 * captures the given model, tools and checkpointer, and its lookups return those same objects
 * whatever project or thread they name.
 */
#include "agent/graph_fakes.h"

#include <thread>

namespace corvantis::agent::testing {

// Under the lock it records the request and takes the next step, then streams without the lock. A
// requested stop throws ModelCancelled even though the step is already used up. A scripted error
// throws ModelError 500. Otherwise the text goes out as one chunk, and each tool call goes out as
// two chunks that share its index: the first carries the id and name, the second the arguments as
// JSON text.
Message ScriptedModel::invoke(const ChatRequest& request, const ChunkCallback& on_chunk, std::stop_token stop) {
  Step step;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!script_.empty()) {
      step = script_.front();
      script_.pop_front();
    } else {
      // Once the script runs out, every later call answers ok with the default usage.
      step.answer = Message::ai("ok");
      step.answer.usage = default_usage();
    }
  }
  if (stop.stop_requested()) throw ModelCancelled();
  if (step.error) throw ModelError(500, *step.error);
  const std::string text = step.answer.text();
  if (!text.empty()) on_chunk(MessageChunk{text, {}});
  int index = 0;
  for (const ToolCall& call : step.answer.tool_calls) {
    on_chunk(MessageChunk{"", {ToolCallChunk{index, call.id, call.name, ""}}});
    on_chunk(MessageChunk{"", {ToolCallChunk{index, std::nullopt, std::nullopt, call.args.dump()}}});
    ++index;
  }
  return step.answer;
}

void ScriptedModel::say(const std::string& text, Json usage) {
  Message answer = Message::ai(text);
  answer.usage = std::move(usage);
  std::lock_guard lock(mutex_);
  script_.push_back({answer, std::nullopt});
}

void ScriptedModel::call(std::vector<ToolCall> calls, Json usage) {
  Message answer = Message::ai("", std::move(calls));
  answer.usage = std::move(usage);
  std::lock_guard lock(mutex_);
  script_.push_back({answer, std::nullopt});
}

void ScriptedModel::fail(const std::string& message) {
  std::lock_guard lock(mutex_);
  // A failure step keeps an empty AI message beside the error, and invoke throws before it uses
  // that message.
  script_.push_back({Message::ai(""), message});
}

std::vector<ChatRequest> ScriptedModel::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the caller can read it while the model is still being
  // called.
  return requests_;
}

ToolCall tool_call(std::string id, std::string name, Json args) { return ToolCall{std::move(id), std::move(name), std::move(args)}; }

Json EchoTool::invoke(const Json& args, ToolContext& ctx) {
  ++calls_;
  // Every call emits a tool_log record with the text running before it answers, which
  // RecordingObserver shows as custom running.
  ctx.emit(Json{{"kind", "tool_log"}, {"tool", name_}, {"tool_id", ctx.tool_call_id}, {"text", "running"}});
  if (answer_) return *answer_;
  return Json{{"echo", args}};
}

Json AskTool::invoke(const Json& args, ToolContext& ctx) {
  // starts_ is counted before interrupt is asked, so each entry into invoke counts. A missing
  // question becomes ?.
  ++starts_;
  Json answer = ctx.interrupt(Json{{"kind", "question"}, {"question", args.value("question", "?")}, {"placeholder", ""}});
  return Json{{"answer", answer}};
}

// With an empty budget and usage of 100 input and 10 output tokens, the first fold gives 100, 10,
// cost 0.01, turns 1 and last_turn_input_tokens 100, and a second fold gives 200, 20, 0.02 and 2.
// Cache counts are kept, not added. A usage that is not an object returns the budget unchanged and
// counts no turn.
Json plain_fold(const Json& budget, const Json& usage, const std::string&) {
  if (!usage.is_object()) return budget;
  Json folded = budget.is_object() ? budget : Json::object();
  folded["input_tokens"] = folded.value("input_tokens", 0) + usage.value("input_tokens", 0);
  folded["output_tokens"] = folded.value("output_tokens", 0) + usage.value("output_tokens", 0);
  folded["cache_read_tokens"] = folded.value("cache_read_tokens", 0);
  folded["cache_creation_tokens"] = folded.value("cache_creation_tokens", 0);
  folded["cost_usd"] = folded.value("cost_usd", 0.0) + 0.01;
  folded["turns"] = folded.value("turns", 0) + 1;
  folded["last_turn_input_tokens"] = usage.value("input_tokens", 0);
  return folded;
}

GraphDeps test_deps(std::shared_ptr<ChatModel> model, ToolSet tools, std::shared_ptr<Checkpointer> checkpointer) {
  GraphDeps deps;
  // Every project gets the same model, named by the model itself.
  deps.pick_model = [model](const OptionalText&) { return ModelChoice{model, model->model(), false}; };
  deps.tools = [tools](const OptionalText&, const OptionalText&) { return tools; };
  deps.checkpointer = [checkpointer] { return checkpointer; };
  deps.fold_budget = plain_fold;
  // The real project context asks the framework tool; these tests only look at where the text goes.
  deps.prompts.project_context = [](const OptionalText& project_id, const OptionalText& project_root) {
    return "Current project slug: " + project_id.value_or("") + "\nProject root: " + project_root.value_or("");
  };
  return deps;
}

// A chunk with text and each named tool-call fragment make one line apiece, while argument-only
// fragments make none.
void RecordingObserver::on_message_chunk(const MessageChunk& chunk, const std::string& node) {
  if (!chunk.text.empty()) lines.push_back("chunk " + node + " " + chunk.text);
  for (const auto& call : chunk.tool_call_chunks) {
    if (call.name) lines.push_back("call " + *call.name);
  }
}

void RecordingObserver::on_message(const Message& message, const std::string& node) {
  lines.push_back("message " + node + " " + message.name);
}

void RecordingObserver::on_update(const std::string& node, const StateUpdate& update) {
  lines.push_back("update " + node);
}

void RecordingObserver::on_interrupt(const std::vector<Json>& values) {
  lines.push_back("interrupt");
  interrupts.insert(interrupts.end(), values.begin(), values.end());
}

// Only the record's text field is kept, or an empty string if it has none.
void RecordingObserver::on_custom(const Json& record) { lines.push_back("custom " + record.value("text", "")); }

// closed() is checked before the lock. With close_after(2), the first two sends are recorded and
// return true, and the third returns false and records nothing.
bool RecordingSse::send(std::string_view event, const Json& data) {
  if (closed()) return false;
  std::lock_guard lock(mutex_);
  records_.push_back({std::string(event), data});
  if (close_after_ && records_.size() >= close_after_) closed_ = true;
  return true;
}

// Polls every 5 ms, then reports the state at return, so a close that lands right at the deadline
// still counts.
bool RecordingSse::wait_closed(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!closed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return closed();
}

void RecordingSse::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
  closed_ = false;
  // Resetting close_after_ keeps the reopened stream from closing again on the old count.
  close_after_ = 0;
}

std::vector<RecordingSse::Record> RecordingSse::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> RecordingSse::events() const {
  std::vector<std::string> names;
  for (const auto& record : records()) names.push_back(record.event);
  return names;
}

}  // namespace corvantis::agent::testing
