// The clone-URL rule and the clone pre-flight: which addresses qualify, the pure rewrite, how git gets
// the credential without it in its arguments, and the pre-flight against real git serving local bare
// repositories under GitHub addresses.
#include "corvantis/vcs/clone_url.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/scoped_env.h"
#include "corvantis/core/text.h"
#include "vcs/git_remote.h"

namespace corvantis::vcs {
namespace {

using testing::GitRemote;

constexpr const char* kToken = "ghp_preflightTOKEN123";

TEST(CloneUrlRule, OnlyHttpAddressesOnExactlyGithubQualify) {
  struct Case {
    const char* url;
    bool qualifies;
  };
  const Case cases[] = {
      {"https://github.com/acme/x.git", true},
      {"  HTTPS://GitHub.COM/acme/x  ", true},
      {"http://github.com/acme/x", true},
      {"https://someone:secret@github.com/acme/x", true},
      {"https://github.com/a", true},
      {"https://github.com/", false},
      {"https://github.com", false},
      {"", false},
      {"git@github.com:acme/x.git", false},
      {"ssh://git@github.com/acme/x.git", false},
      {"https://github.com:443/acme/x", false},
      {"https://gitlab.com/acme/x", false},
      {"https://github.example.com/acme/x", false},
      {"https://github.com.evil.example/acme/x", false},
      // A textual test reading "anything up to @, then github.com" would send the token elsewhere.
      {"https://evil.example#@github.com/x", false},
      {"https://evil.example?@github.com/x", false},
      {"https://github.com@evil.example/x", false},
      {"https://evil.example\\@github.com/x", false},
      {"https://git%68ub.com/acme/x", false},
      {"https://github.com/acme/x y", false},
      {"ftp://github.com/acme/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_github_https(c.url), c.qualifies) << c.url;
  }
}

TEST(CloneUrlRule, TheRewriteWritesTheTokenIntoQualifyingAddressesOnly) {
  testing::ScopedEnv env;
  env.set("GITHUB_TOKEN", " from-env ");
  struct Case {
    const char* url;
    std::optional<std::string> token;
    std::string rewritten;
    bool injected;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {" https://github.com/acme/x.git ", "t0k", "https://x-access-token:t0k@github.com/acme/x.git", true, std::nullopt},
      {"HTTP://GitHub.com/acme/x?q=1#f", "t0k", "https://x-access-token:t0k@github.com/acme/x?q=1#f", true, std::nullopt},
      {"https://old:pw@github.com/acme/x", "t0k", "https://x-access-token:t0k@github.com/acme/x", true, std::nullopt},
      {"https://github.com/acme/x", std::nullopt, "https://x-access-token:from-env@github.com/acme/x", true, std::nullopt},
      {"https://github.com/acme/x", "  ", "https://github.com/acme/x", false, "GITHUB_TOKEN not set"},
      {"git@github.com:acme/x.git", "t0k", "git@github.com:acme/x.git", false, "not an https address on github.com"},
      {"https://evil.example#@github.com/x", "t0k", "https://evil.example#@github.com/x", false,
       "not an https address on github.com"},
      {"   ", "t0k", "", false, "empty url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    InjectedUrl out = inject_clone_url(c.url, c.token);
    EXPECT_EQ(out.original, core::trim(c.url));
    EXPECT_EQ(out.rewritten, c.rewritten);
    EXPECT_EQ(out.injected, c.injected);
    EXPECT_EQ(out.reason, c.reason);
  }
}

TEST(CloneUrlRule, GitGetsTheCredentialAsAHeaderAndTheAddressWithoutIt) {
  const CloneAccess token = clone_access("https://old:pw@GitHub.com/acme/x.git", std::string(kToken));
  EXPECT_EQ(token.url, "https://github.com/acme/x.git");
  EXPECT_TRUE(token.token_used);
  EXPECT_EQ(token.authorization, "Basic " + core::base64_encode(std::string("x-access-token:") + kToken));

  // Without a token the address's own credential moves out of the arguments too.
  const CloneAccess own = clone_access("https://me:pw-secret@github.com/acme/x.git", std::string());
  EXPECT_EQ(own.url, "https://github.com/acme/x.git");
  EXPECT_FALSE(own.token_used);
  EXPECT_EQ(own.authorization, "Basic " + core::base64_encode("me:pw-secret"));

  const CloneAccess other = clone_access(" https://me:pw@gitlab.com/x ", std::string(kToken));
  EXPECT_EQ(other.url, "https://me:pw@gitlab.com/x");
  EXPECT_EQ(other.authorization, std::nullopt);

  // Configuration entries the caller already had keep their places; ours goes after them.
  auto env = git_environment(token, {"PATH=/bin", "GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=a.b", "GIT_TERMINAL_PROMPT=1"});
  const std::vector<std::string> expected{"PATH=/bin", "GIT_CONFIG_KEY_0=a.b", "GIT_TERMINAL_PROMPT=0",
                                          "GIT_CONFIG_KEY_2=http.https://github.com/.extraheader",
                                          "GIT_CONFIG_VALUE_2=Authorization: " + *token.authorization,
                                          "GIT_CONFIG_COUNT=3"};
  EXPECT_EQ(env, expected);
  EXPECT_EQ(git_environment(other, {"PATH=/bin"}), (std::vector<std::string>{"PATH=/bin", "GIT_TERMINAL_PROMPT=0"}));
}

TEST(CloneUrlRule, ScrubbingRemovesUrlCredentialsAndSecrets) {
  struct Case {
    std::string text;
    std::string scrubbed;
  };
  const Case cases[] = {
      {"fatal: unable to access 'https://x-access-token:abc@github.com/acme/x/': 403",
       "fatal: unable to access 'https://***@github.com/acme/x/': 403"},
      {"clone of https://tok@github.com/a and http://u:p@h/b failed", "clone of https://***@github.com/a and http://***@h/b failed"},
      {"token abc in the middle: abc", "token *** in the middle: ***"},
      {"https://github.com/acme/x has no @ in its authority", "https://github.com/acme/x has no @ in its authority"},
      {"mail me@example.com", "mail me@example.com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrub_secrets(c.text, {"abc", ""}), c.scrubbed) << c.text;
  }
}

class PreflightTest : public ::testing::Test {
 protected:
  PreflightTest() {
    env_.set("HOME", remote_.home().string());
    env_.set("PATH", remote_.path_env());
    env_.set("GITHUB_TOKEN", kToken);
    env_.unset("GIT_CONFIG_COUNT");
  }

  testing::ScopedEnv env_;
  GitRemote remote_;
};

TEST_F(PreflightTest, AReachableRepositoryPassesWithTheTokenOutOfGitsArguments) {
  PreflightResult result = preflight_clone(GitRemote::kPrivate);
  EXPECT_TRUE(result.ok) << result.to_json().dump();
  EXPECT_FALSE(result.skipped);
  auto calls = remote_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"ls-remote", "--heads", GitRemote::kPrivate}));
  for (const char* name : {"GIT_TERMINAL_PROMPT", "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"}) {
    EXPECT_NE(std::find(calls[0].env_names.begin(), calls[0].env_names.end(), name), calls[0].env_names.end()) << name;
  }
  EXPECT_EQ(remote_.log_text().find(kToken), std::string::npos);
}

TEST_F(PreflightTest, RealGitOutcomesBecomeTheirCodes) {
  PreflightResult empty = preflight_clone(GitRemote::kEmpty);
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.code, "clone_preflight_failed");
  EXPECT_EQ(empty.stderr_text, "git ls-remote exited with code 0");
  EXPECT_EQ(empty.hint, std::nullopt);

