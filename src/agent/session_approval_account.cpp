/*
 * Adapts the account session manager and HTTP client to the approval-account interface. Empty
 * source callables fall back to the default session manager and default client builder. session()
 * refreshes the session before reading it and yields nothing when no user is signed in.
 * create_approval passes the response status and body through unchanged.
 */
#include "corvantis/agent/session_approval_account.h"

namespace corvantis::agent {

SessionApprovalAccount::SessionApprovalAccount(SessionSource session, ClientSource client)
    : session_(session ? std::move(session) : SessionSource(account::get_session_manager)),
      client_(client ? std::move(client) : ClientSource(account::build_default_client)) {}

std::optional<AccountSession> SessionApprovalAccount::session() {
  auto manager = session_();
  manager->refresh_if_needed();
  const account::AuthSession current = manager->session();
  if (!current.user) return std::nullopt;
  return AccountSession{current.access_token, current.user->display_name};
}

ApprovalPostResult SessionApprovalAccount::create_approval(const core::Json& body, const std::string& access_token) {
  const account::HttpResponse answer = client_()->create_approval(access_token, body);
  return ApprovalPostResult{answer.status_code, answer.body};
}

}  // namespace corvantis::agent
