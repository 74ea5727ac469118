/*
 * Turns scripted FakeReply values into HTTP answers in either streaming format. handle() records
 * each model request, takes the next reply from the queue (or the default, or a 500), and either
 * answers with a JSON error body or builds a list of server-sent-event frames with
 * anthropic_stream() or openai_stream(), which send_stream() writes as chunks. The FakeReply
 * factories fill the fields those builders read: text pieces, tool calls, kind and stall time. The
 * queue, default reply and request log share mutex_, which is not held while a reply is sent, so a
 * stalled reply does not block other connections.
 */
#include "fakes/fake_model_provider.h"

#include <algorithm>

#include "corvantis/core/text.h"

namespace corvantis::testing {
namespace {

using core::Json;

// Each space stays at the end of its piece, so joining the pieces gives the text back: "a b c"
// gives "a ", "b ", "c". An empty text gives no pieces.
std::vector<std::string> split_after_spaces(const std::string& text) {
  std::vector<std::string> pieces;
  std::string current;
  for (char c : text) {
    current += c;
    if (c == ' ') pieces.push_back(std::move(current)), current.clear();
  }
  if (!current.empty()) pieces.push_back(current);
  return pieces;
}

// The piece size is the text size divided by count, rounded up: 10 bytes into 3 gives size 4 and
// pieces of 4, 4 and 2, so a positive count yields at most `count` pieces. The max with 1 keeps
// the step above zero so the loop always advances; an empty text yields no pieces.
std::vector<std::string> split_into(const std::string& text, int count) {
  std::vector<std::string> pieces;
  const std::size_t size = std::max<std::size_t>(1, (text.size() + count - 1) / std::max(count, 1));
  for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

// One server-sent event: an optional "event:" line, the JSON on a single "data:" line, then a
// blank line. OpenAI frames pass an empty event, so only the data line is written.
std::string frame(const std::string& event, const Json& data) {
  return (event.empty() ? "" : "event: " + event + "\n") + "data: " + data.dump() + "\n\n";
}

// The Messages API event stream of a reply; `complete` false stops after the text deltas.
std::vector<std::string> anthropic_stream(const FakeReply& reply, const std::string& model, bool complete) {
  // message_start carries the input and cache token counts but output_tokens 1; the real output
  // count is sent only in message_delta near the end.
  const FakeUsage& u = reply.usage;
  std::vector<std::string> out;
  out.push_back(frame("message_start",
                      {{"type", "message_start"},
                       {"message", {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                                    {"content", Json::array()}, {"stop_reason", nullptr},
                                    {"usage", {{"input_tokens", u.input}, {"cache_creation_input_tokens", u.cache_creation},
                                               {"cache_read_input_tokens", u.cache_read}, {"output_tokens", 1}}}}}}));
  // Content blocks are numbered in order: the text block first when there is text, then one per
  // tool call; the index advances only at each content_block_stop.
  int index = 0;
  if (!reply.text_pieces.empty()) {
    out.push_back(frame("content_block_start", {{"type", "content_block_start"}, {"index", index},
                                                {"content_block", {{"type", "text"}, {"text", ""}}}}));
    for (const auto& piece : reply.text_pieces)
      out.push_back(frame("content_block_delta", {{"type", "content_block_delta"}, {"index", index},
                                                  {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
    // A Disconnect or Stall reply with text ends right after the text deltas, with no block stop,
    // tool calls or message_stop, so the client sees a cut-off message.
    if (!complete) return out;
    out.push_back(frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index++}}));
  }
  out.push_back(frame("ping", {{"type", "ping"}}));
  for (const auto& call : reply.tool_calls) {
    out.push_back(frame("content_block_start",
                        {{"type", "content_block_start"}, {"index", index},
                         {"content_block", {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", Json::object()}}}}));
    // The tool_use block starts with an empty input object; the arguments then arrive as
    // partial_json pieces that the client must join.
    for (const auto& piece : split_into(call.args_json, call.pieces))
      out.push_back(frame("content_block_delta", {{"type", "content_block_delta"}, {"index", index},
                                                  {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}}));
    out.push_back(frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index++}}));
  }
  // Any tool call makes the stop reason tool_use; otherwise it is end_turn.
  const char* stop = reply.tool_calls.empty() ? "end_turn" : "tool_use";
  out.push_back(frame("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                        {"usage", {{"output_tokens", u.output}}}}));
  out.push_back(frame("message_stop", {{"type", "message_stop"}}));
  return out;
}

// Every chunk has one choice at index 0; finish_reason stays null except on the finishing chunk,
// and usage stays null until the separate usage chunk.
Json openai_chunk(const std::string& model, const Json& delta, const Json& finish = nullptr) {
  return {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 0}, {"model", model},
          {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}, {"usage", nullptr}};
}

std::vector<std::string> openai_stream(const FakeReply& reply, const std::string& model, bool complete) {
  std::vector<std::string> out;
  // The first chunk only announces the assistant role, with empty content.
  out.push_back(frame("", openai_chunk(model, {{"role", "assistant"}, {"content", ""}})));
  for (const auto& piece : reply.text_pieces) out.push_back(frame("", openai_chunk(model, {{"content", piece}})));
  // An incomplete reply stops after the text, before any tool call, finish reason, usage or
  // [DONE].
  if (!complete) return out;
  // Each tool call is keyed by its position i: its first chunk carries id, type and name with
  // empty arguments, and later chunks carry only the index and one piece of the arguments.
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& call = reply.tool_calls[i];
    const Json start = {{"index", i}, {"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", ""}}}};
    out.push_back(frame("", openai_chunk(model, {{"tool_calls", Json::array({start})}})));
    for (const auto& piece : split_into(call.args_json, call.pieces)) {
      const Json more = {{"index", i}, {"function", {{"arguments", piece}}}};
      out.push_back(frame("", openai_chunk(model, {{"tool_calls", Json::array({more})}})));
    }
  }
  out.push_back(frame("", openai_chunk(model, Json::object(), reply.tool_calls.empty() ? "stop" : "tool_calls")));
  const FakeUsage& u = reply.usage;
  // total_tokens is input plus output: with the default usage, 10 + 5 = 15. Cache reads are
  // reported as cached_tokens.
  Json usage = {{"prompt_tokens", u.input}, {"completion_tokens", u.output}, {"total_tokens", u.input + u.output},
                {"prompt_tokens_details", {{"cached_tokens", u.cache_read}}}};
  // Usage arrives in its own chunk with an empty choices array, after the finishing chunk.
  out.push_back(frame("", {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 0},
                           {"model", model}, {"choices", Json::array()}, {"usage", usage}}));
  // The [DONE] marker is not JSON, so it is written raw instead of through frame().
  out.push_back("data: [DONE]\n\n");
  return out;
}

// The body follows each provider's error shape: Anthropic nests type and message under "error"
// beside a top-level type "error"; OpenAI puts message, type and a null code under "error".
std::string error_body(const FakeReply& reply, bool anthropic) {
  if (anthropic)
    return Json{{"type", "error"}, {"error", {{"type", reply.error_type}, {"message", reply.error_message}}}}.dump();
  return Json{{"error", {{"message", reply.error_message}, {"type", reply.error_type}, {"code", nullptr}}}}.dump();
}

void send_stream(const FakeReply& reply, const std::vector<std::string>& frames, NetFakeConnection& connection) {
  // When the chunked header cannot be started, nothing else is written.
  if (!connection.start_chunked(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}})) return;
  // one_write sends every frame as a single chunk, so the client may receive many events in one
  // read.
  if (reply.one_write) {
    std::string all;
    for (const auto& f : frames) all += f;
    connection.chunk(all);
  } else {
    // Sending stops at the first failed chunk write, such as when the client has gone.
    for (const auto& f : frames)
      if (!connection.chunk(f)) return;
  }
  // A Stall reply hangs here for reply.stall before the connection is closed.
  if (reply.kind == FakeReply::Kind::Stall) connection.stall(reply.stall);
  if (reply.kind != FakeReply::Kind::Stream) {
    connection.close_after();  // the body is never finished: the client sees a broken stream
    return;
  }
  // Only a Stream reply ends its chunked body normally.
  connection.end_chunked();
}

}  // namespace

