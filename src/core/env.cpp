/*
 * Wraps the C library environment calls so that every read, write and snapshot runs under one
 * process-wide mutex, with names checked before they reach the library. get treats an empty value
 * as absent. flag, switch_on and integer build on get, so an empty variable gives their fallback.
 * Snapshots copy entries while the lock is held, because a later setenv or unsetenv may invalidate
 * the pointers in environ.
 */
#include "corvantis/core/env.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "corvantis/core/text.h"

extern char** environ;

namespace corvantis::core {
namespace {

// A function-local static, so the mutex is constructed on first use, whatever order other statics
// call into Env in.
std::mutex& env_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A name the C library can look up: non-empty, no '=' and no NUL.
bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> Env::raw(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  // Copied into a std::string because getenv needs a NUL-terminated name, which a string_view does
  // not guarantee.
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* value = ::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied before the lock is released, since another thread's setenv may change or free the
  // buffer getenv returned.
  return std::string(value);
}

std::optional<std::string> Env::get(std::string_view name) {
  auto value = raw(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string Env::get_or(std::string_view name, std::string_view fallback) {
  auto value = get(name);
  return value ? *value : std::string(fallback);
}

bool Env::is_set(std::string_view name) { return get(name).has_value(); }

void Env::set(std::string_view name, std::string_view value) {
  if (!valid_name(name)) throw std::invalid_argument("invalid environment variable name: '" + std::string(name) + "'");
  if (value.find('\0') != std::string_view::npos)
    throw std::invalid_argument("environment variable value contains a NUL byte: " + std::string(name));
  const std::string key(name);
  const std::string text(value);
  std::lock_guard lock(env_mutex());
  if (::setenv(key.c_str(), text.c_str(), 1) != 0) throw std::runtime_error("setenv failed for " + key);
}

void Env::unset(std::string_view name) {
  // An invalid name is ignored here rather than thrown on, unlike set.
  if (!valid_name(name)) return;
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
}

std::vector<std::pair<std::string, std::string>> Env::snapshot() {
  std::vector<std::pair<std::string, std::string>> result;
  std::lock_guard lock(env_mutex());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    // An entry without '=' has no value to split off, so it is skipped.
    if (eq == std::string_view::npos) continue;
    result.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return result;
}

std::vector<std::string> Env::snapshot_entries() {
  std::vector<std::string> result;
  std::lock_guard lock(env_mutex());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string_view(*entry).find('=') != std::string_view::npos) result.emplace_back(*entry);
  }
  return result;
}

bool Env::flag(std::string_view name, bool fallback) {
  auto value = get(name);
  return value ? truthy(*value) : fallback;
}

bool Env::switch_on(std::string_view name, bool accept_enabled, bool fallback) {
  auto value = get(name);
  return value ? truthy_wide(*value, accept_enabled) : fallback;
}

long long Env::integer(std::string_view name, long long fallback) {
  auto value = get(name);
  if (!value) return fallback;
  std::string_view text = trim(*value);
  // from_chars accepts a leading '-' but not '+', so '+' is removed here, and '+' alone or '+-5'
  // gives the fallback. Example: " +42 " trims to "+42", then "42", giving 42.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return fallback;
  }
  long long parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Trailing text such as "12abc", or a value out of range for long long, gives the fallback.
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return parsed;
}

bool truthy(std::string_view value) {
  const std::string word = to_lower(trim(value));
  return word == "1" || word == "true" || word == "yes";
}

bool truthy_wide(std::string_view value, bool accept_enabled) {
  if (truthy(value)) return true;
  const std::string word = to_lower(trim(value));
  return word == "on" || (accept_enabled && word == "enabled");
}

}  // namespace corvantis::core
