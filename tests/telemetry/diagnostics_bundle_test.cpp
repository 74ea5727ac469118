// The diagnostics bundle on real files: where the tail starts (also across read blocks and in a log of
// hundreds of megabytes), what the archive holds when read back with the archive library, the
// owner-only modes, and the scrubbing of the settings listing.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/scoped_env.h"
#include "corvantis/account/installation.h"
#include "corvantis/core/json.h"
#include "corvantis/core/text.h"
#include "corvantis/telemetry/diagnostics.h"
#include "corvantis/telemetry/redact.h"
#include "fakes/test_support.h"
#include "telemetry/diagnostics_test_support.h"

namespace corvantis::telemetry {
namespace {

namespace fs = std::filesystem;
using core::Json;

void bundle_write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned bundle_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

long bundle_peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(UsageTail, FindsTheStartOfTheLastLines) {
  struct Case {
    const char* name;
    std::string log;
    long long tail;
    std::uint64_t start;
    long long total;
    long long included;
  };
  const std::vector<Case> cases = {
      {"empty log", "", 5, 0, 0, 0},
      {"one line", "a\n", 1, 0, 1, 1},
      {"last two of three", "a\nb\nc\n", 2, 2, 3, 2},
      {"final line without a line feed", "a\nb\nc", 1, 4, 3, 1},
      {"tail 0 takes everything", "a\nb\nc\n", 0, 0, 3, 3},
      {"tail above the line count", "a\nb\n", 10, 0, 2, 2},
      {"tail equal to the line count", "a\nb\n", 2, 0, 2, 2},
      {"blank lines count", "\n\n\n", 2, 1, 3, 2},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    bundle_write(dir / "usage.ndjson", c.log);
    const UsageTail tail = find_usage_tail(dir / "usage.ndjson", c.tail);
    EXPECT_EQ(tail.start_offset, c.start) << c.name;
    EXPECT_EQ(tail.total_lines, c.total) << c.name;
    EXPECT_EQ(tail.tail_lines, c.included) << c.name;
    EXPECT_EQ(tail.size, c.log.size()) << c.name;
  }
  EXPECT_EQ(find_usage_tail(dir / "missing.ndjson", 5).total_lines, 0);
}

TEST(UsageTail, IsRightAcrossReadBlocks) {
  testing::TempDir dir;
  std::string log;
  std::vector<std::size_t> starts;
  for (int i = 0; log.size() < 3 * 1024 * 1024 + 17; ++i) {
    starts.push_back(log.size());
    log += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(static_cast<std::size_t>(i % 97), 'x') + "\"}\n";
  }
  bundle_write(dir / "usage.ndjson", log);
  for (long long tail : {1LL, 999LL, 5000LL, static_cast<long long>(starts.size()) - 1}) {
    const UsageTail found = find_usage_tail(dir / "usage.ndjson", tail);
    EXPECT_EQ(found.start_offset, starts[starts.size() - static_cast<std::size_t>(tail)]) << tail;
    EXPECT_EQ(found.total_lines, static_cast<long long>(starts.size()));
  }
}

// A log of 256 MiB (a sparse run of NULs, then real lines): the tail is right and the process does
// not grow by anything near the log's size.
TEST(DiagnosticsBundle, TailOfAHugeLogWithSmallMemory) {
  testing::ScopedEnv env;
  testing::TempDir config;
  env.set("CORVANTIS_CONFIG_DIR", config.path().string());
  account::reset_installation_id_cache();
  const fs::path log = config / "usage.ndjson";
  constexpr off_t kHole = 256LL * 1024 * 1024;
  {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kHole), 0);
    ::close(fd);
  }
  std::string lines = "\n";
  for (int i = 0; i < 20; ++i) lines += "{\"action\":\"a" + std::to_string(i) + "\",\"scope\":{}}\n";
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << lines;
  }
  const long before = bundle_peak_rss_kib();
  const DiagnosticsBundle bundle = build_bundle("diag-huge", 5, log, config / "diagnostics");
  const long growth_kib = bundle_peak_rss_kib() - before;
  EXPECT_LT(growth_kib, 64 * 1024) << "peak memory grew by " << growth_kib << " KiB for a 256 MiB log";

  EXPECT_EQ(bundle.line_count, 5);
  EXPECT_EQ(bundle.manifest["usage_lines_total"], 21);
  const auto entries = test::read_zip(bundle.path);
  ASSERT_EQ(entries.size(), 3u);
  std::string expected;
  for (int i = 15; i < 20; ++i) expected += "{\"action\":\"a" + std::to_string(i) + "\",\"scope\":{}}\n";
  EXPECT_EQ(entries[1].data, expected);
  account::reset_installation_id_cache();
}

class DiagnosticsBundleTest : public ::testing::Test {
 protected:
  DiagnosticsBundleTest() {
    env_.set("CORVANTIS_CONFIG_DIR", config_.path().string());
    env_.set("CORVANTIS_APP_VERSION", "9.9.9");
    account::reset_installation_id_cache();
  }
  ~DiagnosticsBundleTest() override { account::reset_installation_id_cache(); }

