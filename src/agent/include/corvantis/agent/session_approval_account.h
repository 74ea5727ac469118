// The approval bridge's account side over the signed-in session and the account-service client: the
// session's access token (renewed first when it is about to expire) and the one call that registers
// an approval record.
//
// Thread-safe: the session store and the clients are.
#pragma once

#include <functional>
#include <memory>

#include "corvantis/account/account_client.h"
#include "corvantis/account/session.h"
#include "corvantis/agent/approval_bridge.h"

namespace corvantis::agent {

class SessionApprovalAccount : public ApprovalAccount {
 public:
  using SessionSource = std::function<std::shared_ptr<account::SessionManager>()>;
  using ClientSource = std::function<std::shared_ptr<account::LicenseClient>()>;
  // Empty sources mean the process-wide session and a client on CORVANTIS_LICENSE_BASE_URL.
  explicit SessionApprovalAccount(SessionSource session = {}, ClientSource client = {});

  // Nullopt when nobody is signed in.
  std::optional<AccountSession> session() override;
  ApprovalPostResult create_approval(const core::Json& body, const std::string& access_token) override;

 private:
  SessionSource session_;
  ClientSource client_;
};

}  // namespace corvantis::agent
