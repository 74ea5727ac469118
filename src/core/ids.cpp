/*
 * Draws random bytes from the kernel's getrandom and hex-encodes them. It builds version 4 UUIDs
 * from 16 such bytes, either as 32 hex digits or in the dashed 8-4-4-4-12 form.
 */
#include "corvantis/core/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace corvantis::core {

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or fail with EINTR, so the loop keeps filling
  // until count bytes are in.
  while (filled < count) {
    ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string uuid4_hex() {
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(bytes);
}

std::string uuid4() {
  std::string hex = uuid4_hex();
  // Cutting the 32 hex digits at offsets 8, 12, 16 and 20 gives groups of 8, 4, 4, 4 and 12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace corvantis::core