  testing::ScopedEnv env_;
  testing::TempDir config_;
};

TEST_F(DiagnosticsBundleTest, ArchiveHoldsManifestUsageTailAndSettings) {
  env_.set("CORVANTIS_ZZ_SERVICE_TOKEN", "tok-value-123456");
  bundle_write(config_ / "usage.ndjson",
               "{\"action\":\"old\",\"scope\":{}}\n"
               "{\"ts\":\"t\",\"action\":\"tracker.push\",\"ok\":true,\"scope\":{\"project_id\":\"p\",\"api_key\":\"sk-live\","
               "\"nested\":{\"password\":\"hunter2\",\"n\":3}}}\n"
               "this is not json\n"
               "{\"action\":\"caf\\u00e9\",\"scope\":{\"GITHUB_TOKEN\":\"ghp_x\"}}");
  const DiagnosticsBundle bundle = build_bundle("diag-0123456789ab", 3, config_ / "usage.ndjson", config_ / "diagnostics");

  EXPECT_EQ(bundle.ticket_id, "diag-0123456789ab");
  EXPECT_EQ(bundle.line_count, 3);
  EXPECT_EQ(bundle.path, config_ / "diagnostics" / "diag-0123456789ab.zip");
  EXPECT_EQ(bundle.bytes_written, static_cast<long long>(fs::file_size(bundle.path)));

  const auto entries = test::read_zip(bundle.path);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "manifest.json");
  EXPECT_EQ(entries[1].name, "usage.ndjson");
  EXPECT_EQ(entries[2].name, "env.txt");
  for (const auto& entry : entries) EXPECT_EQ(entry.compression, ZIP_CM_DEFLATE) << entry.name;

  const Json manifest = Json::parse(entries[0].data);
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "generated_at", "installation_id", "platform", "runtime",
                                            "ticket_id", "usage_lines_included", "usage_lines_total"}));
  EXPECT_EQ(manifest["app_version"], "9.9.9");
  EXPECT_EQ(manifest["ticket_id"], "diag-0123456789ab");
  EXPECT_EQ(manifest["usage_lines_included"], 3);
  EXPECT_EQ(manifest["usage_lines_total"], 4);
  EXPECT_TRUE(manifest["installation_id"].is_string());
  EXPECT_TRUE(entries[0].data.find("\n  \"app_version\"") != std::string::npos) << "two-space indentation";
  EXPECT_EQ(manifest, bundle.manifest);

  EXPECT_EQ(entries[1].data,
            "{\"ts\":\"t\",\"action\":\"tracker.push\",\"ok\":true,\"scope\":{\"project_id\":\"p\",\"api_key\":\"<redacted>\","
            "\"nested\":{\"password\":\"<redacted>\",\"n\":3}}}\n"
            "this is not json\n"
            "{\"action\":\"caf\\u00e9\",\"scope\":{\"GITHUB_TOKEN\":\"<redacted>\"}}\n");

  EXPECT_NE(entries[2].data.find("CORVANTIS_APP_VERSION=9.9.9\n"), std::string::npos);
  EXPECT_NE(entries[2].data.find("CORVANTIS_ZZ_SERVICE_TOKEN=<redacted>\n"), std::string::npos);
  EXPECT_EQ(entries[2].data.find("tok-value-123456"), std::string::npos);
  EXPECT_TRUE(entries[2].data.ends_with("\n"));
}

TEST_F(DiagnosticsBundleTest, DirectoryAndArchiveAreOwnerOnly) {
  fs::create_directories(config_ / "diagnostics");
  fs::permissions(config_ / "diagnostics", fs::perms(0755));
  const DiagnosticsBundle bundle = build_bundle("diag-modes", 0, config_ / "usage.ndjson", config_ / "diagnostics");
  EXPECT_EQ(bundle_mode(config_ / "diagnostics"), 0700u);
  EXPECT_EQ(bundle_mode(bundle.path), 0600u);
  EXPECT_EQ(bundle.line_count, 0);
  const auto entries = test::read_zip(bundle.path);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].data, "");
  // Nothing else is left in the directory: the scratch file is gone.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(config_ / "diagnostics")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"diag-modes.zip"});

  testing::TempDir fresh;
  const DiagnosticsBundle created = build_bundle("diag-fresh", 0, config_ / "usage.ndjson", fresh / "a" / "diagnostics");
  EXPECT_EQ(bundle_mode(fresh / "a" / "diagnostics"), 0700u);
  EXPECT_EQ(bundle_mode(created.path), 0600u);
}

TEST_F(DiagnosticsBundleTest, RefusesATicketThatCouldLeaveTheDirectory) {
  for (const char* ticket : {"", "../diag-x", "diag/x", "Diag-X"})
    EXPECT_THROW(build_bundle(ticket, 0, config_ / "usage.ndjson", config_ / "diagnostics"), std::invalid_argument)
        << ticket;
}

