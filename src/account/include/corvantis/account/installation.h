// This installation's identity: one random UUID, created on first use and kept in
// <config dir>/installation.json (owner-only, written atomically; other keys of the file are kept).
// Thread-safe; two processes starting at once on the same directory agree on one id.
#pragma once

#include <string>

namespace corvantis::account {

// The id, read once and cached for the life of the process.
std::string get_installation_id();

// Forgets the cached id, so the next call reads the file again (tests; a changed config directory).
void reset_installation_id_cache();

}  // namespace corvantis::account
