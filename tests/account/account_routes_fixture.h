// The account routes on a real server, mounted as the application mounts them, over a real session
// store and real account-service clients pointed at the fake account service. Without a session bus the
// refresh token goes to auth.json in a temporary configuration directory (the keyring path is the
// session store's own test).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/scoped_env.h"
#include "corvantis/account/installation.h"
#include "corvantis/account/routes.h"
#include "corvantis/account/session.h"
#include "corvantis/core/json.h"
#include "fakes/fake_account_service.h"
#include "fakes/server_harness.h"

namespace corvantis::account::test {

class AccountRoutesFixture : public ::testing::Test {
 protected:
  explicit AccountRoutesFixture(SignInDeps flow_settings = {}) {
    env_.set("CORVANTIS_CONFIG_DIR", config_.path().string());
    env_.set("CORVANTIS_LICENSE_BASE_URL", fake_.base_url());
    env_.unset("CORVANTIS_OFFLINE");
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    reset_installation_id_cache();
    fake_.add_user({"u-ada", "ada@example.com", "Ada Lovelace", {"developer"}});
    fake_.add_user({"u-bo", "bo@example.com", "Bo Business", {"business"}});

    session_ = std::make_shared<SessionManager>(build_default_client, store_);
    AccountRouteDeps deps;
    // Copies, not the fixture: an exchange may still be finishing on the shared pool after a test.
    deps.session = [session = session_] { return session; };
    flow_settings.client = deps.client;
    flow_settings.session = deps.session;
    flows_ = std::make_shared<SignInFlows>(flow_settings);
    deps.flows = flows_;
    http::Router auth, account;
    register_auth_routes(auth, deps);
    register_account_routes(account, deps);
    router_.mount("/api/auth", auth);
    router_.mount("/api/account", account);
    server_ = std::make_unique<corvantis::testing::RunningServer>(router_);
  }
  ~AccountRoutesFixture() override { reset_installation_id_cache(); }

  // Signs the user in as a finished browser sign-in would: a pair the fake issued, fetched through the
  // client as the session store receives it.
  void sign_in(const std::string& user_id) {
    const auto tokens = fake_.issue_tokens(user_id, get_installation_id());
    session_->consume_tokens(build_default_client()->refresh(tokens.refresh_token));
  }

  corvantis::testing::ClientResponse call(const std::string& method, const std::string& path,
                                          const std::optional<core::Json>& body = std::nullopt) {
    corvantis::testing::HeaderList headers;
    if (body) headers.push_back({"Content-Type", "application/json"});
    return corvantis::testing::send_request(method, server_->url(path), headers, body ? body->dump() : "");
  }
  // The answer's JSON body, expecting `status`.
  core::Json expect(int status, const std::string& method, const std::string& path,
                    const std::optional<core::Json>& body = std::nullopt) {
    const auto response = call(method, path, body);
    EXPECT_EQ(response.status, status) << method << " " << path << ": " << response.body;
    auto parsed = core::parse_json_or_discarded(response.body);
    return parsed.is_discarded() ? core::Json(response.body) : parsed;
  }
  core::Json detail(int status, const std::string& method, const std::string& path,
                    const std::optional<core::Json>& body = std::nullopt) {
    return expect(status, method, path, body).value("detail", core::Json());
  }

  corvantis::testing::ScopedEnv env_;
  corvantis::testing::TempDir config_;
  corvantis::testing::FakeAccountService fake_;
  std::shared_ptr<RefreshTokenStore> store_ = default_refresh_token_store();
  std::shared_ptr<SessionManager> session_;
  std::shared_ptr<SignInFlows> flows_;
  http::Router router_;
  std::unique_ptr<corvantis::testing::RunningServer> server_;
};

}  // namespace corvantis::account::test
