// The transport-independent half of a session: the handshake, paging tools/list, tools/call, time
// limits, and starting a dead server again once at the next operation. A Channel is one live
// connection to a server (a running child, or one HTTP session); a new one is opened to restart.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "corvantis/core/json.h"
#include "corvantis/mcp/client.h"

namespace corvantis::mcp {

// How long one operation may wait, and who may cancel it.
struct Wait {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds limit;  // for error texts
  std::stop_token stop;

  static Wait within(std::chrono::milliseconds limit, std::stop_token stop) {
    return Wait{std::chrono::steady_clock::now() + limit, limit, std::move(stop)};
  }
  std::chrono::milliseconds remaining() const;
  bool expired() const { return std::chrono::steady_clock::now() >= deadline; }
};

McpError message_too_large(const std::string& server, const Limits& limits);

// The McpError of an operation that ran out of time or was cancelled (stop requested wins).
McpError timeout_or_cancelled(const std::string& server, const std::string& what, const Wait& wait);

class Channel {
 public:
  virtual ~Channel() = default;
  // Sends a request and returns the server's whole response message (result or error). Throws
  // McpError: "TimeoutError", "CancelledError", "ConnectionError", "ProtocolError".
  virtual core::Json request(const std::string& method, const core::Json& params, const Wait& wait) = 0;
  virtual void notify(const std::string& method, const core::Json& params, const Wait& wait) = 0;
  // Called once initialize has been answered, with the version the server chose.
  virtual void set_protocol_version(const std::string&) {}
  // False once the server is gone (exited, ended, session closed).
  virtual bool alive() const = 0;
  // Ends the connection (the child's process group; the HTTP session). `reason` becomes the error
  // text of requests still waiting. Idempotent; safe from any thread.
  virtual void end(const std::string& reason) = 0;
};

// initialize, checking the answered protocol version, then notifications/initialized.
void handshake(Channel& channel, const std::string& server, const Wait& wait);

class McpSession : public Session {
 public:
  McpSession(ServerParams params, Limits limits) : params_(std::move(params)), limits_(limits) {}
  ~McpSession() override = default;

  std::vector<ToolInfo> list_tools(std::stop_token stop) override;
  CallResult call_tool(const std::string& name, const core::Json& arguments, std::stop_token stop) override;
  void close() override;

 protected:
  // Starts the server (or reaches it) and does the handshake within `wait`. Throws McpError.
  virtual std::shared_ptr<Channel> open(const Wait& wait) = 0;
  // `channel` after the handshake; a channel whose handshake fails is ended. Throws McpError.
  std::shared_ptr<Channel> initialised(std::shared_ptr<Channel> channel, const Wait& wait);
  const ServerParams& params() const { return params_; }
  const Limits& limits() const { return limits_; }

 private:
  // The live channel, opening one when there is none (one attempt).
  std::shared_ptr<Channel> connected(const Wait& wait);
  // channel.request(), ending the channel when the wait ran out or was cancelled.
  core::Json request(Channel& channel, const std::string& method, const core::Json& params, const Wait& wait);

  ServerParams params_;
  Limits limits_;
  std::mutex open_mutex_;  // one start at a time; held while starting
  std::mutex mutex_;       // guards channel_ and closed_
  std::shared_ptr<Channel> channel_;
  bool closed_ = false;
};

}  // namespace corvantis::mcp
