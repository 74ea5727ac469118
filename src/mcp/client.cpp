/*
 * Creates MCP sessions by transport name and keeps a process-wide registry of them so that all can
 * be closed together. make_session picks the stdio or streamable HTTP builder and records the
 * session as a weak pointer. close_all_sessions later locks the sessions that are still alive and
 * closes each one after releasing the registry lock.
 */
#include "corvantis/mcp/client.h"

#include <algorithm>
#include <mutex>

#include "http_session.h"
#include "stdio_channel.h"

namespace corvantis::mcp {
namespace {

// Every session made, so that shutdown can end their servers. Weak: a session lives as long as the
// tools that use it.
struct SessionRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Session>> sessions;
};

SessionRegistry& registry() {
  static SessionRegistry instance;
  return instance;
}

void remember(const std::shared_ptr<Session>& session) {
  SessionRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  // Expired entries are pruned on each insert, so the vector grows only with sessions that are
  // still owned somewhere.
  std::erase_if(r.sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
  r.sessions.push_back(session);
}

}  // namespace

std::shared_ptr<Session> make_session(const ServerParams& params, const Limits& given, net::Transport* http) {
  Limits limits = given;
  // A zero limit is replaced by the default value from a value-initialised Limits.
  if (limits.max_message_bytes == 0) limits.max_message_bytes = Limits{}.max_message_bytes;  // never unbounded
  std::shared_ptr<Session> session;
  if (params.transport == "stdio") {
    session = make_stdio_session(params, limits);
  } else if (params.transport == "streamable_http") {
    session = make_http_session(params, limits, http);
  } else {
    throw McpError("McpError", "server '" + params.name + "' uses the transport '" + params.transport +
                                   "', which is not supported (use \"stdio\" or \"streamable_http\")");
  }
  remember(session);
  return session;
}

void close_all_sessions() {
  std::vector<std::shared_ptr<Session>> live;
  {
    SessionRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& weak : r.sessions)
      if (auto session = weak.lock()) live.push_back(std::move(session));
    r.sessions.clear();
  }
  // Sessions are collected under the lock and closed after it is released, so a slow close never
  // blocks make_session. An exception from one close is swallowed so that the remaining sessions
  // are still closed.
  for (auto& session : live) {
    try {
      session->close();
    } catch (const std::exception&) {
    }
  }
}

}  // namespace corvantis::mcp
