// GitHubAdapter: the source-hosting contract over GitHub's REST API with a bearer token (GITHUB_TOKEN,
// never taken from the configuration). Branches are created from a reference and never moved; a pull
// request is opened once per source branch; reviewers are requested on the new or existing one. A
// branch or pull request that appears between the lookup and the create (another client, a retried
// call) is re-read and returned. Work items are not linked: on this service the caller's body text
// ("Fixes #123") does that.
//
// Configuration (the map wins over the environment): `owner` (else GITHUB_OWNER), `repo` (else
// GITHUB_REPO), `default_base` ("main"), and the API base address `api_base_url` (`api_base` is
// accepted as an alias), else CORVANTIS_GITHUB_API_URL, else the public API host. A base address must
// be https, or plain http on a loopback address. A configured base may come from a file in the
// repository, so unless it is the public host or the environment's, the token goes there only once
// the host is confirmed on this machine (core/trusted_hosts.h); until then every call is refused (412)
// with a text naming the host.
//
// One instance serves one caller; requests are sent one after another.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvantis/trackers/rest.h"
#include "corvantis/vcs/vcs_adapter.h"

namespace corvantis::vcs {

class GitHubAdapter final : public VcsAdapter {
 public:
  explicit GitHubAdapter(const std::optional<core::Json>& config, trackers::RestOptions options = {});

  std::string name() const override;
  std::vector<std::string> required_env_vars() const override;
  core::Json health() override;
  BranchRef create_branch(const std::string& name, const std::string& from_ref) override;
  PullRequest open_pr(const std::string& title, const std::string& body, const std::string& source_branch,
                      const std::string& target_branch, const std::optional<std::string>& linked_work_item_id,
                      const std::vector<std::string>& reviewers) override;
  PullRequest get_pr(const std::string& pr_id) override;
  std::vector<PRComment> list_pr_comments(const std::string& pr_id) override;
  // A reviewer the service refuses (422) is logged and the rest of the call completes.
  void request_review(const std::string& pr_id, const std::vector<std::string>& reviewers) override;
  std::optional<std::string> link_to_pr(const std::string& pr_id) override;

  const std::string& api_base() const { return rest_.base(); }
  // Why requests cannot be sent; nullopt when configured.
  std::optional<std::string> problem() const;

 private:
  core::Json send(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> query = {},
                  std::optional<core::Json> body = std::nullopt) const;
  std::string repo_path() const;
  std::optional<std::string> branch_sha(const std::string& branch) const;
  std::optional<PullRequest> find_open_pr(const std::string& source_branch) const;

  std::string owner_;
  std::string repo_;
  std::string default_base_;
  std::string token_;
  std::optional<std::string> base_problem_;
  trackers::GitHubRest rest_;
};

}  // namespace corvantis::vcs
