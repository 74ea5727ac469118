// The usage upload of a large log (100 MB by default) to the account-service fake: time, throughput
// and the uploader's peak memory growth. The fake runs in a child process, so the events it keeps do
// not count against the uploader's memory.
//
//   usage_upload_bench [log_mb]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "corvantis/account/session.h"
#include "corvantis/core/env.h"
#include "corvantis/core/json.h"
#include "corvantis/telemetry/usage_log.h"
#include "corvantis/telemetry/usage_upload.h"
#include "fakes/fake_account_service.h"

namespace {

// Returns the number after a /proc/self/status field such as "VmRSS:", in kB; std::atol skips the
// spaces and stops before the unit. Returns -1 when no line starts with the field.
long upload_bench_status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// Keeps the refresh token in memory only, so the session never writes it anywhere.
class UploadBenchStore final : public corvantis::account::RefreshTokenStore {
 public:
  std::optional<std::string> load() override { return token_; }
  void save(const std::string& token) override { token_ = token; }
  void clear() override { token_.reset(); }

 private:
  std::optional<std::string> token_;
};

}  // namespace

int main(int argc, char** argv) {
  using corvantis::core::Json;
  // Sizes are decimal: the default 100 gives 100,000,000 bytes. The log is written until it
  // reaches at least this size, so its last line may go past it.
  const long long log_bytes = (argc > 1 ? std::atoll(argv[1]) : 100) * 1000 * 1000;

  // The fake, in a child: it answers its address and a fresh token pair on a pipe, then serves.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 2;
  const pid_t child = ::fork();
  // The child holds the fake and waits in pause until the SIGTERM sent at the end.
  if (child == 0) {
    ::close(pipe_fds[0]);
    corvantis::testing::FakeAccountService fake;
    fake.add_user({"u1", "ana@example.com", "Ana"});
    const auto tokens = fake.issue_tokens("u1");
    // Three lines in a fixed order, base URL, access token and refresh token, which the parent
    // reads back in that order.
    const std::string message = fake.base_url() + "\n" + tokens.access_token + "\n" + tokens.refresh_token + "\n";
    (void)!::write(pipe_fds[1], message.data(), message.size());
    ::close(pipe_fds[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buffer[4096];
  // Reads to end of file, which comes once the child closes its write end; the parent closed its
  // own copy of that end just before, or this loop would never end.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(got));
  std::istringstream lines(message);
  std::string base_url, access_token, refresh_token;
  std::getline(lines, base_url);
  std::getline(lines, access_token);
  std::getline(lines, refresh_token);

  const auto dir = std::filesystem::temp_directory_path() / ("usage_upload_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // These settings are in place before the session is created; license_base_url reads
  // CORVANTIS_LICENSE_BASE_URL each time a default client is built.
  corvantis::core::Env::set("CORVANTIS_CONFIG_DIR", dir.string());
  corvantis::core::Env::set("CORVANTIS_LICENSE_BASE_URL", base_url);
  corvantis::core::Env::set("CORVANTIS_USAGE_UPLOAD", "1");
  corvantis::core::Env::unset("CORVANTIS_OFFLINE");
  corvantis::telemetry::set_sink_path_for_testing(dir / "usage.ndjson");

  // The log, written as the appender writes it.
  corvantis::telemetry::UsageEvent event;
  event.ts = "2026-12-16T14:05:06.123456+00:00";
  event.action = "tracker.push";
  event.user_id = "u1";
  event.user_email = "ana@example.com";
  event.installation_id = "0b5c6f2e-7d3a-4c1b-9e8f-1a2b3c4d5e6f";
  event.app_version = "dev";
  event.os = corvantis::telemetry::usage_os_string();
  long long written = 0, events = 0;
  {
    // Binary mode writes each line's bytes unchanged; item_count grows with each event so the
    // lines differ.
    std::ofstream out(dir / "usage.ndjson", std::ios::binary);
    while (written < log_bytes) {
      event.scope = Json{{"project_id", "shop"}, {"item_count", events}, {"dry_run", false}};
      const std::string line = corvantis::telemetry::usage_line(event);
      out << line;
      written += static_cast<long long>(line.size());
      ++events;
    }
  }

  // The tokens the fake issued go straight into the session, so the upload runs without a sign-in.
  auto session = std::make_shared<corvantis::account::SessionManager>(
      [] { return corvantis::account::build_default_client(); }, std::make_shared<UploadBenchStore>());
  corvantis::account::TokenPair pair;
  pair.access_token = access_token;
  pair.refresh_token = refresh_token;
  pair.access_token_expires_in = 3600;
  pair.user_id = "u1";
  pair.email = "ana@example.com";
  session->consume_tokens(pair);
  corvantis::telemetry::UploadDeps deps;
  deps.session = [session] { return session; };

  // Reset the peak so that only the upload's growth shows.
  {
    // After this reset VmHWM starts again from the current RSS, so the peak minus rss_before is
    // the upload's growth; the temporary stream is closed at the brace, before the readings.
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  const long rss_before = upload_bench_status_kb("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  const auto result = corvantis::telemetry::flush(corvantis::telemetry::kDefaultUsageBatch, deps);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = upload_bench_status_kb("VmHWM:");

  std::printf("log %.1f MB, %lld events; sent %lld, new_offset %lld, error %s\n", static_cast<double>(written) / 1e6,
              events, result.sent, result.new_offset, result.error ? result.error->c_str() : "none");
  std::printf("upload %.2f s: %.1f MB/s, %.0f events/s; peak memory growth %.1f MB (RSS before %.1f MB)\n", seconds,
              static_cast<double>(written) / 1e6 / seconds, static_cast<double>(result.sent) / seconds,
              static_cast<double>(peak - rss_before) / 1024.0, static_cast<double>(rss_before) / 1024.0);

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  // Success needs every written event sent and no error.
  return result.sent == events && !result.error ? 0 : 1;
}
