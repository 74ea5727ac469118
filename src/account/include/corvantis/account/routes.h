// The account routes the desktop frontend calls. It never holds the account service's tokens: these
// handlers take them from the session store and forward each call through the account-service client.
//   register_auth_routes (mounted at /api/auth): status, start, poll, signout, refresh, claim-team,
//     team/..., approvals/...
//   register_account_routes (mounted at /api/account): preferences
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corvantis/account/account_client.h"
#include "corvantis/account/session.h"
#include "corvantis/account/signin.h"
#include "corvantis/http/router.h"

namespace corvantis::account {

struct AccountRouteDeps {
  std::function<std::shared_ptr<SessionManager>()> session = get_session_manager;
  std::function<std::shared_ptr<LicenseClient>()> client = build_default_client;
  std::function<std::string()> installation_id;  // empty: get_installation_id
  // The sign-in flows; null: flows built over the functions above, owned by the routes.
  std::shared_ptr<SignInFlows> flows;
};

void register_auth_routes(http::Router& router, AccountRouteDeps deps = {});
void register_account_routes(http::Router& router, AccountRouteDeps deps = {});

}  // namespace corvantis::account
