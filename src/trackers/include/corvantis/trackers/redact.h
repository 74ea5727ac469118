// Keeping credentials out of error texts and log lines: a service may echo a request back, and a
// transport error may quote a header.
//
// Pure functions apart from reading the environment through core::Env: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvantis::trackers {

// `text` with every occurrence of each non-empty secret replaced by "***".
std::string scrub(std::string_view text, const std::vector<std::string>& secrets);

// The tracker and source-hosting tokens currently in the environment (AZURE_DEVOPS_PAT, GITHUB_TOKEN,
// JIRA_API_TOKEN, LINEAR_API_KEY), each trimmed and as sent on the wire (the Azure DevOps basic
// credentials in Base64 too).
std::vector<std::string> tracker_secrets();

}  // namespace corvantis::trackers
