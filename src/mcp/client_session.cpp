/*
 * Implements the transport-independent part of an MCP session on top of an abstract Channel. Each
 * public operation first gets a live channel from connected, which opens and handshakes a new one
 * under open_mutex_ when none is alive. Requests then go through request, which ends the channel
 * when a wait times out or is cancelled, so the next operation starts the server again. list_tools
 * follows nextCursor pages within one start_timeout budget. call_tool connects within
 * start_timeout and then waits up to call_timeout. After close, every operation throws
 * ConnectionError.
 */
#include "client_session.h"

#include <set>

#include "corvantis/core/log.h"
#include "jsonrpc.h"

namespace corvantis::mcp {
namespace {

using core::Json;

// Bounds on one tools/list: a server that pages without end must not keep the loader busy.
constexpr int kMaxToolPages = 64;
constexpr std::size_t kMaxTools = 2048;

// Only timeouts and cancellations count here; protocol and connection errors leave the channel as
// it is.
bool is_interruption(const McpError& e) { return e.type_name() == "TimeoutError" || e.type_name() == "CancelledError"; }

}  // namespace

std::chrono::milliseconds Wait::remaining() const {
  // The value is rounded up, so 0.4 ms left gives 1 ms rather than 0. A deadline already passed is
  // clamped to zero.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

McpError message_too_large(const std::string& server, const Limits& limits) {
  return McpError("ProtocolError", "server '" + server + "' sent a message larger than " + std::to_string(limits.max_message_bytes) + " bytes");
}

McpError timeout_or_cancelled(const std::string& server, const std::string& what, const Wait& wait) {
  // Cancellation is checked first, so a stop requested after the deadline still reports
  // CancelledError rather than TimeoutError.
  if (wait.stop.stop_requested()) return McpError("CancelledError", what + " of server '" + server + "' was cancelled");
  return McpError("TimeoutError",
                  "server '" + server + "' did not answer " + what + " within " + std::to_string(wait.limit.count()) + " ms");
}

void handshake(Channel& channel, const std::string& server, const Wait& wait) {
  Json answer = channel.request("initialize", jsonrpc::initialize_params(), wait);
  // An error reply from initialize is reported as a plain McpError; the version checks below run
  // only on a result.
  if (answer.contains("error")) throw McpError("McpError", "initialize failed: " + jsonrpc::error_text(answer["error"]));
  const Json& result = answer["result"];
  if (!result.is_object() || !result.contains("protocolVersion") || !result["protocolVersion"].is_string())
    throw McpError("ProtocolError", "server '" + server + "' answered initialize without a protocol version");
  const std::string version = result["protocolVersion"].get<std::string>();
  if (!jsonrpc::is_supported_protocol_version(version))
    throw McpError("ProtocolError", "server '" + server + "' speaks protocol version '" + version + "', which this client does not");
  // The chosen version is set on the channel before the initialized notification and before any
  // later request goes out.
  channel.set_protocol_version(version);
  channel.notify("notifications/initialized", Json(), wait);
}

std::shared_ptr<Channel> McpSession::initialised(std::shared_ptr<Channel> channel, const Wait& wait) {
  try {
    handshake(*channel, params_.name, wait);
  } catch (const McpError& e) {
    // Any McpError during the handshake ends the channel, so a half-started server does not
    // linger; the error is rethrown unchanged.
    channel->end(e.what());
    throw;
  }
  return channel;
}

std::shared_ptr<Channel> McpSession::connected(const Wait& wait) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw McpError("ConnectionError", "the session of server '" + params_.name + "' is closed");
    if (channel_ && channel_->alive()) return channel_;
  }
  // open_mutex_ serialises starts while mutex_ stays free, so close and the fast path above are
  // not blocked by a slow open.
  std::lock_guard opening(open_mutex_);
  {
    std::lock_guard lock(mutex_);  // another thread may have started it meanwhile
    if (channel_ && channel_->alive()) return channel_;
  }
  std::shared_ptr<Channel> channel = open(wait);
  std::lock_guard lock(mutex_);
  // close may have run while the channel was opening. In that case the new channel is ended rather
  // than stored, so a closed session never keeps a live server.
  if (closed_) {
    channel->end("the session was closed");
    throw McpError("ConnectionError", "the session of server '" + params_.name + "' is closed");
  }
  channel_ = channel;
  return channel;
}

Json McpSession::request(Channel& channel, const std::string& method, const Json& params, const Wait& wait) {
  try {
    return channel.request(method, params, wait);
  } catch (const McpError& e) {
    // A server that did not answer in time is ended, so it cannot go on working on a call nobody
    // waits for; the next operation starts it again.
    if (is_interruption(e)) channel.end(e.what());
    throw;
  }
}

std::vector<ToolInfo> McpSession::list_tools(std::stop_token stop) {
  // One deadline covers connecting and every page, so a slow server cannot stretch the listing
  // page by page.
  const Wait wait = Wait::within(limits_.start_timeout, std::move(stop));
  std::shared_ptr<Channel> channel = connected(wait);
  std::vector<ToolInfo> tools;
  std::set<std::string> cursors;
  Json params;
  for (int page = 0; page < kMaxToolPages; ++page) {
    Json answer = request(*channel, "tools/list", params, wait);
    if (answer.contains("error")) throw McpError("McpError", "tools/list failed: " + jsonrpc::error_text(answer["error"]));
    jsonrpc::append_tools(answer["result"], tools);
    // For example, 2000 tools followed by a page of 100 gives 2100; the list is trimmed to 2048
    // and returned without following nextCursor.
    if (tools.size() >= kMaxTools) {
      core::log_line("[agent.mcp] " + params_.name + ": tool list cut at " + std::to_string(kMaxTools) + " tools");
      tools.resize(kMaxTools);
      return tools;
    }
    const Json& result = answer["result"];
    // A missing, non-string or empty nextCursor ends the listing normally.
    if (!result.is_object() || !result.contains("nextCursor") || !result["nextCursor"].is_string()) return tools;
    const std::string cursor = result["nextCursor"].get<std::string>();
    if (cursor.empty()) return tools;
    // A cursor seen before would make the loop repeat the same pages, so it is rejected as a
    // ProtocolError.
    if (!cursors.insert(cursor).second) throw McpError("ProtocolError", "server '" + params_.name + "' repeated a tools/list cursor");
    params = Json{{"cursor", cursor}};
  }
  core::log_line("[agent.mcp] " + params_.name + ": tool list cut after " + std::to_string(kMaxToolPages) + " pages");
  return tools;
}

CallResult McpSession::call_tool(const std::string& name, const Json& arguments, std::stop_token stop) {
  // Connecting uses start_timeout. The call's own wait starts only after connecting, so a server
  // start does not use up call_timeout.
  std::shared_ptr<Channel> channel = connected(Wait::within(limits_.start_timeout, stop));
  const Wait wait = Wait::within(limits_.call_timeout, std::move(stop));
  Json answer = request(*channel, "tools/call", Json{{"name", name}, {"arguments", arguments}}, wait);
  return jsonrpc::to_call_result(answer);
}

void McpSession::close() {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(mutex_);
    // closed_ is set before the channel is taken, so connected refuses to store a newly opened
    // channel. end is called outside mutex_.
    closed_ = true;
    channel = std::move(channel_);
  }
  if (channel) channel->end("the session was closed");
}

}  // namespace corvantis::mcp
