/*
 * Connects WebSocket clients to PTY sessions. Each connection is registered on open and sends JSON
 * messages to create, attach to, detach from, write to, resize or destroy sessions; it receives
 * session output as "output" frames. One mutex guards two maps: subscriptions_ holds each
 * connection's client address and subscribed sessions, and connections_ holds the single receiving
 * connection per session. A later subscriber therefore takes over a session's output. Output
 * arrives through a callback pair registered with the PTY manager: one sends a chunk and one paces
 * writers while the client's queue is full.
 */
#include "corvantis/terminal/websocket_manager.h"

#include <chrono>

#include "corvantis/core/log.h"
#include "corvantis/terminal/terminal_text.h"

namespace corvantis::terminal {

using http::WebSocketPtr;

WebSocketManager::WebSocketManager(PTYManager& ptys) : ptys_(ptys) {}

// send_to_session checks only the atomic flag, so output is dropped with a warning until this has
// been called.
void WebSocketManager::set_main_loop(boost::asio::any_io_executor loop) {
  std::lock_guard lock(mutex_);
  loop_ = std::move(loop);
  loop_set_ = true;
}

void WebSocketManager::connect(const WebSocketPtr& connection, const std::string& client) {
  {
    std::lock_guard lock(mutex_);
    // A repeated connect for the same id replaces its state with an empty subscription set.
    subscriptions_[connection->id()] = ConnectionState{connection, client, {}};
  }
  core::log_info("WebSocket connected: " + client);
}

void WebSocketManager::disconnect(const WebSocketPtr& connection) {
  std::set<std::string> sessions;
  std::string client;
  {
    std::lock_guard lock(mutex_);
    auto it = subscriptions_.find(connection->id());
    if (it == subscriptions_.end()) return;
    // The set is copied so the unsubscribes below run without holding mutex_, which
    // unsubscribe_from_session locks itself.
    sessions = it->second.subscriptions;
    client = it->second.client;
  }
  // Each unsubscribe releases a session only if this connection is still its receiver.
  for (const auto& session_id : sessions) unsubscribe_from_session(connection, session_id);
  {
    std::lock_guard lock(mutex_);
    if (subscriptions_.erase(connection->id()) == 0) return;  // a concurrent disconnect finished first
  }
  core::log_info("WebSocket disconnected: " + client);
}

void WebSocketManager::subscribe_to_session(const WebSocketPtr& connection, const std::string& session_id) {
  {
    std::lock_guard lock(mutex_);
    auto it = subscriptions_.find(connection->id());
    // A connection that never connected or has already disconnected is ignored.
    if (it == subscriptions_.end()) return;
    it->second.subscriptions.insert(session_id);
    // This replaces any earlier receiver. The old connection keeps the id in its set but no longer
    // gets output, and its later unsubscribe leaves this callback alone.
    connections_[session_id] = connection;
    // The callbacks capture this, so the manager must outlive the registration;
    // websocket_manager() never deletes its instance.
    ptys_.register_websocket_callback(
        session_id, [this](const std::string& id, const std::string& chunk) { send_to_session(id, chunk); },
        [this](const std::string& id) { return pace_session(id); });
  }
  core::log_info("WebSocket subscribed to session " + session_id);
}

void WebSocketManager::unsubscribe_from_session(const WebSocketPtr& connection, const std::string& session_id) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = subscriptions_.find(connection->id()); it != subscriptions_.end())
      it->second.subscriptions.erase(session_id);
    auto receiver = connections_.find(session_id);
    // If another connection has since taken over the session, its receiver and callback stay in
    // place.
    if (receiver == connections_.end() || receiver->second->id() != connection->id()) return;
    connections_.erase(receiver);
    // Under the lock, so a connection subscribing right now cannot lose its callback to us.
    ptys_.unregister_websocket_callback(session_id);
  }
  core::log_info("WebSocket unsubscribed from session " + session_id);
}

void WebSocketManager::send_to_session(const std::string& session_id, const std::string& chunk) {
  if (!loop_set_.load()) {
    core::log_warning("No main loop available for session " + session_id);
    return;
  }
  // The receiver is copied out under the lock, so the send runs without holding mutex_.
  if (WebSocketPtr receiver = receiver_of(session_id)) send_output(receiver, session_id, chunk);
}

WebSocketPtr WebSocketManager::receiver_of(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(session_id);
  return it == connections_.end() ? nullptr : it->second;
}

// disconnect then removes all of this connection's subscriptions and unregisters callbacks for
// sessions it still receives.
void WebSocketManager::drop_receiver(const WebSocketPtr& connection, const std::string& session_id) {
  core::log_error("Error sending message to session " + session_id + ": the connection is closed or not reading");
  disconnect(connection);
}

