// The identity provider chosen from the environment, and the remote provider over a real session
// store signed in against the fake account service.
#include <gtest/gtest.h>

#include "account_routes_fixture.h"
#include "corvantis/account/identity.h"

namespace corvantis::account::test {
namespace {

// Each test starts and ends with no process-wide identity provider set, so get_identity chooses
// again from the environment and a provider chosen in one test is not seen by the next.
class RemoteIdentityTest : public AccountRoutesFixture {
 protected:
  RemoteIdentityTest() { set_identity(nullptr); }
  ~RemoteIdentityTest() override { set_identity(nullptr); }

  // The provider asks this callback for the session on every call. The callback returns the
  // fixture's session_ as it was when the member was built. That works because base-class members
  // are initialised before this one.
  RemoteIdentity identity_{[session = session_] { return session; }};
};

TEST_F(RemoteIdentityTest, TheProviderComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::string provider;
    bool warns;
  };
  // The variable is trimmed and compared without case, so " Local-Dev " gives local-dev and
  // "REMOTE " gives remote. Unset or empty falls back to local-dev silently. An unknown name such
  // as "ldap" also falls back to local-dev, but prints a warning.
  const std::vector<Case> cases = {
      {std::nullopt, "local-dev", false}, {"", "local-dev", false},     {" Local-Dev ", "local-dev", false},
      {"REMOTE ", "remote", false},       {"remote", "remote", false},  {"ldap", "local-dev", true},
  };
  for (const auto& c : cases) {
    c.value ? env_.set("CORVANTIS_IDENTITY_PROVIDER", *c.value) : env_.unset("CORVANTIS_IDENTITY_PROVIDER");
    // Without this reset, get_identity would keep returning the provider chosen for the first
    // case, whatever the variable now says.
    set_identity(nullptr);
    ::testing::internal::CaptureStdout();
    const std::string name = get_identity()->name();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(name, c.provider) << c.value.value_or("<unset>");
    // This checks both ways: the warning must appear for the "ldap" case and must be absent for
    // every other case.
    EXPECT_EQ(printed.find("[identity] unknown provider 'ldap'; falling back to local-dev.") != std::string::npos, c.warns)
        << printed;
  }
}

TEST_F(RemoteIdentityTest, SignedOutIsAnonymousAndRefusedWith401) {
  // With no one signed in, the provider hands back an anonymous user rather than failing. Its
  // tenant is null and its role list is empty.
  const User user = identity_.current_user();
  EXPECT_EQ(user.to_audit_dict(), (core::Json{{"user_id", "anonymous"},
                                              {"email", ""},
                                              {"display_name", "Signed out"},
                                              {"roles", core::Json::array()},
                                              {"tenant_id", nullptr}}));
  EXPECT_FALSE(identity_.check("developer"));
  try {
    // Nobody signed in gives 401; a signed-in user who lacks the role gives 403, as the next test
    // shows.
    identity_.enforce("business");
    FAIL() << "no error";
  } catch (const IdentityError& e) {
    EXPECT_EQ(e.status_code(), 401);
    EXPECT_EQ(std::string(e.what()), "not signed in");
  }
}

TEST_F(RemoteIdentityTest, SignedInHoldsExactlyTheTokensRoles) {
  sign_in("u-ada");
  const User user = identity_.current_user();
  EXPECT_EQ(user.user_id(), "u-ada");
  EXPECT_EQ(user.email(), "ada@example.com");
  EXPECT_EQ(user.display_name(), "Ada Lovelace");
  // The user gets exactly the roles from the token, with no defaults added, so "business" and
  // "owner" are refused below.
  EXPECT_EQ(user.roles(), std::vector<std::string>{"developer"});
  EXPECT_TRUE(identity_.check("developer"));
  EXPECT_FALSE(identity_.check("business"));
  EXPECT_FALSE(identity_.check("owner"));
  EXPECT_NO_THROW(identity_.enforce("developer"));
  for (const char* role : {"business", "owner"}) {
    try {
      identity_.enforce(role);
      FAIL() << "no error for " << role;
    } catch (const IdentityError& e) {
      EXPECT_EQ(e.status_code(), 403);
      // The 403 message names both the refused role and the user's email.
      EXPECT_EQ(std::string(e.what()), "role '" + std::string(role) + "' not granted to ada@example.com");
    }
  }
  // Signing out is seen at once: the provider keeps no user of its own.
  session_->sign_out_locally();
  EXPECT_EQ(identity_.current_user().user_id(), "anonymous");
}

}  // namespace
}  // namespace corvantis::account::test
