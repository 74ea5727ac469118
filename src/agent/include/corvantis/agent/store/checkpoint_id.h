// Checkpoint ids. An id is 16 lower-case hex digits of a microsecond timestamp, a "-", and 8 hex
// digits of randomness: "0005f1a2b3c4d5e6-9f8e7d6c". Compared as text, ids sort by timestamp. Within
// the process the timestamp strictly increases from one id to the next (two ids made in the same
// microsecond get consecutive timestamps), and a caller passes the thread's newest id so that a new
// one sorts after it even when the wall clock went back between two runs. The random part only keeps
// ids of two processes apart. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvantis::agent {

// A new id that sorts after every id this process made before and after `after` (when not empty).
std::string new_checkpoint_id(std::string_view after = {});

}  // namespace corvantis::agent
