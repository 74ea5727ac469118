// Finding the processes that remain in a terminal's session after its shell is gone.
#pragma once

#include <sys/types.h>

#include <vector>

namespace corvantis::terminal {

// Every process whose session id is `session` (empty where the system does not tell).
std::vector<pid_t> session_members(pid_t session);
// SIGKILL to each of them, repeated while new ones appear (a member may fork meanwhile).
void kill_session_members(pid_t session);

}  // namespace corvantis::terminal
