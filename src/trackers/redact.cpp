/*
 * Masks tracker credentials in text. tracker_secrets collects the values of the four tracker
 * credential variables in several encodings, and scrub replaces every occurrence of each with
 * "***".
 */
#include "corvantis/trackers/redact.h"

#include <algorithm>

#include "corvantis/core/env.h"
#include "corvantis/core/text.h"

namespace corvantis::trackers {

std::string scrub(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string> ordered;
  // Empty secrets are dropped, so a variable that is set but empty never becomes a replacement.
  for (const auto& secret : secrets)
    if (!secret.empty()) ordered.push_back(secret);
  // Longest first, so a secret that contains another is replaced whole.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string result(text);
  for (const auto& secret : ordered) result = core::replace_all(result, secret, "***");
  return result;
}

std::vector<std::string> tracker_secrets() {
  std::vector<std::string> secrets;
  for (const char* name : {"AZURE_DEVOPS_PAT", "GITHUB_TOKEN", "JIRA_API_TOKEN", "LINEAR_API_KEY"}) {
    auto value = core::Env::get(name);
    if (!value) continue;
    const std::string raw = *value;
    const std::string trimmed(core::trim(raw));
    // Both the raw value and its trimmed form are masked, each also as the Base64 of a colon
    // followed by it, the form HTTP Basic authorization carries for an empty user name.
    for (const std::string& token : {raw, trimmed}) {
      if (token.empty()) continue;
      secrets.push_back(token);
      secrets.push_back(core::base64_encode(":" + token));
    }
  }
  return secrets;
}

}  // namespace corvantis::trackers
