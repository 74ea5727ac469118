/*
 * Exercises the usage upload flush, which reads the newline-delimited event log from a stored byte
 * offset, sends complete lines to the usage endpoint in batches through an injected transport, and
 * saves the new offset in a state file. Each test records events through the fixture and calls
 * flush with a batch size and dependencies that carry a FailingNthTransport. It then checks the
 * returned result, the stored state JSON and the event numbers the fake service received. The
 * cases cover the enable switch, batch sizing, resuming after a failed batch, partial and
 * malformed lines, a shrunken log, tolerant state parsing, offline mode and a signed-out session.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "corvantis/core/files.h"
#include "corvantis/telemetry/usage_upload.h"
#include "usage_fixture.h"

namespace corvantis::telemetry::test {
namespace {

using core::Json;

// Builds the consecutive numbers from first up to first+count-1; for example (0, 3) gives {0, 1,
// 2}. The result is compared with the event numbers the fake service received. count must not be
// negative, since it becomes a size_t.
std::vector<int> usage_upload_range(int first, int count) {
  std::vector<int> numbers(static_cast<std::size_t>(count));
  std::iota(numbers.begin(), numbers.end(), first);
  return numbers;
}

// Returns the log size in bytes as long long, so it compares directly with new_offset and the
// stored offset, which are byte positions in the log.
long long usage_upload_size(const std::filesystem::path& path) {
  return static_cast<long long>(std::filesystem::file_size(path));
}

// Appends in binary mode and adds no newline, so a test can finish a half-written line exactly as
// a writer would.
void usage_upload_append_raw(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

class UsageUploadTest : public UsageUploadFixture {};

TEST_F(UsageUploadTest, DisabledSwitchSendsNothing) {
  // Empty, "0", "off" and an unknown word all count as disabled. Each of these flushes must report
  // skipped "disabled" with offset 0 and make no request.
  for (const char* value : {"", "0", "off", "nope"}) {
    env_.set("CORVANTIS_USAGE_UPLOAD", value);
    record_events(0, 3);
    const auto result = flush(kDefaultUsageBatch, deps_with(std::make_shared<FailingNthTransport>()));
    EXPECT_EQ(result.to_json(), (Json{{"enabled", false}, {"skipped", "disabled"}, {"sent", 0}, {"new_offset", 0},
                                      {"error", nullptr}}))
        << value;
  }
  // The accepted values show that surrounding spaces and letter case are tolerated.
  for (const char* value : {"1", " Enabled ", "ON", "yes", "true"}) {
    env_.set("CORVANTIS_USAGE_UPLOAD", value);
    EXPECT_TRUE(is_upload_enabled()) << value;
  }
  // None of the disabled flushes reached the fake service.
  EXPECT_EQ(fake_.counters().usage_uploads, 0);
}

TEST_F(UsageUploadTest, SendsInBatchesAndStoresTheOffset) {
  struct Case {
    int events;
    std::size_t batch;
    std::vector<std::size_t> sizes;
  };
  // The cases run in sequence on one log, and each records its events after the previous ones, so
  // its expected sizes apply only to the batches that case adds. A batch of 1000 is sent as 500
  // and 100, and a batch of 0 sends one event per request.
  const Case cases[] = {
      {450, kDefaultUsageBatch, {200, 200, 50}},
      {600, 1000, {500, 100}},  // clamped to the service's limit
      {3, 0, {1, 1, 1}},        // at least one per batch
  };
  // first is the next event number to record, and seen_batches is how many batches earlier cases
  // already produced.
  int first = 0;
  std::size_t seen_batches = 0;
  for (const auto& c : cases) {
    record_events(first, c.events);
    const auto result = flush(c.batch, deps_with(std::make_shared<FailingNthTransport>()));
    EXPECT_EQ(result.error, std::nullopt) << *result.error;
    EXPECT_EQ(result.sent, c.events);
    EXPECT_EQ(result.new_offset, usage_upload_size(log()));
    const auto sizes = batch_sizes();
    // Drops the batches of earlier cases. After the first case seen_batches is 3, so the second
    // case compares batch_sizes() from index 3 on with {500, 100}.
    EXPECT_EQ(std::vector<std::size_t>(sizes.begin() + static_cast<long>(seen_batches), sizes.end()), c.sizes);
    seen_batches = sizes.size();
    // After a clean run the state holds only the offset, equal to the full log size, with no
    // last_sent_index.
    EXPECT_EQ(stored_state(), (Json{{"offset", usage_upload_size(log())}}));
    first += c.events;
  }
  EXPECT_EQ(received_numbers(), usage_upload_range(0, first));
  // The events go out as they stand in the log.
  EXPECT_EQ(fake_.usage_events().front()["user_id"], "");
  // The state file must be readable and writable by its owner only; the 0777 mask drops the
  // file-type bits before comparing with 0600.
  struct stat st {};
  ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The offset is now at the end of the log, so this flush finds nothing new, reports "no_events"
  // and leaves the received count at 1053 (450 + 600 + 3).
  const auto again = flush(kDefaultUsageBatch, deps_with(std::make_shared<FailingNthTransport>()));
  EXPECT_EQ(again.skipped, "no_events");
  EXPECT_EQ(again.sent, 0);
  EXPECT_EQ(received_numbers().size(), static_cast<std::size_t>(first));
}

TEST_F(UsageUploadTest, AFailedBatchResumesWithoutSkippingOrRepeating) {
  struct Case {
    const char* name;
    std::set<int> failing;  // request numbers (1-based) that fail, across both runs
    long long first_run_sent;
    std::optional<long long> last_sent_index;  // in the state after the first run
    std::set<int> second_failing;              // failures of a third run when the second fails again
  };
  // The log of 450 events goes out as requests of 200, 200 and 50. If request 2 fails, 200 were
  // sent; the state keeps offset 0 and records last_sent_index 200 as the accepted part of the
  // unconsumed range. If request 1 fails, nothing was accepted and no state file is written.
  const Case cases[] = {
      {"second of three fails", {2}, 200, 200, {}},
      {"third of three fails", {3}, 400, 400, {}},
      {"first fails", {1}, 0, std::nullopt, {}},
      {"the resumed run fails too", {2, 3}, 200, 200, {}},
  };
  int case_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own log and state file, so offsets and indices from earlier cases do not
    // carry over. before marks where this case's events start in the shared fake service.
    const auto dir = dir_.path() / ("case" + std::to_string(case_number++));
    set_sink_path_for_testing(dir / "usage.ndjson");
    env_.set("CORVANTIS_USAGE_UPLOAD_STATE", (dir / "state.json").string());
    const std::size_t before = fake_.usage_events().size();
    record_events(0, 450);
    const long long size = usage_upload_size(log());
    // Later runs reuse the same transport, so its request numbering continues. In the last case
    // request 3 is the first request of the second run, which therefore fails as well.
    auto transport = std::make_shared<FailingNthTransport>(c.failing);

    const auto first = flush(kDefaultUsageBatch, deps_with(transport));
    EXPECT_EQ(first.sent, c.first_run_sent);
    // new_offset stays 0 even after 400 events were accepted. The offset advances only once the
    // whole range has gone through, and progress within it is kept in last_sent_index.
    EXPECT_EQ(first.new_offset, 0);
    ASSERT_TRUE(first.error.has_value());
    // The error starts with "server_error:" and carries the endpoint, status and body of the
    // transport's failure.
    EXPECT_EQ(first.error->rfind("server_error:", 0), 0u) << *first.error;
    EXPECT_NE(first.error->find("/v1/usage returned 503: busy"), std::string::npos) << *first.error;
    if (c.last_sent_index) {
      EXPECT_EQ(stored_state(), (Json{{"offset", 0}, {"last_sent_index", *c.last_sent_index}}));
    } else {
      EXPECT_FALSE(std::filesystem::exists(state_file()));
    }

    // Runs again until everything went through; each run starts where the accepted batches end.
    long long total = first.sent;
    // Allows at most three more runs. Any run that ends without an error must have moved the
    // offset to the full log size.
    for (int run = 0; run < 3 && total < 450; ++run) {
      const auto next = flush(kDefaultUsageBatch, deps_with(transport));
      total += next.sent;
      if (!next.error) {
        EXPECT_EQ(next.new_offset, size);
      }
    }
    EXPECT_EQ(total, 450);
    EXPECT_EQ(stored_state(), (Json{{"offset", size}}));
    std::vector<int> received;
    const auto events = fake_.usage_events();
    // Collects this case's received event numbers. They must be exactly 0..449 once each, which
    // shows no batch was skipped or sent twice.
    for (std::size_t i = before; i < events.size(); ++i) received.push_back(events[i]["scope"]["n"].get<int>());
    EXPECT_EQ(received, usage_upload_range(0, 450));
  }
}

TEST_F(UsageUploadTest, OnlyCompleteLinesAreConsumedCountingRawBytes) {
  // An invalid byte inside a string, a line that is not JSON, a blank line, a JSON list, and a last
  // line still being written.
  const std::string good = R"({"action":"a","scope":{"n":0}})" "\n";
  const std::string invalid = "{\"action\":\"b\xff\xfe\",\"scope\":{\"n\":1}}\n";
  const std::string rest = "not json\n\n[1,2]\n";
  const std::string partial = R"({"action":"c","sco)";
  corvantis::testing::write_text(log(), good + invalid + rest + partial);
  // The offset counts raw bytes, so it is the byte length of the three complete-line pieces, even
  // though the invalid line is sent with replacement characters.
  const long long complete = static_cast<long long>(good.size() + invalid.size() + rest.size());

  const auto result = flush(kDefaultUsageBatch, deps_with(std::make_shared<FailingNthTransport>()));
  EXPECT_EQ(result.error, std::nullopt);
  // Only the good and invalid lines are events. The non-JSON line, the blank line and the JSON
  // list are consumed but not sent, and the partial tail is neither sent nor included in the
  // offset.
  EXPECT_EQ(result.sent, 2);
  EXPECT_EQ(result.new_offset, complete);
  EXPECT_EQ(stored_state(), (Json{{"offset", complete}}));
  ASSERT_EQ(received_numbers(), (std::vector<int>{0, 1}));
  // Each invalid byte is sent as U+FFFD.
  EXPECT_EQ(fake_.usage_events()[1]["action"], "b\ufffd\ufffd");

  // The partial line completes: sent once, nothing before it again.
  usage_upload_append_raw(log(), R"(pe":{"n":2}})" "\n");
  // Reading resumes at the start of the once-partial line, so only event 2 is sent.
  const auto second = flush(kDefaultUsageBatch, deps_with(std::make_shared<FailingNthTransport>()));
  EXPECT_EQ(second.sent, 1);
  EXPECT_EQ(second.new_offset, usage_upload_size(log()));
  EXPECT_EQ(received_numbers(), (std::vector<int>{0, 1, 2}));
}

TEST_F(UsageUploadTest, ATornLineLeftByACrashIsSkippedNotSwallowingTheNext) {
  // Writes a fragment without a newline, as a crash mid-write would leave. Both events recorded
  // after it must still be sent.
  corvantis::testing::write_text(log(), R"({"action":"torn","sc)");
  record_events(0, 2);
  const auto result = flush(kDefaultUsageBatch, deps_with(std::make_shared<FailingNthTransport>()));
  EXPECT_EQ(result.sent, 2);
  EXPECT_EQ(received_numbers(), (std::vector<int>{0, 1}));
}

TEST_F(UsageUploadTest, AShrunkenLogIsReadFromTheStart) {
  record_events(0, 5);
  ASSERT_EQ(flush(kDefaultUsageBatch, deps_with(std::make_shared<FailingNthTransport>())).sent, 5);
  // Removing the log makes it shorter than the stored offset. The flush must then read from byte
  // 0, so events 100 and 101 arrive.
  std::filesystem::remove(log());
  record_events(100, 2);
  const auto result = flush(kDefaultUsageBatch, deps_with(std::make_shared<FailingNthTransport>()));
  EXPECT_EQ(result.sent, 2);
  EXPECT_EQ(result.new_offset, usage_upload_size(log()));
  EXPECT_EQ(received_numbers(), (std::vector<int>{0, 1, 2, 3, 4, 100, 101}));
}

TEST_F(UsageUploadTest, StateFilesAreReadDefensively) {
  struct Case {
    const char* text;
    long long offset;
    long long last_sent_index;
  };
  // Only a non-negative integer offset is accepted. A string, a negative or fractional number, a
  // non-object or unparsable text all fall back to 0, and a missing last_sent_index reads as 0.
  const Case cases[] = {
      {"{\"offset\": 12}", 12, 0},
      {"{\"offset\": 12, \"last_sent_index\": 3}", 12, 3},
      {"{\"offset\": \"12\"}", 0, 0},
      {"{\"offset\": -4}", 0, 0},
      {"{\"offset\": 1.5}", 0, 0},
      {"[12]", 0, 0},
      {"garbage", 0, 0},
  };
  for (const auto& c : cases) {
    corvantis::testing::write_text(state_file(), c.text);
    const auto state = read_upload_state(state_file());
    EXPECT_EQ(state.offset, c.offset) << c.text;
    EXPECT_EQ(state.last_sent_index, c.last_sent_index) << c.text;
  }
  // A missing state file also gives offset 0.
  EXPECT_EQ(read_upload_state(dir_.path() / "missing.json").offset, 0);
}

TEST_F(UsageUploadTest, OfflineSendsNothingAndTheLogKeepsRecording) {
  record_events(0, 3);
  ASSERT_EQ(flush(kDefaultUsageBatch, deps_with(std::make_shared<FailingNthTransport>())).sent, 3);
  const long long offset = usage_upload_size(log());
  // Offline mode is switched on after a successful flush, so the stored offset is the log size at
  // that moment.
  env_.set("CORVANTIS_OFFLINE", "1");
  record_events(3, 2);
  EXPECT_EQ(usage_upload_size(log()) > offset, true) << "the log records while offline";
  auto transport = std::make_shared<FailingNthTransport>();
  // Offline is reported as an error rather than a skip. The flush keeps the old offset and makes
  // no request, so the two events recorded offline stay pending.
  const auto result = flush(kDefaultUsageBatch, deps_with(transport));
  EXPECT_EQ(result.to_json(), (Json{{"enabled", true}, {"skipped", nullptr}, {"sent", 0}, {"new_offset", offset},
                                    {"error", "offline:CORVANTIS_OFFLINE"}}));
  EXPECT_EQ(transport->count(), 0);
  EXPECT_EQ(stored_state(), (Json{{"offset", offset}}));
}

TEST_F(UsageUploadTest, SignedOutSkips) {
  record_events(0, 1);
  // After a local sign-out, the flush skips with offset 0 before any request or upload.
  session_->sign_out_locally();
  auto transport = std::make_shared<FailingNthTransport>();
  const auto result = flush(kDefaultUsageBatch, deps_with(transport));
  EXPECT_EQ(result.skipped, "signed_out");
  EXPECT_EQ(result.new_offset, 0);
  EXPECT_EQ(transport->count(), 0);
  EXPECT_EQ(fake_.counters().usage_uploads, 0);
}

}  // namespace
}  // namespace corvantis::telemetry::test
