// The usage log as the upload and the diagnostics bundle read it: any bytes as usage.ndjson in a
// temporary directory, uploaded through the real flush (state file, batches, resumption) to an
// in-process account service, and searched for its tail.
//
// Upload: one run with the largest batch is the reference; then runs with small batches against a
// service that refuses chosen requests are repeated until one succeeds. Both must end at the same
// offset (the end of the last complete line, never beyond the file) and the service must have taken
// the same events in the same order: every complete line exactly once, the partial last line never.
// Tail: at most the lines asked for (0 asks for every line), starting at a line boundary.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvantis/account/account_client.h"
#include "corvantis/account/session.h"
#include "corvantis/core/env.h"
#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "corvantis/telemetry/diagnostics.h"
#include "corvantis/telemetry/usage_upload.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using corvantis::core::Json;
namespace account = corvantis::account;
namespace telemetry = corvantis::telemetry;
namespace fuzz = corvantis::fuzz;

// The account service: takes each POST /v1/usage unless its number is in `refused`.
class UsageService final : public account::AccountTransport {
 public:
  explicit UsageService(std::set<int> refused) : refused_(std::move(refused)) {}
  account::HttpResponse request(const std::string& method, const std::string& url, const std::optional<Json>& body,
                                const account::HeaderPairs&) override {
    fuzz::require(method == "POST" && url.ends_with("/v1/usage"), "the upload only posts usage");
    if (refused_.count(++requests_)) return account::HttpResponse{503, Json{{"error", "busy"}}};
    fuzz::require(body && (*body)["events"].is_array(), "a batch is a list of events");
    fuzz::require(!(*body)["events"].empty(), "no batch is empty");
    for (const Json& event : (*body)["events"]) {
      fuzz::require(event.is_object(), "every event is an object");
      taken.push_back(corvantis::core::dump_json(event));
    }
    return account::HttpResponse{200, Json::object()};
  }
  std::vector<std::string> taken;

 private:
  std::set<int> refused_;
  int requests_ = 0;
};

// The session's access token outlives every run, so the refresh token is never needed again.
struct NoTokenStore final : account::RefreshTokenStore {
  std::optional<std::string> load() override { return std::nullopt; }
  void save(const std::string&) override {}
  void clear() override {}
};

// The written files, resumable-state syncs included, stay in memory (tmpfs) where there is one.
const fs::path& scratch() {
  static const fs::path dir = [] {
    std::error_code error;
    const fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "fuzz-usage-XXXXXX").string();
    fuzz::require(::mkdtemp(pattern.data()) != nullptr, "a scratch directory");
    corvantis::core::Env::set("CORVANTIS_CONFIG_DIR", pattern);
    corvantis::core::Env::set("CORVANTIS_USAGE_UPLOAD", "1");
    corvantis::core::Env::unset("CORVANTIS_OFFLINE");
    std::atexit([] { std::error_code ignored; fs::remove_all(scratch(), ignored); });
    return fs::path(pattern);
  }();
  return dir;
}

void put_file(const fs::path& path, const std::string& bytes) {
  corvantis::core::atomic_write(path, bytes, corvantis::core::AtomicWriteOptions{.sync = false});
}

struct Upload {
  telemetry::FlushResult last;
  std::vector<std::string> taken;
  int runs = 0;
};

// Flushes until a run ends without an error (each refused request is refused once only).
Upload upload(const fs::path& log, long long start, std::size_t batch, std::set<int> refused) {
  const fs::path state = scratch() / "state.json";
  std::error_code ignored;
  fs::remove(state, ignored);
  if (start > 0) put_file(state, corvantis::core::dump_json(Json{{"offset", start}}));
  auto service = std::make_shared<UsageService>(std::move(refused));
  auto client = [service] { return std::make_shared<account::LicenseClient>("http://account.invalid", service); };
  auto session = std::make_shared<account::SessionManager>(client, std::make_shared<NoTokenStore>());
  account::TokenPair tokens;
  tokens.access_token = "access-token";
  tokens.refresh_token = "refresh-token";
  tokens.access_token_expires_in = 3600;
  tokens.refresh_token_expires_in = 86400;
  tokens.user_id = "u1";
  tokens.email = "ana@example.com";
  session->consume_tokens(tokens);
  telemetry::UploadDeps deps;
  deps.client = client;
  deps.session = [session] { return session; };
  deps.log_path = log;
  deps.state_path = state;

  Upload result;
  for (;;) {
    result.last = telemetry::flush(batch, deps);
    ++result.runs;
    if (!result.last.error) {
      fuzz::require(telemetry::read_upload_state(state).offset == result.last.new_offset, "a clean run stores the offset it reports");
      break;
    }
    fuzz::require(result.runs < 64, "refused batches are eventually sent");
  }
  result.taken = std::move(service->taken);
  return result;
}

