// The event-stream framing the model clients read provider streams with: the same bytes fed whole, in
// fuzzer-chosen pieces and byte by byte must give the same events (and the same refusal of an
// oversized event), and no event may outgrow the parser's bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/net/sse_parser.h"
#include "fuzz_support.h"

namespace {

using corvantis::net::SseError;
using corvantis::net::SseEvent;
using corvantis::net::SseParser;

// Small enough that the fuzzer reaches it with short inputs.
constexpr std::size_t kBound = 512;

struct Outcome {
  std::vector<SseEvent> events;
  bool refused = false;

  bool operator==(const Outcome& other) const {
    if (refused != other.refused || events.size() != other.events.size()) return false;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const SseEvent& a = events[i];
      const SseEvent& b = other.events[i];
      if (a.event != b.event || a.data != b.data || a.id != b.id || a.retry != b.retry) return false;
    }
    return true;
  }
};

Outcome parse(const std::vector<std::string_view>& pieces, std::size_t bound) {
  Outcome outcome;
  SseParser parser([&](const SseEvent& event) { outcome.events.push_back(event); }, bound);
  try {
    for (std::string_view piece : pieces) parser.feed(piece);
    parser.finish();
  } catch (const SseError&) {
    outcome.refused = true;
  }
  return outcome;
}

void check_events(const Outcome& outcome, std::size_t bound) {
  for (const SseEvent& event : outcome.events) {
    corvantis::fuzz::require(event.event.find_first_of("\r\n") == std::string::npos, "an event name stays on its line");
    corvantis::fuzz::require(event.id.find_first_of("\r\n") == std::string::npos, "an id stays on its line");
    corvantis::fuzz::require(event.id.find('\0') == std::string::npos, "an id never holds NUL");
    corvantis::fuzz::require(event.data.find('\r') == std::string::npos, "data lines are joined with line feeds only");
    corvantis::fuzz::require(!event.retry || *event.retry >= 0, "a retry is a count of milliseconds");
    if (bound > 0) corvantis::fuzz::require(event.data.size() <= bound, "an event's data stays within the bound");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // The split points come from the end of the input, the stream from its start.
  const std::size_t stream_size = provider.ConsumeIntegralInRange<std::size_t>(0, provider.remaining_bytes());
  const std::string stream = provider.ConsumeBytesAsString(stream_size);
  std::vector<std::string_view> pieces;
  for (std::string_view rest(stream); !rest.empty();) {
    const std::size_t n = provider.remaining_bytes() > 0 ? provider.ConsumeIntegralInRange<std::size_t>(0, 64) : rest.size();
    pieces.push_back(rest.substr(0, n));
    rest.remove_prefix(std::min(n, rest.size()));
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));

  for (std::size_t bound : {std::size_t{0}, kBound}) {
    const Outcome whole = parse({stream}, bound);
    check_events(whole, bound);
    corvantis::fuzz::require(parse(pieces, bound) == whole, "pieces give the same events as the whole stream");
    corvantis::fuzz::require(parse(bytes, bound) == whole, "single bytes give the same events as the whole stream");
    if (bound == 0) corvantis::fuzz::require(!whole.refused, "an unbounded parser refuses nothing");
  }
  return 0;
}
