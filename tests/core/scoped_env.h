// Sets or clears environment variables for the length of a test and restores the earlier values.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "corvantis/core/env.h"

namespace corvantis::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        core::Env::set(name, *value);
      else
        core::Env::unset(name);
    }
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    core::Env::set(name, value);
  }
  void unset(const std::string& name) {
    remember(name);
    core::Env::unset(name);
  }

 private:
  void remember(const std::string& name) {
    if (!saved_.count(name)) saved_[name] = core::Env::raw(name);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace corvantis::testing
