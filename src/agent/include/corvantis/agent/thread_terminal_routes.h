// The terminal of a chat thread, under /api/agent/threads/{thread_id}/...: open and close it, type
// into it, run a command in it and wait for the result, read its working directory and the git state
// there, and complete file names.
//
// Every session these routes create ends up either bound to its thread or terminated: an open ends
// the session it displaced (also one bound by a concurrent open), and an exec that creates a session
// while another request bound one first ends its own and uses the bound one.
//
// Handlers block (executions wait for their command, git runs up to three seconds per command) and
// are safe to run on many worker threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "corvantis/agent/tools/thread_terminals.h"
#include "corvantis/http/router.h"
#include "corvantis/terminal/pty_manager.h"

namespace corvantis::agent {

struct ThreadTerminalRouteDeps {
  terminal::PTYManager& ptys;
  ThreadTerminals& terminals;
  // The directory of the project whose slug is the thread id; nullopt when there is none. May block
  // and may throw (taken as none).
  std::function<std::optional<std::string>(const std::string& thread_id)> project_dir;
};

// Registers the routes relative to the router's mount point ("/threads/{thread_id}/pty-session", ...).
// The manager and the map must outlive the router.
void register_thread_terminal_routes(http::Router& router, ThreadTerminalRouteDeps deps);

}  // namespace corvantis::agent
