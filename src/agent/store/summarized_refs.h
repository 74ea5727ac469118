// `summarized_messages` stored by reference. It is nearly always a run of the thread's own messages,
// possibly after one synthetic summary message, so a snapshot stores it as a JSON array whose entries
// are either [start, end) ranges of positions in the thread's messages or, for a message the thread
// does not hold unchanged, the message itself. Pure functions, safe from any thread.
#pragma once

#include <vector>

#include "corvantis/agent/message.h"
#include "corvantis/core/json.h"

namespace corvantis::agent {

// True when every field of the two messages is equal.
bool same_message(const Message& a, const Message& b);

core::Json encode_summarized(const std::vector<Message>& summarized, const std::vector<Message>& messages);
// Throws std::runtime_error when a range lies outside `messages`.
std::vector<Message> decode_summarized(const core::Json& encoded, const std::vector<Message>& messages);

}  // namespace corvantis::agent