  PreflightResult missing = preflight_clone(GitRemote::kMissing);
  EXPECT_FALSE(missing.ok);
  ASSERT_TRUE(missing.stderr_text);
  EXPECT_EQ(missing.stderr_text->find(kToken), std::string::npos);

  PreflightResult skipped = preflight_clone("git@github.com:acme/private.git");
  EXPECT_TRUE(skipped.ok && skipped.skipped);
  EXPECT_EQ(remote_.calls().size(), 2u);  // the SSH address ran nothing

  env_.set("PATH", (remote_.home() / "nothing-here").string());
  PreflightResult no_git = preflight_clone(GitRemote::kPrivate);
  EXPECT_TRUE(no_git.ok && no_git.skipped);
}

TEST_F(PreflightTest, AGitThatDoesNotAnswerInTimeIsKilledAndReported) {
  remote_.hang();
  PreflightResult result = preflight_clone(GitRemote::kPrivate, 0.25);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.code, "clone_preflight_timeout");
  EXPECT_EQ(result.hint, "GitHub did not respond within the timeout. Try again or check your network.");
  EXPECT_EQ(result.stderr_text, "git ls-remote timed out after 0.25s");
}

TEST_F(PreflightTest, RefusalsGetTheHintForTheirCaseAndNeverShowTheToken) {
  std::vector<std::string> seen_argv;
  auto refusing = [&](const std::vector<std::string>& argv, const std::vector<std::string>&, std::chrono::milliseconds) {
    seen_argv = argv;
    return GitRun{true, false, 128, "",
                  std::string("remote: Invalid username or password.\nfatal: Authentication failed for "
                              "'https://x-access-token:") + kToken + "@github.com/acme/private.git/'\n"};
  };
  PreflightResult with_token = preflight_clone(GitRemote::kPrivate, 5.0, refusing);
  EXPECT_EQ(with_token.code, "clone_auth_failed");
  EXPECT_EQ(with_token.hint, "GitHub rejected the stored token. Update it in Connections.");
  EXPECT_EQ(with_token.stderr_text, "remote: Invalid username or password.\nfatal: Authentication failed for "
                                    "'https://***@github.com/acme/private.git/'");
  EXPECT_EQ(core::join(seen_argv, " ").find(kToken), std::string::npos);

  env_.unset("GITHUB_TOKEN");
  PreflightResult without = preflight_clone(GitRemote::kPrivate, 5.0, [](auto&&...) {
    return GitRun{true, false, 128, "", "fatal: could not read Username for 'https://github.com': terminal prompts disabled"};
  });
  EXPECT_EQ(without.code, "clone_auth_failed");
  EXPECT_EQ(without.hint, "Set GITHUB_TOKEN in Connections.");

  PreflightResult other = preflight_clone(GitRemote::kPrivate, 5.0, [](auto&&...) { return GitRun{true, false, 2, "", ""}; });
  EXPECT_EQ(other.code, "clone_preflight_failed");
  EXPECT_EQ(other.stderr_text, "git ls-remote exited with code 2");
  EXPECT_EQ(other.to_json(), (core::Json{{"ok", false}, {"code", "clone_preflight_failed"}, {"hint", nullptr},
                                         {"stderr", "git ls-remote exited with code 2"}, {"skipped", false}}));
}

}  // namespace
}  // namespace corvantis::vcs