// A line over the parse limit goes into the archive byte for byte, streamed rather than parsed.
TEST_F(DiagnosticsBundleTest, OverlongLineIsCarriedUnchanged) {
  std::string huge = "{\"action\":\"big\",\"scope\":{\"token\":\"" + std::string(kMaxParsedUsageLineBytes + 4096, 'y') + "\"}}";
  bundle_write(config_ / "usage.ndjson", "{\"a\":1}\n" + huge + "\n{\"b\":2}\n");
  const DiagnosticsBundle bundle = build_bundle("diag-long", 0, config_ / "usage.ndjson", config_ / "diagnostics");
  EXPECT_EQ(bundle.line_count, 3);
  EXPECT_EQ(test::read_zip(bundle.path)[1].data, "{\"a\":1}\n" + huge + "\n{\"b\":2}\n");
}

TEST(DiagnosticsScrub, CredentialsInsideValues) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://user:pass@host.example/path", "https://<redacted>@host.example/path"},
      {"https://ghp_abcdef@github.com/org/repo.git", "https://<redacted>@github.com/org/repo.git"},
      {"postgres://u:p%40ss@db:5432/x?sslmode=require&password=pw", "postgres://<redacted>@db:5432/x?sslmode=require&password=<redacted>"},
      {"https://a:b@c@host/p", "https://<redacted>@host/p"},
      {"https://host/cb?access_token=abc123&state=ok", "https://host/cb?access_token=<redacted>&state=ok"},
      {"https://blob.example/f?sv=2024&sig=AbC%2B&se=1", "https://blob.example/f?sv=2024&sig=<redacted>&se=1"},
      {"http://h/?apikey=k1;x=2", "http://h/?apikey=<redacted>;x=2"},
      {"--token=abc --level=debug", "--token=<redacted> --level=debug"},
      {"Authorization: Bearer eyJhbGciOi.x.y", "Authorization: Bearer <redacted>"},
      {"basic dXNlcjpwYXNz", "basic <redacted>"},
      {"a basic setup", "a basic setup"},
      {"https://account.example.app", "https://account.example.app"},
      {"production", "production"},
      {"a=b", "a=b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_credentials(c.value), c.expected) << c.value;
  EXPECT_EQ(scrub_credentials("prefix sk-ant-0123456789 suffix", {"sk-ant-0123456789", "short"}),
            "prefix <redacted> suffix");
  EXPECT_EQ(scrub_credentials("short is fine", {"short"}), "short is fine");
  for (const char* name : {"GITHUB_TOKEN", "CORVANTIS_SENTRY_DSN", "AZURE_DEVOPS_PAT", "OPENAI_API_KEY", "DB_PASSWORD", "X_AUTH"})
    EXPECT_TRUE(is_secret_variable(name)) << name;
  for (const char* name : {"PATH", "PWD", "OLDPWD", "CORVANTIS_ENV", "KEYBOARD_LAYOUT", "HOME"})
    EXPECT_FALSE(is_secret_variable(name)) << name;
}

TEST(DiagnosticsScrub, EnvironmentListing) {
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"CORVANTIS_APP_VERSION", "1.2.3"},
      {"CORVANTIS_GITHUB_TOKEN", "ghp_secretvalue"},
      {"CORVANTIS_CLIENT_SECRET", "s3cr3t-value"},
      {"CORVANTIS_SENTRY_DSN", "https://publickey@o1.ingest.example/42"},
      {"CORVANTIS_POSTHOG_KEY", "phc_projectkey"},
      {"CORVANTIS_LICENSE_BASE_URL", "https://me:pw@account.example"},
      {"CORVANTIS_PROXY_HINT", "http://h/?token=qqq&x=1"},
      {"CORVANTIS_NOTE", "uses sk-provider-key-0123 here"},
      {"CORVANTIS_HELD_NOTE", "held access-token-value-xyz"},
      {"CORVANTIS_LONG", std::string(2000, 'z')},
      {"ANTHROPIC_API_KEY", "sk-provider-key-0123"},
      {"GITHUB_TOKEN", "ghp_outside"},
      {"HOME", "/home/u"},
  };
  const std::string listing = environment_listing(environment, {"access-token-value-xyz"});
  const std::string long_value = std::string(1024, 'z') + "\u2026[truncated]";
  EXPECT_EQ(listing,
            "CORVANTIS_APP_VERSION=1.2.3\n"
            "CORVANTIS_CLIENT_SECRET=<redacted>\n"
            "CORVANTIS_GITHUB_TOKEN=<redacted>\n"
            "CORVANTIS_HELD_NOTE=held <redacted>\n"
            "CORVANTIS_LICENSE_BASE_URL=https://<redacted>@account.example\n"
            "CORVANTIS_LONG=" + long_value + "\n"
            "CORVANTIS_NOTE=uses <redacted> here\n"
            "CORVANTIS_POSTHOG_KEY=<redacted>\n"
            "CORVANTIS_PROXY_HINT=http://h/?token=<redacted>&x=1\n"
            "CORVANTIS_SENTRY_DSN=<redacted>\n");
  EXPECT_EQ(environment_listing({{"HOME", "/h"}}), "");
}

}  // namespace
}  // namespace corvantis::telemetry
