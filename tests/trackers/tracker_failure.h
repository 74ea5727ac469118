// What a call that should fail threw: the TrackerError's status and message, or status 0 when it
// threw nothing.
#pragma once

#include <string>

#include "corvantis/trackers/tracker_error.h"

namespace corvantis::trackers {

struct TrackerFailure {
  int status = 0;  // 0: no TrackerError
  std::string message;
};

template <typename Call>
TrackerFailure tracker_failure_of(Call call) {
  try {
    call();
  } catch (const TrackerError& e) {
    return {e.status_code(), e.what()};
  }
  return {};
}

}  // namespace corvantis::trackers
