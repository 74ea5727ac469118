// AzureReposAdapter: the source-hosting contract over Azure Repos (Git) through the Azure DevOps REST
// API, with the host, credentials and settings of the Boards tracker (AZURE_DEVOPS_ORG,
// AZURE_DEVOPS_PROJECT and AZURE_DEVOPS_PAT, the first two also from the map's `org` and `project`;
// the environment wins), so one secret serves both. The map adds `repo` (name or id; default the
// project's name) and `default_base` ("main").
//
// Branches are created from a reference and never moved; the service's ref filter matches by prefix,
// so every lookup keeps only the entry whose name is the full ref. A branch or pull request that
// appears between the lookup and the create is re-read and returned. Pull requests are linked to the
// tracker's work item (in the creation body; an existing one by an artifact link on the work item, as
// the service ignores work items in an update of the pull request), and reviewers that cannot
// be added are logged; a reviewer who is already on the pull request is left as is (their vote kept).
//
// One instance serves one caller; requests are sent one after another.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvantis/trackers/azure_devops_adapter.h"
#include "corvantis/trackers/rest.h"
#include "corvantis/vcs/vcs_adapter.h"

namespace corvantis::vcs {

class AzureReposAdapter final : public VcsAdapter {
 public:
  explicit AzureReposAdapter(const std::optional<core::Json>& config, trackers::RestOptions options = {});

  std::string name() const override;
  std::vector<std::string> required_env_vars() const override;
  core::Json health() override;
  BranchRef create_branch(const std::string& name, const std::string& from_ref) override;
  PullRequest open_pr(const std::string& title, const std::string& body, const std::string& source_branch,
                      const std::string& target_branch, const std::optional<std::string>& linked_work_item_id,
                      const std::vector<std::string>& reviewers) override;
  PullRequest get_pr(const std::string& pr_id) override;
  // Every comment of every thread, threads and comments in the service's order.
  std::vector<PRComment> list_pr_comments(const std::string& pr_id) override;
  // A reviewer the service refuses (400, 409) is logged and the rest of the call completes.
  void request_review(const std::string& pr_id, const std::vector<std::string>& reviewers) override;
  std::optional<std::string> link_to_pr(const std::string& pr_id) override;

  const std::string& repo() const { return repo_; }
  const std::string& default_base() const { return default_base_; }
  // Why requests cannot be sent; nullopt when configured.
  std::optional<std::string> problem() const;

 private:
  AzureReposAdapter(const trackers::AzureDevOpsSettings& settings, const std::optional<core::Json>& config,
                    trackers::RestOptions options);
  core::Json send(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> query = {},
                  std::optional<core::Json> body = std::nullopt, const char* content_type = "application/json") const;
  std::string repo_path() const;
  std::optional<std::string> ref_commit(const std::string& ref) const;
  std::optional<PullRequest> find_active_pr(const std::string& source_ref);
  PullRequest map_pr(const core::Json& pr);
  core::Json work_item_refs(const std::string& work_item_id) const;
  void link_work_item(const std::string& pr_id, const std::string& work_item_id);

  std::string org_;
  std::string project_;
  std::string token_;
  std::string repo_;
  std::string default_base_;
  trackers::AzureDevOpsRest rest_;
};

}  // namespace corvantis::vcs
