// The approval bridge: before an approval card reaches the desktop frontend, the pause is registered
// as an approval record with the account service, so that the team member who must approve sees it in
// an inbox, and the card carries the record's id and the role that must approve.
//
// The account side comes in through ApprovalAccount (the signed-in session and the one call this
// needs); nothing here fails a turn: every failure leaves the card as the tool raised it, or with
// `approval_id` null, and is logged without the access token.
//
// Thread-safety: the free functions are pure or read files only; AccountApprovalBridge is as safe as
// its ApprovalAccount, which must allow concurrent calls (one per streamed turn).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "corvantis/agent/turn_services.h"
#include "corvantis/core/json.h"

namespace corvantis::agent {

// Each artifact contributes at most this much of its start to the record.
inline constexpr std::size_t kArtifactReadLimit = std::size_t{1} << 20;
inline constexpr const char* kArtifactSeparator = "\n\n---\n\n";

// The signed-in user's session as the bridge needs it.
struct AccountSession {
  std::string access_token;                       // empty: none
  std::optional<std::string> user_display_name;   // nullopt: no user is known
};

struct ApprovalPostResult {
  int status = 0;
  core::Json body = core::Json::object();
};

class ApprovalAccount {
 public:
  virtual ~ApprovalAccount() = default;
  // The current session, or nullopt when nobody is signed in. May throw.
  virtual std::optional<AccountSession> session() = 0;
  // POST /v1/approvals with the bearer token; any answer comes back with its status and body. Throws
  // on a transport failure (offline, network, time-out).
  virtual ApprovalPostResult create_approval(const core::Json& body, const std::string& access_token) = 0;
};

// Who must approve: the non-empty `required_role` as given; "business" for business_signoff and
// deploy_production; "architect" for prd, ux_design, estimation, architecture, sprint_planning and
// epics_and_stories; "any" otherwise (the requester may approve alone).
std::string assignee_role(const std::optional<std::string>& phase, const std::optional<std::string>& required_role);

// The phase (or "approval") with underscores as blanks, trimmed, each run of ASCII letters
// capitalised; then " — <slug>" when a slug is given. sprint_planning, acme-app -> "Sprint Planning — acme-app".
std::string approval_title(const std::optional<std::string>& phase, const std::optional<std::string>& project_slug);

// "<thread id>:<phase>", "untitled" standing in for a missing phase.
std::string approval_attempt_id(const std::string& thread_id, const std::optional<std::string>& phase);

// The artifacts' text joined by kArtifactSeparator, in the given order; nullopt when none was read.
// A path is left out when it leads outside the root (links resolved), is missing, is not a regular
// file, cannot be read or is not UTF-8 text. A file longer than kArtifactReadLimit contributes its
// start, cut at a character boundary, and a line saying so.
std::optional<std::string> approval_content_md(const std::optional<std::string>& project_root,
                                               const core::Json& artifact_paths);

// The record body posted for an approval pause `value` ({"kind": "approval", "summary", ...}).
core::Json approval_record(const core::Json& value, const ApprovalContext& context,
                           const std::optional<std::string>& requester_display_name);

// `value` plus `assignee_role` and `approval_id` (null when the record could not be created). Returned
// unchanged when `account` is null, nobody is signed in, the session has no access token or no user,
// or the enrichment fails as a whole. Never throws.
core::Json enrich_approval(const core::Json& value, const ApprovalContext& context, ApprovalAccount* account);

// The turn services' approval bridge over an account; a null account passes every approval through.
class AccountApprovalBridge : public ApprovalBridge {
 public:
  explicit AccountApprovalBridge(std::shared_ptr<ApprovalAccount> account) : account_(std::move(account)) {}
  core::Json enrich(const core::Json& value, const ApprovalContext& context) override {
    return enrich_approval(value, context, account_.get());
  }

 private:
  std::shared_ptr<ApprovalAccount> account_;
};

}  // namespace corvantis::agent
