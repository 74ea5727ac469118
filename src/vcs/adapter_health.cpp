/*
 * Builds an adapter's health answer: a known configuration problem returns at once without running
 * the probe, only a VcsError from the probe becomes an unavailable answer, and any other exception
 * propagates.
 */
#include "adapter_health.h"

#include "corvantis/vcs/vcs_error.h"

namespace corvantis::vcs {

core::Json probe_health(const std::string& provider, const std::optional<std::string>& problem,
                        const std::function<void()>& probe, const core::Json& extras) {
  core::Json out{{"available", false}, {"provider", provider}};
  if (problem) {
    out["reason"] = *problem;
    return out;
  }
  try {
    probe();
  } catch (const VcsError& e) {
    out["reason"] = e.what();
    out["status_code"] = e.status_code();
    return out;
  }
  out["available"] = true;
  // extras are merged last, so a key they share with the answer replaces it.
  out.update(extras);
  return out;
}

}  // namespace corvantis::vcs