FakeReply FakeReply::text(const std::string& text, FakeUsage usage) {
  FakeReply reply;
  reply.text_pieces = split_after_spaces(text);
  reply.usage = usage;
  return reply;
}

// With the default empty text there are no text pieces, so the tool calls' blocks start at index 0
// in the Anthropic stream.
FakeReply FakeReply::tools(std::vector<FakeToolCall> calls, const std::string& text, FakeUsage usage) {
  FakeReply reply = FakeReply::text(text, usage);
  reply.tool_calls = std::move(calls);
  return reply;
}

FakeReply FakeReply::error(int status, const std::string& type, const std::string& message,
                           std::vector<std::pair<std::string, std::string>> headers) {
  FakeReply reply;
  reply.kind = Kind::Error;
  reply.status = status;
  reply.error_type = type;
  reply.error_message = message;
  reply.headers = std::move(headers);
  return reply;
}

// A negative count gives no pieces; tokens(3) streams three "tok " deltas written in one chunk.
FakeReply FakeReply::tokens(int count, const std::string& token) {
  FakeReply reply;
  reply.text_pieces.assign(static_cast<std::size_t>(std::max(count, 0)), token);
  reply.one_write = true;
  return reply;
}

// send_stream() closes the connection after the text for a Disconnect reply instead of ending the
// body.
FakeReply FakeReply::disconnect_after(const std::string& text) {
  FakeReply reply = FakeReply::text(text);
  reply.kind = Kind::Disconnect;
  return reply;
}

