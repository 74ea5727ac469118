// VcsAdapter: what every source-hosting adapter offers. Adapters are built per call by the registry
// and used by one caller; operations block on network requests (30 seconds each at most) and throw
// only VcsError.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/vcs/records.h"
#include "corvantis/vcs/vcs_error.h"

namespace corvantis::vcs {

class VcsAdapter {
 public:
  VcsAdapter() = default;
  VcsAdapter(const VcsAdapter&) = delete;
  VcsAdapter& operator=(const VcsAdapter&) = delete;
  virtual ~VcsAdapter() = default;

  // The provider name ("azure-repos", "github", "gitlab", "bitbucket" or "none").
  virtual std::string name() const = 0;
  // The environment variables the adapter depends on.
  virtual std::vector<std::string> required_env_vars() const = 0;

  // Always has `available` (boolean) and `provider`, `reason` when unavailable, and provider-specific
  // extras. Never throws for "not configured".
  virtual core::Json health() = 0;

  // Creates branch `name` at the commit of `from_ref`. An existing branch of that name is returned
  // unchanged and never moved.
  virtual BranchRef create_branch(const std::string& name, const std::string& from_ref) = 0;

  // Opens a pull request, or returns the open one that already exists for `source_branch`. Reviewers
  // are requested on the new or existing one.
  virtual PullRequest open_pr(const std::string& title, const std::string& body, const std::string& source_branch,
                              const std::string& target_branch, const std::optional<std::string>& linked_work_item_id,
                              const std::vector<std::string>& reviewers) = 0;

  virtual PullRequest get_pr(const std::string& pr_id) = 0;
  // Conversation comments, oldest first as the service lists them.
  virtual std::vector<PRComment> list_pr_comments(const std::string& pr_id) = 0;
  // Idempotent; nothing when `reviewers` is empty.
  virtual void request_review(const std::string& pr_id, const std::vector<std::string>& reviewers) = 0;
  // The pull request's web address, built without a request; nullopt when it cannot be built.
  virtual std::optional<std::string> link_to_pr(const std::string& pr_id) = 0;
};

}  // namespace corvantis::vcs
