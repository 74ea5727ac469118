/*
 * GitHubAdapter implements the source-hosting contract over the GitHub REST API through
 * trackers::GitHubRest. The constructor resolves owner and repo from the configuration map with
 * environment fallback and takes the token from GITHUB_TOKEN only. It validates the API base once.
 * problem() then gates every request made by send(), which also turns tracker errors into VcsError
 * statuses. Branch and pull-request creation look for an existing one first and, when a create
 * answers 422, re-read and return what another writer made.
 */
#include "corvantis/vcs/github_adapter.h"

#include "adapter_health.h"
#include "answer_fields.h"

#include "corvantis/core/env.h"
#include "corvantis/core/log.h"
#include "corvantis/core/text.h"
#include "corvantis/core/trusted_hosts.h"
#include "corvantis/http/request.h"
#include "corvantis/trackers/records.h"
#include "corvantis/trackers/redact.h"

namespace corvantis::vcs {
namespace {

using core::Json;

constexpr const char* kWebHost = "https://github.com";

// Only trimmed string values are taken. A blank configured value falls back to the environment
// when env_name is given and is returned as "" otherwise. With {"owner": " "} and
// GITHUB_OWNER=acme the owner is "acme".
std::string setting(const std::optional<Json>& config, const char* key, const char* env_name) {
  if (config && config->is_object()) {
    auto it = config->find(key);
    if (it != config->end() && it->is_string()) {
      std::string value(core::trim(it->get_ref<const std::string&>()));
      if (!value.empty() || !env_name) return value;
    }
  }
  return env_name ? std::string(core::trim(core::Env::get_or(env_name, ""))) : std::string();
}

// The configured API base address, or empty for the environment's (or the public) one.
std::string configured_base(const std::optional<Json>& config) {
  // "api_base_url" is preferred over "api_base"; the first non-empty one wins.
  for (const char* key : {"api_base_url", "api_base"}) {
    std::string value = setting(config, key, nullptr);
    if (!value.empty()) return value;
  }
  return {};
}

constexpr const char* kPublicApi = "https://api.github.com";

// The environment's address and the public one are the user's own; an address that only the
// project's binding names (which may come from a file in the repository) must have been confirmed on
// this machine before the token goes there.
std::optional<std::string> base_problem(const std::string& base, bool from_project) {
  if (auto problem = core::credential_address_problem(base))
    return "the API base address must be https (plain http only on a loopback address): '" + base + "'";
  if (!from_project) return std::nullopt;
  // Checked against the public API and the CORVANTIS_GITHUB_API_URL value, with a hint telling how
  // to confirm any other address.
  return core::project_address_problem(
      base, {kPublicApi, core::Env::get_or("CORVANTIS_GITHUB_API_URL", "")},
      "confirm it by saving this project's source-hosting settings with this api_base_url "
      "(PUT /api/orchestrator/projects/{slug}/vcs)");
}

PullRequest map_pr(const Json& pr) {
  // An answer without a number cannot be mapped and is reported as a bad upstream answer (502).
  if (!pr.is_object() || !pr.contains("number")) throw VcsError("github: pull request answer without a number", 502);
  PullRequest out;
  out.external_id = answer::id_text(pr["number"]);
  out.url = answer::optional_text(pr, "html_url");
  out.title = answer::text(pr, "title");
  // The merged flag wins over state; otherwise only "closed" maps to Closed, and any other or
  // missing state maps to Open.
  if (pr.value("merged", false) == true)
    out.state = PRState::Merged;
  else
    out.state = answer::text(pr, "state") == "closed" ? PRState::Closed : PRState::Open;
  out.source_branch = answer::text(pr.value("head", Json()), "ref");
  out.target_branch = answer::text(pr.value("base", Json()), "ref");
  out.author = answer::optional_text(pr.value("user", Json()), "login");
  out.created_at = answer::time(pr, "created_at");
  out.updated_at = answer::time(pr, "updated_at");
  return out;
}

}  // namespace

// The token is read only from the environment, never from the map, and default_base only from the
// map. The base handed to rest_ is empty when the map names none, leaving the choice to
// GitHubRest; base_problem then checks whatever rest_ resolved.
GitHubAdapter::GitHubAdapter(const std::optional<Json>& config, trackers::RestOptions options)
    : owner_(setting(config, "owner", "GITHUB_OWNER")),
      repo_(setting(config, "repo", "GITHUB_REPO")),
      default_base_(setting(config, "default_base", nullptr)),
      token_(core::trim(core::Env::get_or("GITHUB_TOKEN", ""))),
      rest_(token_,
            trackers::GitHubRest::Settings{"github", "github",
                                           {{"Accept", "application/vnd.github+json"},
                                            {"X-GitHub-Api-Version", "2022-11-28"},
                                            {"User-Agent", "corvantis"}},
                                           trackers::GitHubRest::StatusMapping::PassThrough,
                                           configured_base(config)},
            std::move(options)) {
  if (default_base_.empty()) default_base_ = "main";
  // Only a base named by the map counts as coming from the project and needs confirmation.
  base_problem_ = base_problem(rest_.base(), !configured_base(config).empty());
}

std::string GitHubAdapter::name() const { return std::string(kProviderGitHub); }
std::vector<std::string> GitHubAdapter::required_env_vars() const { return {"GITHUB_TOKEN"}; }

// Reports the first missing setting in the order owner, repo, token, then the base address check.
std::optional<std::string> GitHubAdapter::problem() const {
  if (owner_.empty()) return "missing owner / GITHUB_OWNER";
  if (repo_.empty()) return "missing repo / GITHUB_REPO";
  if (token_.empty()) return "missing GITHUB_TOKEN";
  return base_problem_;
}

std::string GitHubAdapter::repo_path() const {
  return "repos/" + http::percent_encode(owner_) + "/" + http::percent_encode(repo_);
}

Json GitHubAdapter::send(const std::string& method, const std::string& path,
                         std::vector<std::pair<std::string, std::string>> query, std::optional<Json> body) const {
  // An unconfigured adapter sends nothing and throws 412 with the reason.
  if (auto why = problem()) throw VcsError("github: " + *why, 412);
  trackers::RestCall call;
  call.method = method;
  call.path = "/" + path;
  call.query = std::move(query);
  call.body = std::move(body);
  call.shown = path;
  try {
    return rest_.send(call);
  } catch (const trackers::TrackerError& e) {
    // Redirects are never followed: a moved API or a sign-in page is a failure of the request.
    const int status = e.status_code() >= 300 && e.status_code() < 400 ? 502 : e.status_code();
    throw VcsError(e.what(), status);
  }
}

Json GitHubAdapter::health() {
  // The probe is a GET of the repository itself, made only through send and its configuration
  // check.
  return probe_health(name(), problem(), [this] { send("GET", repo_path()); }, Json{{"owner", owner_}, {"repo", repo_}});
}

// The commit `heads/{branch}` points at; nullopt when the service knows no such branch. The answer
// must name exactly that ref: a lookup is never satisfied by another branch.
std::optional<std::string> GitHubAdapter::branch_sha(const std::string& branch) const {
  Json ref;
  try {
    ref = send("GET", repo_path() + "/git/ref/" + trackers::encode_path("heads/" + branch));
  } catch (const VcsError& e) {
    // A 404 means no such branch; every other failure propagates.
    if (e.status_code() == 404) return std::nullopt;
    throw;
  }
  if (!ref.is_object() || answer::text(ref, "ref") != "refs/heads/" + branch) return std::nullopt;
  std::string sha = answer::text(ref.value("object", Json()), "sha");
  // A matching ref without a commit is a malformed answer (502), not a missing branch.
  if (sha.empty()) throw VcsError("github: branch '" + branch + "' answered without a commit", 502);
  return sha;
}

BranchRef GitHubAdapter::create_branch(const std::string& name, const std::string& from_ref) {
  const std::string branch = checked_branch_name(name);
  const std::string from = ref_path(from_ref);
  const Json source = send("GET", repo_path() + "/git/ref/" + trackers::encode_path(from));
  const std::string sha = answer::text(source.is_object() ? source.value("object", Json()) : Json(), "sha");
  // The source must resolve to exactly "refs/" plus its path; a 404 from the lookup itself
  // propagates from send.
  if (sha.empty() || answer::text(source, "ref") != "refs/" + from)
    throw VcsError("github: cannot resolve '" + from_ref + "'", 404);
  // An existing branch is returned with its own commit and is never moved to from_ref's.
  if (auto existing = branch_sha(branch)) return BranchRef{branch, existing};
  try {
    send("POST", repo_path() + "/git/refs", {}, Json{{"ref", "refs/heads/" + branch}, {"sha", sha}});
  } catch (const VcsError& e) {
    // Created meanwhile by someone else: theirs stands.
    if (e.status_code() == 422)
      if (auto existing = branch_sha(branch)) return BranchRef{branch, existing};
    throw;
  }
  return BranchRef{branch, sha};
}

std::optional<PullRequest> GitHubAdapter::find_open_pr(const std::string& source_branch) const {
  // The service filters by "owner:branch"; the loop still compares the head ref, so only an exact
  // branch match is returned, the first in the answer's order.
  const Json list = send("GET", repo_path() + "/pulls", {{"state", "open"}, {"head", owner_ + ":" + source_branch}});
  if (!list.is_array()) throw VcsError("github: pull request list was not a list", 502);
  for (const auto& pr : list)
    if (answer::text(pr.value("head", Json()), "ref") == source_branch) return map_pr(pr);
  return std::nullopt;
}

// An open pull request already present for the source branch is reused with its own title, body
// and target, and the linked work item argument is ignored.
PullRequest GitHubAdapter::open_pr(const std::string& title, const std::string& body, const std::string& source_branch,
                                   const std::string& target_branch, const std::optional<std::string>&,
                                   const std::vector<std::string>& reviewers) {
  const std::string source = checked_branch_name(source_branch);
  // An empty target uses default_base_ without passing it through checked_branch_name.
  const std::string target = target_branch.empty() ? default_base_ : checked_branch_name(target_branch);
  std::optional<PullRequest> pr = find_open_pr(source);
  if (!pr) {
    try {
      pr = map_pr(send("POST", repo_path() + "/pulls", {},
                       Json{{"title", title}, {"body", body}, {"head", source}, {"base", target}}));
    } catch (const VcsError& e) {
      // Opened meanwhile by someone else: return theirs.
      if (e.status_code() != 422) throw;
      pr = find_open_pr(source);
      // A 422 with no open pull request found afterwards rethrows the original error.
      if (!pr) throw;
    }
  }
  // Reviewers are requested whether the pull request was reused or just opened.
  request_review(pr->external_id, reviewers);
  return *pr;
}

PullRequest GitHubAdapter::get_pr(const std::string& pr_id) {
  return map_pr(send("GET", repo_path() + "/pulls/" + checked_pr_id(pr_id)));
}

std::vector<PRComment> GitHubAdapter::list_pr_comments(const std::string& pr_id) {
  // Comments are read from the issues endpoint, up to 100 per the query; entries that are not
  // objects are skipped.
  const Json list = send("GET", repo_path() + "/issues/" + checked_pr_id(pr_id) + "/comments", {{"per_page", "100"}});
  if (!list.is_array()) throw VcsError("github: comment list was not a list", 502);
  std::vector<PRComment> out;
  for (const auto& comment : list) {
    if (!comment.is_object()) continue;
    out.push_back(PRComment{answer::id_text(comment.value("id", Json())), answer::text(comment.value("user", Json()), "login"),
                            answer::text(comment, "body"), answer::time(comment, "created_at")});
  }
  return out;
}

void GitHubAdapter::request_review(const std::string& pr_id, const std::vector<std::string>& reviewers) {
  // The id is validated even when there are no reviewers; its return value is unused, and pr_id
  // goes into the path as given.
  checked_pr_id(pr_id);
  if (reviewers.empty()) return;
  try {
    send("POST", repo_path() + "/pulls/" + pr_id + "/requested_reviewers", {}, Json{{"reviewers", reviewers}});
  } catch (const VcsError& e) {
    // A 422 is only logged, scrubbed of tracker secrets; any other error propagates.
    if (e.status_code() != 422) throw;
    core::log_line(trackers::scrub("[vcs] github: reviewers not requested on pull request " + pr_id + " (" +
                                       core::join(reviewers, ", ") + "): " + e.what(),
                                   trackers::tracker_secrets()));
  }
}

std::optional<std::string> GitHubAdapter::link_to_pr(const std::string& pr_id) {
  if (owner_.empty() || repo_.empty() || !trackers::is_decimal_id(pr_id)) return std::nullopt;
  return std::string(kWebHost) + "/" + http::percent_encode(owner_) + "/" + http::percent_encode(repo_) + "/pull/" + pr_id;
}

}  // namespace corvantis::vcs
