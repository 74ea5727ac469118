// The `ask_user` tool: pauses the thread with a question for the user and returns the reply.
//
// Stateless; safe for concurrent use.
#pragma once

#include <memory>

#include "corvantis/agent/tool.h"

namespace corvantis::agent {

// The reply carried by a resume value: a string as it is, an object's "text" as text, anything else as
// its JSON text.
std::string ask_user_reply(const core::Json& resume_value);

std::shared_ptr<Tool> make_ask_user_tool();

}  // namespace corvantis::agent