FakeReply FakeReply::stall_after(const std::string& text, std::chrono::milliseconds limit) {
  FakeReply reply = FakeReply::text(text);
  reply.kind = Kind::Stall;
  reply.stall = limit;
  return reply;
}

// The wanted name is lower-cased because recorded header names are lower-cased; the first match
// wins, and absence gives "".
std::string FakeModelRequest::header(std::string_view name) const {
  const std::string wanted = core::to_lower(name);
  for (const auto& [key, value] : headers)
    if (key == wanted) return value;
  return {};
}

// Only the path suffix decides; handle() has already split off any query.
bool FakeModelRequest::anthropic() const { return path.ends_with("/v1/messages"); }

// The server's handler forwards every request to handle() on this object.
FakeModelProvider::FakeModelProvider()
    : server_(std::make_unique<NetFakeServer>(
          [this](const NetFakeRequest& request, NetFakeConnection& connection) { handle(request, connection); })) {}

std::string FakeModelProvider::base_url() const { return server_->url(""); }

void FakeModelProvider::enqueue(FakeReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void FakeModelProvider::set_default_reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

std::size_t FakeModelProvider::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::vector<FakeModelRequest> FakeModelProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Queued replies are used first, in arrival order. With the queue empty the default reply is
// copied, not consumed, so it answers every later request.
FakeReply FakeModelProvider::next_reply() {
  std::lock_guard lock(mutex_);
  if (queue_.empty())
    return default_reply_.value_or(FakeReply::error(500, "api_error", "fake model provider: no scripted reply"));
  FakeReply reply = std::move(queue_.front());
  queue_.pop_front();
  return reply;
}

void FakeModelProvider::handle(const NetFakeRequest& request, NetFakeConnection& connection) {
  FakeModelRequest recorded{request.method, request.target, "", request.headers,
                            core::parse_json_or_discarded(request.body)};
  // The query is split off so the suffix checks see the bare path: "/v1/messages?beta=true" gives
  // path "/v1/messages" and query "beta=true".
  if (auto question = recorded.path.find('?'); question != std::string::npos) {
    recorded.query = recorded.path.substr(question + 1);
    recorded.path.resize(question);
  }
  const bool anthropic = recorded.anthropic();
  // An unknown path is neither recorded nor given a scripted reply.
  if (!anthropic && !recorded.path.ends_with("/chat/completions")) {
    connection.respond(404, {{"Content-Type", "application/json"}}, R"({"error":{"message":"not found"}})");
    return;
  }
  {
    // The request is recorded before its reply is taken, so a test sees it even while that reply
    // stalls.
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
  }
  const FakeReply reply = next_reply();
  if (reply.kind == FakeReply::Kind::Error) {
    auto headers = reply.headers;
    headers.emplace_back("Content-Type", "application/json");
    connection.respond(reply.status, headers, error_body(reply, anthropic));
    return;
  }
  // The model name is echoed from the request body; a body that is not a JSON object gives "".
  const std::string model = recorded.body.is_object() ? recorded.body.value("model", "") : "";
  // Only Stream replies are complete; Disconnect and Stall replies stop after their text.
  const bool complete = reply.kind == FakeReply::Kind::Stream;
  send_stream(reply, anthropic ? anthropic_stream(reply, model, complete) : openai_stream(reply, model, complete),
              connection);
}

}  // namespace corvantis::testing
