// The provider-independent values of the source-hosting layer, and the checks every adapter applies to
// names and ids before they become part of a request.
//
// Immutable values and pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/core/time.h"

namespace corvantis::vcs {

inline constexpr std::string_view kProviderAzureRepos = "azure-repos";
inline constexpr std::string_view kProviderGitHub = "github";
inline constexpr std::string_view kProviderGitLab = "gitlab";
inline constexpr std::string_view kProviderBitbucket = "bitbucket";
inline constexpr std::string_view kProviderNone = "none";

enum class PRState { Open, Merged, Closed };

// "open", "merged" or "closed".
std::string_view to_string(PRState state);

struct BranchRef {
  std::string name;
  std::optional<std::string> sha;  // the commit the branch points at
};

struct PullRequest {
  std::string external_id;
  std::optional<std::string> url;
  std::string title;
  PRState state = PRState::Open;
  std::string source_branch;  // short name, without "refs/heads/"
  std::string target_branch;
  std::optional<std::string> author;
  std::vector<std::string> linked_work_item_ids;
  std::optional<core::SystemTime> created_at;
  std::optional<core::SystemTime> updated_at;
};

struct PRComment {
  std::string id;
  std::string author;
  std::string body;
  std::optional<core::SystemTime> created_at;
};

// JSON forms for routes and tools; date-times as ISO 8601 UTC, absent values as null.
core::Json to_json(const BranchRef& branch);
core::Json to_json(const PullRequest& pr);
core::Json to_json(const PRComment& comment);

// A branch name as a caller may give it ("feature/x", "refs/heads/feature/x"), reduced to the short
// name and checked against git's rules for ref names. Throws VcsError 400 naming the fault.
std::string checked_branch_name(std::string_view name);

// The ref path (below "refs/") that `from_ref` names: a leading "refs/" is dropped, "heads/..." and
// "tags/..." are kept, anything else is a branch ("feature/x" -> "heads/feature/x"). Each part is
// checked like a branch name. Throws VcsError 400.
std::string ref_path(std::string_view from_ref);

// `id` when it is a run of decimal digits, else VcsError 400 "{what} must be a number: '{id}'".
const std::string& checked_pr_id(const std::string& id, std::string_view what = "pull request id");

}  // namespace corvantis::vcs
