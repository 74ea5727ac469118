#include "corvantis/app/listen_address.h"

#include <algorithm>
#include <charconv>

#include "corvantis/core/env.h"
#include "corvantis/core/text.h"

namespace corvantis::app {

ListenAddress listen_address_from_env() {
  ListenAddress address{core::Env::get_or("CORVANTIS_BACKEND_HOST", "127.0.0.1"), 8005};
  auto raw = core::Env::get("CORVANTIS_BACKEND_PORT");
  if (!raw) return address;
  std::string_view text = core::trim(*raw);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // After trimming, " 8080 " gives 8080, "8080x" fails the end check, "+80" fails the digit check
  // and "70000" fails the range check.
  bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || ec != std::errc() || end != text.data() + text.size() || value > 65535)
    throw std::invalid_argument("invalid CORVANTIS_BACKEND_PORT '" + *raw + "': expected a decimal integer from 0 to 65535");
  address.port = static_cast<std::uint16_t>(value);
  return address;
}

}  // namespace corvantis::app
