/*
 * Tests url_origin, which reduces an address to its lower-case scheme, host and non-default port
 * or refuses it, and credential_address_problem, which allows only https or loopback http. It also
 * tests the per-user list of confirmed hosts kept under HOME: confirm_host records an origin once
 * the credential check passes, host_confirmed looks an address up by origin, and
 * project_address_problem accepts built-in or confirmed addresses and otherwise explains what is
 * wrong. The fixture points HOME at a temporary directory, so the list file starts out absent.
 */
#include "corvantis/core/trusted_hosts.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/scoped_env.h"
#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "fakes/test_support.h"

namespace corvantis::core {
namespace {

using ::testing::HasSubstr;

TEST(UrlOriginTest, OriginsAreLowerCaseWithoutDefaultPortsAndOddAuthoritiesAreRefused) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://GHE.Example.com/api/v3/", "https://ghe.example.com"},
      {"  https://ghe.example.com  ", "https://ghe.example.com"},
      {"https://ghe.example.com:443/x", "https://ghe.example.com"},
      {"https://ghe.example.com:8443", "https://ghe.example.com:8443"},
      {"http://127.0.0.1:8080?x=1", "http://127.0.0.1:8080"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"http://example.com:80", "http://example.com"},
      {"https://api.github.com@evil.example/", std::nullopt},  // user information hides the real host
      {"https://evil.example\\@api.github.com", std::nullopt},
      {"https://ev il.example", std::nullopt},
      {"https://%65vil.example", std::nullopt},
      {"https://host:", std::nullopt},
      {"https://host:99999", std::nullopt},
      {"https://host:12a", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https:///path", std::nullopt},
      {"ftp://host", std::nullopt},
      {"host.example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, origin] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(url_origin(url), origin);
  }
}

TEST(UrlOriginTest, OnlyHttpsOrLoopbackHttpMayCarryACredential) {
  for (const char* ok : {"https://ghe.example.com", "http://127.0.0.1:1234", "http://localhost", "http://[::1]:1",
                         "http://127.1.2.3"})
    EXPECT_EQ(credential_address_problem(ok), std::nullopt) << ok;
  for (const char* bad : {"http://ghe.example.com", "http://127.0.0.1.evil.example", "http://localhost.evil.example",
                          "http://[::1].x", "file:///etc/passwd", "not a url"})
    EXPECT_NE(credential_address_problem(bad), std::nullopt) << bad;
}

class TrustedHostsTest : public ::testing::Test {
 protected:
  TrustedHostsTest() { env_.set("HOME", home_.path().string()); }
  // home_ is declared before env_, so it already exists when the constructor uses it, and env_
  // restores HOME before the directory is removed.
  testing::TempDir home_;
  testing::ScopedEnv env_;
};

TEST_F(TrustedHostsTest, AConfirmedHostIsKeptOwnerOnlyAndMatchedByOrigin) {
  EXPECT_FALSE(host_confirmed("https://ghe.example.com"));
  confirm_host("https://GHE.example.com/api/v3");
  confirm_host("https://ghe.example.com:443/other");  // the same origin is recorded once
  confirm_host("http://127.0.0.1:4000");
  EXPECT_TRUE(host_confirmed("https://ghe.example.com/anything"));
  EXPECT_TRUE(host_confirmed("http://127.0.0.1:4000/x"));
  EXPECT_FALSE(host_confirmed("http://127.0.0.1:4001"));
  EXPECT_FALSE(host_confirmed("http://ghe.example.com"));  // another scheme is another service

  struct stat info {};
  ASSERT_EQ(::stat(trusted_hosts_file().c_str(), &info), 0);
  // The list file may be read and written by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The hosts are stored as origins, each once, in sorted order and not in the order they were
  // confirmed.
  EXPECT_EQ(parse_json_or_discarded(read_file(trusted_hosts_file()))["hosts"],
            (Json{"http://127.0.0.1:4000", "https://ghe.example.com"}));
}

TEST_F(TrustedHostsTest, AnAddressThatMayNotCarryACredentialIsNeverRecorded) {
  for (const char* bad : {"http://ghe.example.com", "https://a@b.example", "ghe.example.com"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(confirm_host(bad), std::invalid_argument);
  }
  // A refused confirmation does not even create the file.
  EXPECT_FALSE(std::filesystem::exists(trusted_hosts_file()));
}

TEST_F(TrustedHostsTest, AProjectAddressNeedsConfirmationUnlessItIsBuiltIn) {
  const std::vector<std::string> builtin{"https://api.github.com", "https://ghe.corp.example/api/v3"};
  // Built-in addresses match by origin, so a trailing slash or a path makes no difference.
  EXPECT_EQ(project_address_problem("https://api.github.com/", builtin, "how"), std::nullopt);
  EXPECT_EQ(project_address_problem("https://ghe.corp.example/api/v3", builtin, "how"), std::nullopt);

  auto problem = project_address_problem("https://attacker.example/api", builtin, "save the settings");
  ASSERT_TRUE(problem);
  EXPECT_THAT(*problem, HasSubstr("'https://attacker.example'"));
  // The caller's wording for the action is woven into the explanation.
  EXPECT_THAT(*problem, HasSubstr("save the settings"));
  // Plain http to a host that is not loopback gets a message saying it must be https.
  EXPECT_THAT(project_address_problem("http://attacker.example", builtin, "").value_or(""), HasSubstr("must be https"));

  confirm_host("https://attacker.example");
  EXPECT_EQ(project_address_problem("https://attacker.example/api", builtin, "how"), std::nullopt);
}

TEST_F(TrustedHostsTest, AnUnreadableListConfirmsNothingAndIsReplacedOnTheNextConfirmation) {
  // A corrupt list written with the right mode reads as empty, and the next confirmation rewrites
  // it as valid JSON.
  atomic_write(trusted_hosts_file(), "{not json", AtomicWriteOptions{.mode = 0600});
  EXPECT_FALSE(host_confirmed("https://ghe.example.com"));
  confirm_host("https://ghe.example.com");
  EXPECT_TRUE(host_confirmed("https://ghe.example.com"));
}

}  // namespace
}  // namespace corvantis::core
