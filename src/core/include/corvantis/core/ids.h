// Identifiers from the kernel's cryptographic random source. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace corvantis::core {

// Random bytes from getrandom(2). Throws std::system_error when the source fails.
std::string random_bytes(std::size_t count);
// A random (version 4) UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
std::string uuid4();
// The same 32 hex digits without hyphens.
std::string uuid4_hex();
// Lower-case hex of arbitrary bytes.
std::string to_hex(std::string_view bytes);

}  // namespace corvantis::core
