// A client of our own for MCP servers: JSON-RPC 2.0 over a child's standard streams (newline-delimited
// messages) or over streamable HTTP (POST answered with JSON or a Server-Sent-Event stream).
//
// A session is started lazily by its first list_tools() or call_tool(): the process is spawned (or the
// endpoint reached), the initialize handshake done and "notifications/initialized" sent. A server that
// died is started again once, at the next call. Every operation has a time limit and honours the stop
// token; on a time-out or stop of a stdio server its whole process group is ended.
//
// Sessions are safe for concurrent use: requests of several threads may be in flight at once and are
// matched to their answers by id.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "corvantis/core/json.h"

namespace corvantis::net {
class Transport;
}

namespace corvantis::mcp {

// How to reach one server, after normalisation and placeholder expansion.
struct ServerParams {
  std::string name;                              // for error texts and logs
  std::string transport;                         // "stdio" or "streamable_http"; others are refused
  std::string command;                           // stdio
  std::vector<std::string> args;                 // stdio
  // stdio: added to the base environment, a short allow-list of the backend's variables (HOME, USER,
  // LOGNAME, PATH, SHELL, TERM, LANG, LC_*, TMPDIR, proxy and certificate variables); never logged.
  std::map<std::string, std::string> env;
  bool inherit_env = false;                      // stdio: the base is the backend's whole environment
  std::string url;                               // streamable_http
  std::map<std::string, std::string> headers;    // streamable_http
};

struct Limits {
  std::chrono::milliseconds start_timeout{60000};  // spawn or connect, initialize, and tools/list
  std::chrono::milliseconds call_timeout{120000};  // one tools/call
  std::size_t max_message_bytes = 16u << 20;       // one JSON-RPC message; a longer one is an error
  std::size_t stderr_tail_bytes = 8192;            // kept from a stdio server's standard error
};

struct ToolInfo {
  std::string name;
  std::string description;
  core::Json input_schema = core::Json::object();
};

// A tool call's outcome as the agent sees it: text blocks joined; other content named, not inlined.
struct CallResult {
  std::string text;
  bool is_error = false;  // the server's isError, or a JSON-RPC error answer
};

// A failure to reach, start or talk to a server. `type_name()` is the short name shown in status rows
// as "<type name>: <message>": "TimeoutError" (a time limit ran out; a stdio server is then ended),
// "CancelledError" (the stop token), "ConnectionError" (cannot start or reach the server, it exited,
// an HTTP status that says so), "ProtocolError" (answers that break the protocol, a message over
// max_message_bytes), "McpError" (the server refused: a JSON-RPC error to initialize or tools/list,
// other HTTP statuses; an unusable ServerParams).
class McpError : public std::runtime_error {
 public:
  McpError(std::string type_name, const std::string& message)
      : std::runtime_error(message), type_name_(std::move(type_name)) {}
  const std::string& type_name() const { return type_name_; }

 private:
  std::string type_name_;
};

class Session {
 public:
  virtual ~Session() = default;
  // The server's tools, every page of tools/list. Throws McpError.
  virtual std::vector<ToolInfo> list_tools(std::stop_token stop = {}) = 0;
  // Calls one tool. A JSON-RPC error answer or isError is a CallResult with is_error; failing to reach
  // the server at all (after the one restart) throws McpError.
  virtual CallResult call_tool(const std::string& name, const core::Json& arguments, std::stop_token stop = {}) = 0;
  // Ends the session (the child's process group, or the HTTP session with a DELETE). Idempotent.
  virtual void close() = 0;
};

// A session for `params`; nothing is started yet. `http` is the transport for streamable HTTP (null:
// the shared one). Throws McpError("McpError", ...) for a transport it does not speak.
std::shared_ptr<Session> make_session(const ServerParams& params, const Limits& limits = {},
                                      net::Transport* http = nullptr);

// Every session made and not yet destroyed is closed (used at shutdown).
void close_all_sessions();

}  // namespace corvantis::mcp