void check_tail(const fs::path& log, const std::string& text, long long asked) {
  const telemetry::UsageTail tail = telemetry::find_usage_tail(log, asked);
  const long long feeds = std::count(text.begin(), text.end(), '\n');
  const long long total = text.empty() ? 0 : feeds + (text.back() == '\n' ? 0 : 1);
  fuzz::require(tail.size == text.size(), "the tail search sees the whole file");
  fuzz::require(tail.total_lines == total, "every line is counted");
  fuzz::require(tail.start_offset <= text.size(), "the tail starts inside the file");
  fuzz::require(tail.start_offset == 0 || text[tail.start_offset - 1] == '\n', "the tail starts at a line boundary");
  const long long expected = asked == 0 ? total : std::min(asked, total);
  fuzz::require(tail.tail_lines == expected, "the tail has the lines asked for, or all when there are fewer");
  const std::string_view kept = std::string_view(text).substr(tail.start_offset);
  const long long kept_lines = kept.empty() ? 0 : std::count(kept.begin(), kept.end(), '\n') + (kept.back() == '\n' ? 0 : 1);
  fuzz::require(tail.start_offset == 0 ? kept_lines == total : kept_lines == tail.tail_lines,
                "the tail from its start offset holds exactly its lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // Larger logs cross the upload's read chunks (64 KiB) and the tail search's blocks (1 MiB).
  const int upload_copies = provider.ConsumeBool() ? provider.ConsumeIntegralInRange(2, 40) : 1;
  const int tail_copies = provider.ConsumeBool() ? provider.ConsumeIntegralInRange(2, 600) : 1;
  std::size_t batch = provider.ConsumeIntegralInRange<std::size_t>(1, 8);
  std::set<int> refused;
  for (int n = provider.ConsumeIntegralInRange(0, 3); n > 0; --n) refused.insert(provider.ConsumeIntegralInRange(1, 12));
  const std::size_t start_line = provider.ConsumeIntegralInRange<std::size_t>(0, 8);
  const long long asked_tail = provider.ConsumeIntegralInRange<long long>(0, 12);
  const std::string body = provider.ConsumeRemainingBytesAsString();
  if (upload_copies > 1) batch *= 25;

  std::string text;
  for (int i = 0; i < upload_copies; ++i) text += body;
  const fs::path log = scratch() / "usage.ndjson";
  put_file(log, text);

  // Resume from the end of a complete line, as a stored offset always is.
  long long start = 0;
  for (std::size_t line = 0, at = 0; line < start_line; ++line, ++at) {
    at = text.find('\n', at);
    if (at == std::string::npos) break;
    start = static_cast<long long>(at) + 1;
  }
  const auto last_feed = text.rfind('\n');
  const long long end_of_lines = last_feed == std::string::npos ? 0 : static_cast<long long>(last_feed) + 1;

  const Upload reference = upload(log, start, telemetry::kMaxUsageBatch, {});
  fuzz::require(reference.runs == 1, "nothing refused, one run");
  fuzz::require(reference.last.new_offset == std::max(start, end_of_lines), "the upload ends after the last complete line");
  fuzz::require(reference.last.sent == static_cast<long long>(reference.taken.size()), "the count sent is what was taken");
  const Upload batched = upload(log, start, batch, refused);
  fuzz::require(batched.last.new_offset == reference.last.new_offset, "batches end where one run ends");
  fuzz::require(batched.taken == reference.taken, "batches and retries take every complete line exactly once, in order");

  check_tail(log, text, asked_tail);
  if (tail_copies > 1) {
    std::string big;
    big.reserve(body.size() * tail_copies);
    for (int i = 0; i < tail_copies; ++i) big += body;
    put_file(log, big);
    check_tail(log, big, asked_tail);
    check_tail(log, big, asked_tail * 1000 + 1);
  }
  return 0;
}