// Returns true only when the receiver's queue is still full after one 50 ms wait. No receiver or
// free room gives false, and so does a closed connection, after the receiver has been dropped.
bool WebSocketManager::pace_session(const std::string& session_id) {
  // Short waits, so a session being terminated is not held up by a slow client.
  constexpr std::chrono::milliseconds kSlice{50};
  WebSocketPtr receiver = receiver_of(session_id);
  if (!receiver) return false;
  switch (receiver->wait_for_room(kSlice)) {
    case http::WebSocketConnection::Room::Available:
      return false;
    case http::WebSocketConnection::Room::Full:
      return true;
    case http::WebSocketConnection::Room::Closed:
      break;
  }
  drop_receiver(receiver, session_id);
  return false;
}

void WebSocketManager::send_output(const WebSocketPtr& connection, const std::string& session_id, const std::string& chunk) {
  // session_id and merge_output_frames are passed to send_text alongside ordinary frames, letting
  // an already queued output frame of this session absorb this one.
  std::string frame = output_frame(session_id, chunk);
  // A frontend recognises the end of a session by this message as a whole: it is never joined.
  bool ended = chunk.ends_with(" ended]\r\n") && chunk == session_ended_line(session_id);
  bool sent = ended ? connection->send_text(std::move(frame))
                     : connection->send_text(std::move(frame), session_id, merge_output_frames);
  // A failed send disconnects the connection and removes all of its subscriptions.
  if (!sent) drop_receiver(connection, session_id);
}

bool WebSocketManager::send_to_websocket(const WebSocketPtr& connection, const core::Json& message) {
  // The return value lets callers skip further replies once the connection has been dropped.
  if (connection->send_text(core::dump_json(message))) return true;
  core::log_error("Error sending message to WebSocket: the connection is closed or not reading");
  disconnect(connection);
  return false;
}

void WebSocketManager::handle_message(const WebSocketPtr& connection, const std::string& text) {
  core::Json value = core::parse_json_or_discarded(text);
  if (value.is_discarded()) {
    // Unparseable text gets an error with an empty session id, and the connection stays open.
    send_to_websocket(connection, server_message("", "error", "Invalid JSON format"));
    return;
  }
  try {
    // Both validation errors and exceptions from the handlers below end in the catch, whose reply
    // carries texts such as "cols: Input is out of range".
    TerminalMessage message = parse_terminal_message(value);
    if (message.type == "create")
      handle_create(connection, message);
    else if (message.type == "attach")
      handle_attach(connection, message);
    else if (message.type == "detach") {
      unsubscribe_from_session(connection, message.session_id);
      send_to_websocket(connection, server_message(message.session_id, "detached", "Detached from session " + message.session_id));
    } else if (message.type == "input")
      handle_input(connection, message);
    else if (message.type == "resize")
      handle_resize(connection, message);
    else if (message.type == "destroy")
      handle_destroy(connection, message);
    // The other types are valid and need no action.
  } catch (const std::exception& e) {
    core::log_error(std::string("Error handling WebSocket message: ") + e.what());
    send_to_websocket(connection, server_message("", "error", std::string("Invalid message format: ") + e.what()));
  }
}

http::WebSocketHandler::InlineOutcome WebSocketManager::handle_message_inline(const WebSocketPtr& connection,
                                                                            const std::string& text) {
  // Keystrokes and short pastes; a large paste is parsed and written on the worker pool.
  constexpr std::size_t kInlineLimit = 16 * 1024;
  // Returning nullopt declines the message, which is then parsed again and handled through
  // handle_message.
  if (text.size() > kInlineLimit) return std::nullopt;
  core::Json value = core::parse_json_or_discarded(text);
  if (value.is_discarded()) return std::nullopt;
  TerminalMessage message;
  try {
    message = parse_terminal_message(value);
  } catch (const std::exception&) {
    return std::nullopt;  // answered on the worker pool
  }
  // Only input carrying data is written here; input without data and every other type are
  // declined.
  if (message.type != "input" || !message.data) return std::nullopt;
  std::optional<std::size_t> written = ptys_.try_write_to_session(message.session_id, *message.data);
  // When the write cannot be done here, the normal path runs and reports any error.
  if (!written) return std::nullopt;
  // An engaged outcome with no deferred work means the whole input was written.
  if (*written == message.data->size()) return http::WebSocketHandler::InlineOutcome(std::in_place);
  // The terminal took part of it: the rest waits for room on the worker pool, still in order.
  return [this, connection, session_id = std::move(message.session_id), rest = message.data->substr(*written)] {
    if (!ptys_.write_to_session(session_id, rest))
      send_to_websocket(connection, server_message(session_id, "error", "Session " + session_id + " not found or inactive"));
  };
}

void WebSocketManager::subscribe_with_replay(const WebSocketPtr& connection, PTYSession& session,
                                             const std::function<void(const std::string&)>& reply) {
  // Subscribing inside the snapshot callback pairs the replayed snapshot with the point at which
  // live output starts reaching this connection; reply runs after the subscription.
  session.with_replay_snapshot([&](const std::string& snapshot) {
    subscribe_to_session(connection, session.session_id());
    reply(snapshot);
  });
}

