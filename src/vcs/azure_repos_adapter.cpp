/*
 * Implements the Azure Repos source-hosting adapter over the service's REST interface. It creates
 * branches, opens and reads pull requests, lists their comments, links them to work items and adds
 * reviewers. Settings come from the Azure DevOps tracker settings plus the binding's repo and
 * default_base, with repo defaulting to the project and the base to "main". Every request goes
 * through send, which refuses with 412 while a setting is missing and rethrows the client's
 * TrackerError as a VcsError with the same status. Existing branches, active pull requests, links
 * and reviewers are detected and reused rather than created again.
 */
#include "corvantis/vcs/azure_repos_adapter.h"

#include <algorithm>
#include <set>

#include "adapter_health.h"
#include "answer_fields.h"
#include "corvantis/core/log.h"
#include "corvantis/core/text.h"
#include "corvantis/http/request.h"
#include "corvantis/trackers/redact.h"

namespace corvantis::vcs {
namespace {

using core::Json;

constexpr const char* kAzrZeroObjectId = "0000000000000000000000000000000000000000";
constexpr std::string_view kAzrHeads = "refs/heads/";

std::string azr_short_branch(const std::string& ref) {
  // "refs/heads/main" becomes "main"; any other ref, such as "refs/tags/v1", is returned whole.
  return ref.starts_with(kAzrHeads) ? ref.substr(kAzrHeads.size()) : ref;
}

void azr_log(const std::string& text) {
  // Log lines are scrubbed of the tracker secrets, because they embed service error texts.
  core::log_line(trackers::scrub("[vcs] azure-repos: " + text, trackers::tracker_secrets()));
}

}  // namespace

AzureReposAdapter::AzureReposAdapter(const std::optional<Json>& config, trackers::RestOptions options)
    : AzureReposAdapter(trackers::azure_devops_settings_from(config), config, std::move(options)) {}

AzureReposAdapter::AzureReposAdapter(const trackers::AzureDevOpsSettings& settings, const std::optional<Json>& config,
                                     trackers::RestOptions options)
    : org_(settings.org),
      project_(settings.project),
      token_(settings.pat),
      repo_(answer::config_text(config, "repo")),
      default_base_(answer::config_text(config, "default_base")),
      rest_(std::string(kProviderAzureRepos), token_, std::move(options)) {
  // For example, project "Web" with no repo setting addresses the repository named "Web".
  if (repo_.empty()) repo_ = project_;
  if (default_base_.empty()) default_base_ = "main";
}

std::string AzureReposAdapter::name() const { return std::string(kProviderAzureRepos); }

std::vector<std::string> AzureReposAdapter::required_env_vars() const {
  return {"AZURE_DEVOPS_ORG", "AZURE_DEVOPS_PROJECT", "AZURE_DEVOPS_PAT"};
}

std::optional<std::string> AzureReposAdapter::problem() const {
  // The settings are checked in this order, so only the first missing one is reported.
  if (org_.empty()) return "missing AZURE_DEVOPS_ORG / config.org";
  if (project_.empty()) return "missing AZURE_DEVOPS_PROJECT / config.project";
  if (token_.empty()) return "missing AZURE_DEVOPS_PAT (stored secret)";
  return std::nullopt;
}

std::string AzureReposAdapter::repo_path() const { return "_apis/git/repositories/" + http::percent_encode(repo_); }

Json AzureReposAdapter::send(const std::string& method, const std::string& path,
                             std::vector<std::pair<std::string, std::string>> query, std::optional<Json> body,
                             const char* content_type) const {
  // A missing setting fails with 412 before any request is sent.
  if (auto why = problem()) throw VcsError("azure-repos: " + *why, 412);
  trackers::RestCall call;
  call.method = method;
  // Org and project are each encoded here, but path is appended as given, so callers must encode
  // their own segments.
  call.path = "/" + http::percent_encode(org_) + "/" + http::percent_encode(project_) + "/" + path;
  call.query = std::move(query);
  call.body = std::move(body);
  call.content_type = content_type;
  // Error texts show only the path, without org and project.
  call.shown = path;
  try {
    // The client refuses redirects and the sign-in page (401) and any 2xx that is not JSON (502).
    return rest_.send(call);
  } catch (const trackers::TrackerError& e) {
    // The message and status are kept, so callers deal with one error type.
    throw VcsError(e.what(), e.status_code());
  }
}

Json AzureReposAdapter::health() {
  // The probe is a single GET of the repository; on success, org, project and repo are added to
  // the answer.
  return probe_health(name(), problem(), [this] { send("GET", repo_path()); },
                      Json{{"org", org_}, {"project", project_}, {"repo", repo_}});
}

// The commit "refs/{ref}" points at; nullopt when there is no such ref. The service's filter is a
// prefix ("heads/feature" also lists "heads/feature-2"), so only an exact name counts.
std::optional<std::string> AzureReposAdapter::ref_commit(const std::string& ref) const {
  const Json answer = send("GET", repo_path() + "/refs", {{"filter", ref}});
  const Json list = answer.is_object() ? answer.value("value", Json()) : Json();
  // A missing list is a 502 rather than "no such ref", so an odd answer is never mistaken for an
  // absent branch.
  if (!list.is_array()) throw VcsError("azure-repos: the refs answer has no list", 502);
  // ref is expected without the "refs/" prefix, which is added here for the exact-name comparison.
  const std::string full = "refs/" + ref;
  for (const auto& entry : list) {
    if (answer::text(entry, "name") != full) continue;
    std::string commit = answer::text(entry, "objectId");
    if (commit.empty()) throw VcsError("azure-repos: ref '" + full + "' answered without a commit", 502);
    return commit;
  }
  return std::nullopt;
}

BranchRef AzureReposAdapter::create_branch(const std::string& name, const std::string& from_ref) {
  const std::string branch = checked_branch_name(name);
  const std::string from = ref_path(from_ref);
  const std::optional<std::string> commit = ref_commit(from);
  // The source is resolved first, so an unresolvable source fails with 404 even when the branch
  // already exists.
  if (!commit) throw VcsError("azure-repos: cannot resolve '" + from_ref + "'", 404);
  // An existing branch is returned with its own current commit, which may differ from the
  // source's.
  if (auto existing = ref_commit("heads/" + branch)) return BranchRef{branch, existing};

  const std::string full = "refs/heads/" + branch;
  const Json answer = send("POST", repo_path() + "/refs", {},
                           Json::array({Json{{"name", full}, {"oldObjectId", kAzrZeroObjectId}, {"newObjectId", *commit}}}));
  // The service answers 200 whatever became of each update; the update's own verdict decides.
  const Json list = answer.is_object() ? answer.value("value", Json()) : Json();
  const Json* update = nullptr;
  if (list.is_array())
    for (const auto& entry : list)
      if (answer::text(entry, "name") == full) update = &entry;
  if (!update) throw VcsError("azure-repos: the refs update answer does not name '" + full + "'", 502);
  const std::string status = answer::text(*update, "updateStatus");
  // Success needs both success true and updateStatus "succeeded".
  if (update->value("success", false) == true && status == "succeeded") return BranchRef{branch, commit};
  // A create whose "old" commit is stale lost a race: the branch exists now, and theirs stands.
  if (status == "staleOldObjectId")
    if (auto existing = ref_commit("heads/" + branch)) return BranchRef{branch, existing};
  // Any other status, or a stale one whose branch still can't be found, becomes a 502 that names
  // the status, or "(none)" when it is missing.
  throw VcsError("azure-repos: branch '" + branch + "' was not created: updateStatus " +
                     (status.empty() ? std::string("(none)") : status),
                 502);
}

PullRequest AzureReposAdapter::map_pr(const Json& pr) {
  // The id may arrive as a number or a string, e.g. 12 becomes "12". Anything non-decimal is
  // rejected as 502.
  const std::string id = pr.is_object() ? answer::id_text(pr.value("pullRequestId", Json())) : std::string();
  if (!trackers::is_decimal_id(id)) throw VcsError("azure-repos: pull request answer without a pullRequestId", 502);
  PullRequest out;
  out.external_id = id;
  out.url = link_to_pr(id);
  out.title = answer::text(pr, "title");
  const std::string status = core::to_lower(answer::text(pr, "status"));
  // Any status other than completed or abandoned, including a missing one, maps to Open.
  out.state = status == "completed" ? PRState::Merged : status == "abandoned" ? PRState::Closed : PRState::Open;
  out.source_branch = azr_short_branch(answer::text(pr, "sourceRefName"));
  out.target_branch = azr_short_branch(answer::text(pr, "targetRefName"));
  out.author = answer::optional_text(pr.value("createdBy", Json()), "displayName");
  if (auto refs = pr.find("workItemRefs"); refs != pr.end() && refs->is_array())
    for (const auto& ref : *refs) {
      std::string work_item = ref.is_object() ? answer::id_text(ref.value("id", Json())) : std::string();
      // Work item refs without a usable id are skipped.
      if (!work_item.empty()) out.linked_work_item_ids.push_back(std::move(work_item));
    }
  out.created_at = answer::time(pr, "creationDate");
  return out;
}

std::optional<PullRequest> AzureReposAdapter::find_active_pr(const std::string& source_ref) {
  const Json answer = send("GET", repo_path() + "/pullrequests",
                           {{"searchCriteria.sourceRefName", source_ref}, {"searchCriteria.status", "active"}});
  const Json list = answer.is_object() ? answer.value("value", Json()) : Json();
  if (!list.is_array()) throw VcsError("azure-repos: the pull request answer has no list", 502);
  for (const auto& pr : list)
    if (answer::text(pr, "sourceRefName") == source_ref && core::to_lower(answer::text(pr, "status")) == "active")
      return map_pr(pr);
  return std::nullopt;
}

Json AzureReposAdapter::work_item_refs(const std::string& work_item_id) const {
  // This builds a one-entry workItemRefs list for a create request, addressed through the client's
  // base and the encoded org.
  return Json::array({Json{{"id", work_item_id},
                           {"url", rest_.base() + "/" + http::percent_encode(org_) + "/_apis/wit/workItems/" + work_item_id}}});
}

// The service ignores work items in an update of the pull request, so an existing pull request is
// linked from the work item's side: an artifact link to the pull request, as the web client makes.
void AzureReposAdapter::link_work_item(const std::string& pr_id, const std::string& work_item_id) {
  // The pull request is fetched with its work item refs so that an existing link is detected and
  // not added twice.
  const Json pr = send("GET", repo_path() + "/pullrequests/" + pr_id, {{"includeWorkItemRefs", "true"}});
  const auto linked = map_pr(pr).linked_work_item_ids;
  if (std::find(linked.begin(), linked.end(), work_item_id) != linked.end()) return;
  // The answer's artifactId is used when present. Otherwise the id is built from project id,
  // repository id and pull request id, joined by encoded slashes.
  std::string artifact = answer::text(pr, "artifactId");
  if (artifact.empty()) {
    const Json repository = pr.value("repository", Json());
    const std::string repo_id = answer::text(repository, "id");
    const std::string project_id = answer::text(repository.value("project", Json()), "id");
    if (repo_id.empty() || project_id.empty())
      throw VcsError("azure-repos: pull request " + pr_id + " answered without its repository's ids", 502);
    artifact = "vstfs:///Git/PullRequestId/" + project_id + "%2F" + repo_id + "%2F" + pr_id;
  }
  const Json relation{{"rel", "ArtifactLink"}, {"url", artifact}, {"attributes", Json{{"name", "Pull Request"}}}};
  try {
    // The JSON Patch path "/relations/-" appends the relation to the work item's relation list.
    send("PATCH", "_apis/wit/workitems/" + work_item_id, {},
         Json::array({Json{{"op", "add"}, {"path", "/relations/-"}, {"value", relation}}}), "application/json-patch+json");
  } catch (const VcsError& e) {
    // The pull request stands without the link: an unknown work item (404) or one the service will
    // not link (400, 409) is reported, not fatal.
    if (e.status_code() != 400 && e.status_code() != 404 && e.status_code() != 409) throw;
    // The skipped link is logged with its status, and the pull request flow goes on.
    azr_log("work item " + work_item_id + " not linked to pull request " + pr_id + " (" + std::to_string(e.status_code()) +
            "): " + e.what());
  }
}

PullRequest AzureReposAdapter::open_pr(const std::string& title, const std::string& body, const std::string& source_branch,
                                       const std::string& target_branch, const std::optional<std::string>& linked_work_item_id,
                                       const std::vector<std::string>& reviewers) {
  const std::string source = "refs/heads/" + checked_branch_name(source_branch);
  // An empty target falls back to default_base_, and both branches become full "refs/heads/"
  // names.
  const std::string target = "refs/heads/" + checked_branch_name(target_branch.empty() ? default_base_ : target_branch);
  std::optional<std::string> work_item;
  // A blank work item id means no link; any other value is trimmed and checked like a pull request
  // id.
  if (linked_work_item_id && !core::trim(*linked_work_item_id).empty())
    work_item = checked_pr_id(std::string(core::trim(*linked_work_item_id)), "work item id");

  // An active pull request from the same source is reused, leaving its title, description and
  // target as they are.
  std::optional<PullRequest> pr = find_active_pr(source);
  bool linked = false;
  if (!pr) {
    Json create{{"title", title}, {"description", body}, {"sourceRefName", source}, {"targetRefName", target}};
    if (work_item) create["workItemRefs"] = work_item_refs(*work_item);
    try {
      try {
        pr = map_pr(send("POST", repo_path() + "/pullrequests", {}, create));
        // linked is true only when the create itself carried the work item refs.
        linked = work_item.has_value();
      } catch (const VcsError& e) {
        // A work item the service will not link must not keep the pull request from opening.
        if (e.status_code() != 400 || !work_item) throw;
        // The retry drops only the work item refs. linked stays false, so link_work_item then
        // tries to link from the work item's side.
        create.erase("workItemRefs");
        pr = map_pr(send("POST", repo_path() + "/pullrequests", {}, create));
      }
    } catch (const VcsError& e) {
      // Opened meanwhile by someone else ("an active pull request ... already exists"): return theirs.
      if (e.status_code() != 409) throw;
      // A 409 from either create leads to a fresh lookup; if still no active pull request is
      // found, the 409 is rethrown.
      pr = find_active_pr(source);
      if (!pr) throw;
    }
  }
  // This also runs for a reused pull request, where link_work_item skips a link that already
  // exists.
  if (work_item && !linked) link_work_item(pr->external_id, *work_item);
  // Reviewers are requested every time, including for a reused pull request.
  request_review(pr->external_id, reviewers);
  return *pr;
}

PullRequest AzureReposAdapter::get_pr(const std::string& pr_id) {
  return map_pr(send("GET", repo_path() + "/pullrequests/" + checked_pr_id(pr_id), {{"includeWorkItemRefs", "true"}}));
}

std::vector<PRComment> AzureReposAdapter::list_pr_comments(const std::string& pr_id) {
  const Json answer = send("GET", repo_path() + "/pullRequests/" + checked_pr_id(pr_id) + "/threads");
  const Json threads = answer.is_object() ? answer.value("value", Json()) : Json();
  // Threads without a comments list, and non-object comments, are skipped; comments from all
  // threads are flattened in answer order.
  if (!threads.is_array()) throw VcsError("azure-repos: the threads answer has no list", 502);
  std::vector<PRComment> out;
  for (const auto& thread : threads) {
    const Json comments = thread.is_object() ? thread.value("comments", Json()) : Json();
    if (!comments.is_array()) continue;
    for (const auto& comment : comments) {
      if (!comment.is_object()) continue;
      out.push_back(PRComment{answer::id_text(comment.value("id", Json())),
                              answer::text(comment.value("author", Json()), "displayName"), answer::text(comment, "content"),
                              answer::time(comment, "publishedDate")});
    }
  }
  return out;
}

void AzureReposAdapter::request_review(const std::string& pr_id, const std::vector<std::string>& reviewers) {
  // The id is checked even when no reviewer is left to add.
  checked_pr_id(pr_id);
  std::vector<std::string> wanted;
  for (const auto& reviewer : reviewers)
    if (!core::trim(reviewer).empty()) wanted.emplace_back(core::trim(reviewer));
  if (wanted.empty()) return;
  // Adding someone who is on the pull request already would reset their vote to 0.
  const Json pr = send("GET", repo_path() + "/pullrequests/" + pr_id);
  // Ids and uniqueNames are compared lowercased, so "Dev@X" and "dev@x" count as the same
  // reviewer.
  std::set<std::string> present;
  if (auto list = pr.is_object() ? pr.find("reviewers") : pr.end(); pr.is_object() && list != pr.end() && list->is_array())
    for (const auto& reviewer : *list)
      for (const char* key : {"id", "uniqueName"})
        if (auto value = answer::text(reviewer, key); !value.empty()) present.insert(core::to_lower(value));
  for (const auto& reviewer : wanted) {
    if (present.count(core::to_lower(reviewer))) continue;
    try {
      send("PUT", repo_path() + "/pullRequests/" + pr_id + "/reviewers/" + http::percent_encode(reviewer), {},
           Json{{"vote", 0}});
      // Each added name is remembered, so a duplicate in the list is sent only once.
      present.insert(core::to_lower(reviewer));
    } catch (const VcsError& e) {
      // A 400 or 409 is logged and the next reviewer is tried; any other error stops the remaining
      // reviewers.
      if (e.status_code() != 400 && e.status_code() != 409) throw;
      azr_log("reviewer '" + reviewer + "' not added to pull request " + pr_id + " (" + std::to_string(e.status_code()) +
              "): " + e.what());
    }
  }
}

std::optional<std::string> AzureReposAdapter::link_to_pr(const std::string& pr_id) {
  // Returns nullopt instead of a broken address when a setting is missing or the id is not
  // decimal.
  if (org_.empty() || project_.empty() || repo_.empty() || !trackers::is_decimal_id(pr_id)) return std::nullopt;
  // The web address has the form base + "/org/project/_git/repo/pullrequest/7", with each name
  // encoded.
  return rest_.base() + "/" + http::percent_encode(org_) + "/" + http::percent_encode(project_) + "/_git/" +
         http::percent_encode(repo_) + "/pullrequest/" + pr_id;
}

}  // namespace corvantis::vcs
