// The process environment. Settings and secrets change it while the server runs and every subsystem
// reads it, so all access goes through this class, under one lock; nothing else calls getenv, setenv
// or putenv. Child processes get an explicit environment built from snapshot().
//
// Thread-safe: every function may be called from any thread without external synchronisation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantis::core {

class Env {
 public:
  // The raw value, or nullopt when the variable does not exist. An empty value is returned as "".
  static std::optional<std::string> raw(std::string_view name);

  // The value when the variable is set, where "set" means present and non-empty; else nullopt.
  static std::optional<std::string> get(std::string_view name);

  // get(name) or `fallback` when unset or empty.
  static std::string get_or(std::string_view name, std::string_view fallback);

  // True when present and non-empty.
  static bool is_set(std::string_view name);

  // Throws std::invalid_argument when the name is empty or holds '=' or NUL, or the value holds NUL.
  static void set(std::string_view name, std::string_view value);
  static void unset(std::string_view name);

  // Every variable, in the order the process holds them.
  static std::vector<std::pair<std::string, std::string>> snapshot();
  // The same as "NAME=value" strings, ready for execve.
  static std::vector<std::string> snapshot_entries();

  // Boolean switch of the agent runtime: "1", "true" or "yes" (trimmed, any case) is true; any other
  // set value is false; unset or empty gives `fallback`.
  static bool flag(std::string_view name, bool fallback = false);
  // The wider switch used by the offline, usage-upload and auto-approve settings: additionally "on",
  // and "enabled" when `accept_enabled`.
  static bool switch_on(std::string_view name, bool accept_enabled, bool fallback = false);

  // Integer setting: the decimal value (surrounding blanks and a sign allowed), or `fallback` when
  // unset, empty, not an integer or out of range.
  static long long integer(std::string_view name, long long fallback);
};

// The same truth rules as above, for values that do not come from the environment.
bool truthy(std::string_view value);
bool truthy_wide(std::string_view value, bool accept_enabled);

}  // namespace corvantis::core