void WebSocketManager::handle_create(const WebSocketPtr& connection, const TerminalMessage& message) {
  // For create, data carries the title; the message's session_id is required by validation but not
  // used here.
  std::string title = message.data && !message.data->empty() ? *message.data : "Terminal";
  std::optional<std::string> session_id = ptys_.create_session(title);
  std::shared_ptr<PTYSession> session = session_id ? ptys_.get_session(*session_id) : nullptr;
  if (!session) {
    send_to_websocket(connection, server_message("", "error", "Failed to create terminal session"));
    return;
  }
  // What the shell printed before the subscription (usually the first prompt) follows "created".
  subscribe_with_replay(connection, *session, [&](const std::string& snapshot) {
    // If "created" cannot be sent, the connection has already been dropped, so the snapshot is
    // skipped.
    if (!send_to_websocket(connection, server_message(*session_id, "created", "Session " + *session_id + " created"))) return;
    // The snapshot goes through send_output, so it is framed like live output and may merge with
    // it.
    if (!snapshot.empty()) send_output(connection, *session_id, snapshot);
  });
}

void WebSocketManager::handle_attach(const WebSocketPtr& connection, const TerminalMessage& message) {
  const std::string& session_id = message.session_id;
  std::shared_ptr<PTYSession> session = ptys_.get_session(session_id);
  if (!session) {
    send_to_websocket(connection, server_message(session_id, "error", "Session " + session_id + " not found"));
    return;
  }
  subscribe_with_replay(connection, *session, [&](const std::string& snapshot) {
    // For attach the order is reversed: the snapshot is sent as a plain "output" message, and
    // "attached" comes after it.
    if (!snapshot.empty() && !send_to_websocket(connection, server_message(session_id, "output", snapshot))) return;
    send_to_websocket(connection, server_message(session_id, "attached", "Attached to session " + session_id));
  });
}

void WebSocketManager::handle_input(const WebSocketPtr& connection, const TerminalMessage& message) {
  const std::string& session_id = message.session_id;
  bool accepted;
  if (message.data) {
    accepted = ptys_.write_to_session(session_id, *message.data);
  } else {
    auto session = ptys_.get_session(session_id);
    // Input without data only checks that the session exists and is active.
    accepted = session && session->active();
  }
  if (!accepted)
    send_to_websocket(connection, server_message(session_id, "error", "Session " + session_id + " not found or inactive"));
}

void WebSocketManager::handle_resize(const WebSocketPtr& connection, const TerminalMessage& message) {
  // Missing or zero sizes are ignored without a reply; negative sizes are passed to
  // resize_session.
  if (!message.cols || !message.rows || *message.cols == 0 || *message.rows == 0) return;
  if (!ptys_.resize_session(message.session_id, *message.cols, *message.rows))
    send_to_websocket(connection, server_message(message.session_id, "error", "Failed to resize session " + message.session_id));
}

void WebSocketManager::handle_destroy(const WebSocketPtr& connection, const TerminalMessage& message) {
  const std::string& session_id = message.session_id;
  if (!ptys_.terminate_session(session_id)) {
    send_to_websocket(connection, server_message(session_id, "error", "Session " + session_id + " not found"));
    return;
  }
  // The subscription is removed only after termination succeeds, and then "destroyed" is sent.
  unsubscribe_from_session(connection, session_id);
  send_to_websocket(connection, server_message(session_id, "destroyed", "Session " + session_id + " terminated"));
}

http::WebSocketHandler WebSocketManager::websocket_endpoint() {
  http::WebSocketHandler handler;
  handler.on_open = [this](const WebSocketPtr& connection, const http::Request& upgrade) {
    connect(connection, upgrade.remote_address);
  };
  handler.on_message = [this](const WebSocketPtr& connection, std::string message, bool binary) {
    if (binary) {
      core::log_error("WebSocket error: a binary frame cannot be read as text");
      // State is removed before the close, so no output is routed to the closing connection; 1003
      // is the WebSocket close code for unsupported data.
      disconnect(connection);
      connection->close(1003, "Text frames only");
      return;
    }
    handle_message(connection, message);
  };
  handler.on_message_inline = [this](const WebSocketPtr& connection, const std::string& message) {
    return handle_message_inline(connection, message);
  };
  handler.on_close = [this](const WebSocketPtr& connection) { disconnect(connection); };
  return handler;
}

WebSocketManager& websocket_manager() {
  // Built on first use from pty_manager() and never deleted, so it outlives every callback it
  // registered.
  static WebSocketManager* instance = new WebSocketManager(pty_manager());
  return *instance;
}

}  // namespace corvantis::terminal
