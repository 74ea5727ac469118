// The terminal WebSocket channel (/ws/terminal): the message protocol, which connection receives
// which session's output, and the hand-off of output from the sessions' reader threads. A connection
// may drive several sessions; a session streams to at most one connection, the last that created
// or attached to it. One process-wide instance (websocket_manager()); tests make their own.
//
// Output path: a session's reader thread calls send_to_session(), which queues one text frame on
// the receiving connection without waiting (WebSocketConnection::send_text); output frames of one
// session still waiting are joined, except the "[Session ... ended]" line, which always arrives as
// an "output" message of its own. When more than half the connection's queue waits, the reader
// pauses (pace_session) until the client catches up, so fast output is slowed rather than dropped.
// A client that takes nothing for the server's stall limit, or whose queue overflows anyway, counts
// as a failed send: it loses its subscriptions while the sessions keep running and keep their
// replay buffers.
//
// Keystrokes ("input" with data) are written on the network thread when the terminal takes them at
// once (handle_message_inline); everything else is handled on the worker pool.
//
// Thread-safe. One mutex guards the connection maps; the PTY manager's mutex may be taken while it
// is held, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "corvantis/core/json.h"
#include "corvantis/http/websocket.h"
#include "corvantis/terminal/pty_manager.h"
#include "corvantis/terminal/terminal_message.h"

namespace corvantis::terminal {

class WebSocketManager {
 public:
  explicit WebSocketManager(PTYManager& ptys);
  WebSocketManager(const WebSocketManager&) = delete;
  WebSocketManager& operator=(const WebSocketManager&) = delete;

  // The server's executor, handed over once at start-up before any connection is served. Output is
  // forwarded only once it is set.
  void set_main_loop(boost::asio::any_io_executor loop);

  void connect(const http::WebSocketPtr& connection, const std::string& client);
  // Unsubscribes the connection from every session it subscribed to and forgets it. Sessions keep
  // running. Harmless for an unknown connection.
  void disconnect(const http::WebSocketPtr& connection);
  // Makes the connection the session's receiver (taking it over from any other). Only for a
  // connected connection.
  void subscribe_to_session(const http::WebSocketPtr& connection, const std::string& session_id);
  // Removes the subscription; the receiver changes only if this connection was it.
  void unsubscribe_from_session(const http::WebSocketPtr& connection, const std::string& session_id);

  // One output chunk to the session's receiver, if any. Called on the session's reader thread.
  void send_to_session(const std::string& session_id, const std::string& chunk);
  // One message as a JSON text frame; false (and the connection disconnected) when it failed.
  bool send_to_websocket(const http::WebSocketPtr& connection, const core::Json& message);
  // Parses and acts on one text frame, answering errors on the same connection.
  void handle_message(const http::WebSocketPtr& connection, const std::string& text);
  // The network-thread fast path for keystrokes; see WebSocketHandler::on_message_inline.
  http::WebSocketHandler::InlineOutcome handle_message_inline(const http::WebSocketPtr& connection,
                                                             const std::string& text);
  // Called on the session's reader thread after each chunk: true while its receiver is behind.
  bool pace_session(const std::string& session_id);

  // The route handler of /ws/terminal.
  http::WebSocketHandler websocket_endpoint();

 private:
  struct ConnectionState {
    http::WebSocketPtr connection;
    std::string client;
    std::set<std::string> subscriptions;
  };

  void handle_create(const http::WebSocketPtr& connection, const TerminalMessage& message);
  void handle_attach(const http::WebSocketPtr& connection, const TerminalMessage& message);
  void handle_input(const http::WebSocketPtr& connection, const TerminalMessage& message);
  void handle_resize(const http::WebSocketPtr& connection, const TerminalMessage& message);
  void handle_destroy(const http::WebSocketPtr& connection, const TerminalMessage& message);
  // Subscribes while the session delivers no output and lets `reply` send what must precede the live
  // output, given what the session printed before; so no chunk is lost, doubled or sent too early.
  void subscribe_with_replay(const http::WebSocketPtr& connection, PTYSession& session,
                             const std::function<void(const std::string& snapshot)>& reply);
  void send_output(const http::WebSocketPtr& connection, const std::string& session_id, const std::string& chunk);
  // The session's receiving connection, or null.
  http::WebSocketPtr receiver_of(const std::string& session_id);
  // A send to the session's receiver failed: logs it and disconnects the connection.
  void drop_receiver(const http::WebSocketPtr& connection, const std::string& session_id);

  PTYManager& ptys_;
  std::atomic<bool> loop_set_{false};
  std::mutex mutex_;
  std::optional<boost::asio::any_io_executor> loop_;
  std::map<std::string, http::WebSocketPtr> connections_;        // session -> its receiver
  std::map<std::uint64_t, ConnectionState> subscriptions_;       // connection id -> its sessions
};

// The process-wide instance, over pty_manager().
WebSocketManager& websocket_manager();

}  // namespace corvantis::terminal
