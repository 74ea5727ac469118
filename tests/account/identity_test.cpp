/*
 * Checks the local developer identity: its fixed user and roles, role checks that pass or throw
 * 403, and where its email comes from. Also covers choosing a provider from
 * CORVANTIS_IDENTITY_PROVIDER, with a warning on stdout for unknown names, and replacing or
 * resetting the active provider. The fixture clears the provider variables and the active provider
 * before each test, so every get_identity() builds from that test's own environment.
 */
#include "corvantis/account/identity.h"

#include <gtest/gtest.h>

#include "core/scoped_env.h"

namespace corvantis::account {
namespace {

using core::Json;

class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() {
    env_.unset("CORVANTIS_IDENTITY_PROVIDER");
    env_.unset("CORVANTIS_DEV_EMAIL");
    set_identity(nullptr);
  }
  // Resetting again afterwards keeps a provider built from this test's environment from reaching
  // the next test.
  ~IdentityTest() override { set_identity(nullptr); }
  corvantis::testing::ScopedEnv env_;
};

// With no provider variable the default is local-dev, holding four roles. owner is not among them,
// so check returns false and enforce throws IdentityError with status 403 and a message naming the
// role and the user's email.
TEST_F(IdentityTest, LocalDeveloperHoldsEveryKnownRole) {
  env_.set("USER", "ada");
  const User user = current_user();
  EXPECT_EQ(get_identity()->name(), "local-dev");
  EXPECT_EQ(user.user_id(), "local-dev");
  EXPECT_EQ(user.display_name(), "Local Developer");
  EXPECT_EQ(user.roles(), (std::vector<std::string>{"admin", "architect", "business", "developer"}));
  EXPECT_EQ(user.to_audit_dict(),
            (Json{{"user_id", "local-dev"}, {"email", user.email()}, {"display_name", "Local Developer"},
                  {"roles", {"admin", "architect", "business", "developer"}}, {"tenant_id", nullptr}}));
  EXPECT_NO_THROW(enforce("architect"));
  EXPECT_TRUE(check("business"));
  EXPECT_FALSE(check("owner"));
  try {
    enforce("owner");
    FAIL() << "no error";
  } catch (const IdentityError& e) {
    EXPECT_EQ(e.status_code(), 403);
    EXPECT_EQ(std::string(e.what()), "role 'owner' not granted to " + user.email());
  }
}

TEST_F(IdentityTest, EmailComesFromSettingUserNameOrPlaceholder) {
  struct Case {
    std::optional<std::string> dev_email, user, username;
    std::string expected_local_part;  // "" for an exact CORVANTIS_DEV_EMAIL value
    std::string exact;
  };
  // In order: a set CORVANTIS_DEV_EMAIL is used trimmed; one of only spaces is ignored and USER
  // gives the local part; without USER, USERNAME does; with neither, local-dev does.
  const std::vector<Case> cases = {
      {" me@example.com ", "ada", std::nullopt, "", "me@example.com"},
      {"   ", "ada", std::nullopt, "ada@", ""},
      {std::nullopt, std::nullopt, "bob", "bob@", ""},
      {std::nullopt, std::nullopt, std::nullopt, "local-dev@", ""},
  };
  for (const auto& c : cases) {
    c.dev_email ? env_.set("CORVANTIS_DEV_EMAIL", *c.dev_email) : env_.unset("CORVANTIS_DEV_EMAIL");
    c.user ? env_.set("USER", *c.user) : env_.unset("USER");
    c.username ? env_.set("USERNAME", *c.username) : env_.unset("USERNAME");
    const std::string email = LocalDevIdentity().current_user().email();
    if (!c.exact.empty()) {
      EXPECT_EQ(email, c.exact);
    } else {
      EXPECT_TRUE(email.starts_with(c.expected_local_part)) << email;
      // No second '@' may follow the expected prefix, so that prefix must be the whole local part.
      EXPECT_EQ(email.find('@', c.expected_local_part.size()), std::string::npos) << email;
    }
  }
  EXPECT_EQ(LocalDevIdentity("given@example.com").current_user().email(), "given@example.com");
}

TEST_F(IdentityTest, ProviderChoiceWarnsOnUnknownNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {" Local-Dev ", ""},
      {"ldap", "[identity] unknown provider 'ldap'; falling back to local-dev. Set "
               "CORVANTIS_IDENTITY_PROVIDER=local-dev or =remote to silence this warning.\n"}};
  for (const auto& [value, warning] : cases) {
    env_.set("CORVANTIS_IDENTITY_PROVIDER", value);
    // Clearing the active provider before each case makes get_identity read the variable again.
    set_identity(nullptr);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(get_identity()->check("developer")) << value;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), warning) << value;
  }
}

TEST_F(IdentityTest, SetIdentityReplacesTheActiveProvider) {
  auto custom = std::make_shared<LocalDevIdentity>("x@example.com");
  set_identity(custom);
  EXPECT_EQ(get_identity(), custom);
  EXPECT_EQ(current_user().email(), "x@example.com");
  set_identity(nullptr);
  EXPECT_NE(get_identity(), custom);
  // After the reset, get_identity builds a new provider once and returns that same pointer on
  // later calls.
  EXPECT_EQ(get_identity(), get_identity()) << "built once, then kept";
}

}  // namespace
}  // namespace corvantis::account
