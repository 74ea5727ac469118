/*
 * Implements the two adapters that do no work. NullVcs turns create_branch, open_pr, get_pr and
 * request_review into VcsError 409 carrying kNoVcsReason, and answers list_pr_comments and
 * link_to_pr with empty results. PlaceholderVcs turns every operation but link_to_pr into VcsError
 * 501 through not_implemented. Both report health as unavailable, and the reason they give matches
 * the text they throw, so a health check and a failed call agree.
 */
#include "corvantis/vcs/null_vcs.h"

namespace corvantis::vcs {

const std::string kNoVcsReason = "no VCS configured for this project; set one via `bmad vcs set <slug> <provider>`";

namespace {
// Marked [[noreturn]] so the methods below that return a BranchRef or PullRequest need no return
// statement after calling it.
[[noreturn]] void no_vcs() { throw VcsError(kNoVcsReason, 409); }
}  // namespace

std::string NullVcs::name() const { return std::string(kProviderNone); }
std::vector<std::string> NullVcs::required_env_vars() const { return {}; }
core::Json NullVcs::health() {
  return core::Json{{"available", false}, {"provider", std::string(kProviderNone)}, {"reason", kNoVcsReason}};
}
BranchRef NullVcs::create_branch(const std::string&, const std::string&) { no_vcs(); }
PullRequest NullVcs::open_pr(const std::string&, const std::string&, const std::string&, const std::string&,
                             const std::optional<std::string>&, const std::vector<std::string>&) {
  no_vcs();
}
PullRequest NullVcs::get_pr(const std::string&) { no_vcs(); }
// A listing over a project without source hosting yields nothing instead of an error, while get_pr
// still refuses because it has no record to return.
std::vector<PRComment> NullVcs::list_pr_comments(const std::string&) { return {}; }
void NullVcs::request_review(const std::string&, const std::vector<std::string>&) { no_vcs(); }
std::optional<std::string> NullVcs::link_to_pr(const std::string&) { return std::nullopt; }

// The message joins the provider name and the operation: provider "gitlab" and operation "open_pr"
// give "gitlab.open_pr not yet implemented".
void PlaceholderVcs::not_implemented(std::string_view operation) const {
  throw VcsError(provider_ + "." + std::string(operation) + " not yet implemented", 501);
}
core::Json PlaceholderVcs::health() {
  return core::Json{{"available", false}, {"provider", provider_}, {"reason", provider_ + " adapter not yet implemented"}};
}
BranchRef PlaceholderVcs::create_branch(const std::string&, const std::string&) { not_implemented("create_branch"); }
PullRequest PlaceholderVcs::open_pr(const std::string&, const std::string&, const std::string&, const std::string&,
                                    const std::optional<std::string>&, const std::vector<std::string>&) {
  not_implemented("open_pr");
}
PullRequest PlaceholderVcs::get_pr(const std::string&) { not_implemented("get_pr"); }
// Unlike NullVcs, a placeholder refuses the comment listing too, with 501.
std::vector<PRComment> PlaceholderVcs::list_pr_comments(const std::string&) { not_implemented("list_pr_comments"); }
void PlaceholderVcs::request_review(const std::string&, const std::vector<std::string>&) {
  not_implemented("request_review");
}
std::optional<std::string> PlaceholderVcs::link_to_pr(const std::string&) { return std::nullopt; }

}  // namespace corvantis::vcs
