// The terminal endpoints, registered at the server root: /api/sessions..., /api/execute,
// /api/cleanup and the WebSocket /ws/terminal. The handlers block (executions wait for their command)
// and are safe to run on many worker threads at once.
#pragma once

#include "corvantis/http/router.h"
#include "corvantis/terminal/pty_manager.h"
#include "corvantis/terminal/websocket_manager.h"

namespace corvantis::terminal {

// The managers must outlive the router.
void register_terminal_routes(http::Router& router, PTYManager& ptys, WebSocketManager& websockets);

}  // namespace corvantis::terminal
