// The adapters that do no source-hosting work: NullVcs, bound whenever a project has no working
// binding (writes refused with 409 so a branch or pull request is never dropped silently), and the
// placeholders for providers not implemented yet, which keep their configuration and refuse every
// operation with 501.
//
// Immutable after construction: safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/vcs/vcs_adapter.h"

namespace corvantis::vcs {

// The reason every NullVcs answer gives.
extern const std::string kNoVcsReason;

class NullVcs final : public VcsAdapter {
 public:
  std::string name() const override;
  std::vector<std::string> required_env_vars() const override;
  core::Json health() override;
  BranchRef create_branch(const std::string& name, const std::string& from_ref) override;
  PullRequest open_pr(const std::string& title, const std::string& body, const std::string& source_branch,
                      const std::string& target_branch, const std::optional<std::string>& linked_work_item_id,
                      const std::vector<std::string>& reviewers) override;
  PullRequest get_pr(const std::string& pr_id) override;
  std::vector<PRComment> list_pr_comments(const std::string& pr_id) override;  // empty
  void request_review(const std::string& pr_id, const std::vector<std::string>& reviewers) override;
  std::optional<std::string> link_to_pr(const std::string& pr_id) override;    // nullopt
};

// A known provider that is not implemented: unavailable with "{provider} adapter not yet implemented",
// and VcsError 501 "{provider}.{operation} not yet implemented" for every operation but link_to_pr.
class PlaceholderVcs : public VcsAdapter {
 public:
  PlaceholderVcs(std::string provider, std::vector<std::string> env_vars, std::optional<core::Json> config)
      : provider_(std::move(provider)), env_vars_(std::move(env_vars)), config_(std::move(config)) {}

  std::string name() const override { return provider_; }
  std::vector<std::string> required_env_vars() const override { return env_vars_; }
  const std::optional<core::Json>& config() const { return config_; }

  core::Json health() override;
  BranchRef create_branch(const std::string& name, const std::string& from_ref) override;
  PullRequest open_pr(const std::string& title, const std::string& body, const std::string& source_branch,
                      const std::string& target_branch, const std::optional<std::string>& linked_work_item_id,
                      const std::vector<std::string>& reviewers) override;
  PullRequest get_pr(const std::string& pr_id) override;
  std::vector<PRComment> list_pr_comments(const std::string& pr_id) override;
  void request_review(const std::string& pr_id, const std::vector<std::string>& reviewers) override;
  std::optional<std::string> link_to_pr(const std::string& pr_id) override;

 private:
  [[noreturn]] void not_implemented(std::string_view operation) const;

  std::string provider_;
  std::vector<std::string> env_vars_;
  std::optional<core::Json> config_;
};

class GitLabAdapter final : public PlaceholderVcs {
 public:
  explicit GitLabAdapter(std::optional<core::Json> config)
      : PlaceholderVcs(std::string(kProviderGitLab), {"GITLAB_TOKEN", "GITLAB_URL"}, std::move(config)) {}
};

class BitbucketAdapter final : public PlaceholderVcs {
 public:
  explicit BitbucketAdapter(std::optional<core::Json> config)
      : PlaceholderVcs(std::string(kProviderBitbucket), {"BITBUCKET_USERNAME", "BITBUCKET_APP_PASSWORD"},
                       std::move(config)) {}
};

}  // namespace corvantis::vcs
