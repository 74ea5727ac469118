// Where routes report what users do: usage-log entries ("tracker.push" with its scope) and analytics
// events ("tracker_pushed" with its properties). Both are optional: an empty function records
// nothing. Reporting never stops a request: a failure of either is swallowed here.
//
// Thread-safe when the functions are.
#pragma once

#include <functional>
#include <string>

#include "corvantis/core/json.h"

namespace corvantis::core {

struct ActivitySink {
  std::function<void(const std::string& action, const Json& scope)> record_usage;
  std::function<void(const std::string& event, const Json& properties)> capture;

  void usage(const std::string& action, const Json& scope) const noexcept {
    if (!record_usage) return;
    try {
      record_usage(action, scope);
    } catch (...) {
    }
  }
  void event(const std::string& name, const Json& properties) const noexcept {
    if (!capture) return;
    try {
      capture(name, properties);
    } catch (...) {
    }
  }
};

}  // namespace corvantis::core
