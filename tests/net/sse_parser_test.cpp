/*
 * Tests SseParser, which takes a server-sent-events stream in pieces of any size through `feed`,
 * calls its callback once per dispatched event, and flushes a pending event on `finish`. Each
 * parameterized stream is checked whole and at every split into three pieces, so that the parser's
 * carried state is tested across every boundary. A second group builds parsers with a 16-byte
 * bound and checks when `SseError` is thrown and which events were delivered before it.
 */
#include "corvantis/net/sse_parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace corvantis::net {

// Declared in the parser's namespace so that argument-dependent lookup finds it when EXPECT_EQ
// compares event vectors.
bool operator==(const SseEvent& a, const SseEvent& b) {
  return a.event == b.event && a.data == b.data && a.id == b.id && a.retry == b.retry;
}

// Lets gtest print events in failure messages, showing "-" for an absent retry.
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{event=" << ::testing::PrintToString(e.event) << " data=" << ::testing::PrintToString(e.data)
      << " id=" << ::testing::PrintToString(e.id) << " retry=" << (e.retry ? std::to_string(*e.retry) : "-") << "}";
}

namespace {

// Data comes first because most expected events carry only data.
SseEvent ev(std::string data, std::string event = "", std::string id = "", std::optional<long> retry = {}) {
  return SseEvent{std::move(event), std::move(data), std::move(id), retry};
}

// Feeds `pieces` in order, then finishes.
std::vector<SseEvent> parse(const std::vector<std::string_view>& pieces) {
  std::vector<SseEvent> events;
  SseParser parser([&](const SseEvent& e) { events.push_back(e); });
  for (auto piece : pieces) parser.feed(piece);
  parser.finish();
  return events;
}

struct SseCase {
  const char* label;
  std::string stream;
  std::vector<SseEvent> events;
};

class SseParserTest : public ::testing::TestWithParam<SseCase> {};

TEST_P(SseParserTest, WholeStream) { EXPECT_EQ(parse({GetParam().stream}), GetParam().events); }

// Tries every pair i ≤ j, which includes empty pieces and cuts that fall between a CR and its LF.
TEST_P(SseParserTest, EverySplitIntoThreePieces) {
  const std::string& s = GetParam().stream;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    for (std::size_t j = i; j <= s.size(); ++j) {
      std::string_view v(s);
      ASSERT_EQ(parse({v.substr(0, i), v.substr(i, j - i), v.substr(j)}), GetParam().events)
          << "split at " << i << ", " << j;
    }
  }
}

// The cases show these rules: one leading space is stripped from a value, and CR, LF and CRLF all
// end a line. An id carries over to later events until a bare "id" clears it. A retry counts only
// when it is all digits and is attached to the next dispatched event. A BOM is skipped only at the
// very start of the stream. An event without data is dropped, while `finish` flushes pending data.
INSTANTIATE_TEST_SUITE_P(
    Streams, SseParserTest,
    ::testing::Values(
        SseCase{"simple", "data: a\n\n", {ev("a")}},
        SseCase{"no_space", "data:a\n\n", {ev("a")}},
        SseCase{"only_one_space_removed", "data:  a \n\n", {ev(" a ")}},
        SseCase{"multi_line", "data: a\ndata:\ndata: b\n\n", {ev("a\n\nb")}},
        SseCase{"empty_data_is_dispatched", "data\n\ndata:\n\n", {ev(""), ev("")}},
        SseCase{"crlf", "event: delta\r\ndata: {\"x\":1}\r\n\r\ndata: 2\r\n\r\n", {ev("{\"x\":1}", "delta"), ev("2")}},
        SseCase{"cr_only", "data: a\r\rdata: b\r\r", {ev("a"), ev("b")}},
        SseCase{"mixed_line_ends", "data: a\r\ndata: b\rdata: c\n\r\n", {ev("a\nb\nc")}},
        SseCase{"comments", ": keep-alive\n:\ndata: x\n: inside\n\n", {ev("x")}},
        SseCase{"event_without_data_is_dropped", "event: ping\n\ndata: x\n\n", {ev("x")}},
        SseCase{"named_events", "event: message_start\ndata: 1\n\nevent: message_stop\ndata: 2\n\n",
                {ev("1", "message_start"), ev("2", "message_stop")}},
        SseCase{"id_carries_over", "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n", {ev("a", "", "7"), ev("b", "", "7"), ev("c")}},
        SseCase{"retry_digits_only", "retry: 1500\ndata: a\n\nretry: 15x\ndata: b\n\nretry: -1\ndata: c\n\n",
                {ev("a", "", "", 1500), ev("b"), ev("c")}},
        SseCase{"retry_waits_for_an_event", "retry: 300\n\ndata: a\n\n", {ev("a", "", "", 300)}},
        SseCase{"unknown_fields_ignored", "foo: bar\nDATA: no\ndata: a\n\n", {ev("a")}},
        SseCase{"bom_at_start", "\xEF\xBB\xBF" "data: a\n\n", {ev("a")}},
        SseCase{"bom_later_is_content", "data: a\n\n\xEF\xBB\xBF" "data: b\n\n", {ev("a")}},
        SseCase{"unterminated_event_flushed_at_finish", "data: a\n\ndata: tail", {ev("a"), ev("tail")}},
        SseCase{"unterminated_after_line_end", "event: e\ndata: t\n", {ev("t", "e")}},
        SseCase{"lone_event_field_at_finish", "event: e", {}},
        SseCase{"colon_in_value", "data: a: b\n\n", {ev("a: b")}},
        SseCase{"blank_lines_only", "\n\r\n\r\n", {}}),
    [](const auto& info) { return std::string(info.param.label); });

// Each event must be dispatched as soon as its blank line is fed, with no event name leaking into
// the next one.
TEST(SseParserStateTest, ByteByByteAcrossManyEventsKeepsNothingBetweenThem) {
  std::string stream;
  std::vector<SseEvent> expected;
  for (int i = 0; i < 50; ++i) {
    stream += "event: e" + std::to_string(i) + "\r\ndata: " + std::string(i, 'x') + "\r\n\r\n";
    expected.push_back(ev(std::string(i, 'x'), "e" + std::to_string(i)));
  }
  std::vector<SseEvent> events;
  SseParser parser([&](const SseEvent& e) { events.push_back(e); });
  for (char c : stream) parser.feed(std::string_view(&c, 1));
  EXPECT_EQ(events, expected);  // every event arrives before finish()
}

struct BoundCase {
  const char* label;
  std::string stream;
  std::vector<SseEvent> before;  // the events delivered before the refusal
  bool refused;
};

class SseBoundTest : public ::testing::TestWithParam<BoundCase> {};

// With a bound of 16 bytes, whatever the split: the line being read plus the event's data so far may
// not pass it, so an endless line is refused before it is held whole.
TEST_P(SseBoundTest, OversizedEventsAreRefusedInEverySplit) {
  const BoundCase& c = GetParam();
  for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
    std::vector<SseEvent> events;
    // The second argument is the bound in bytes.
    SseParser parser([&](const SseEvent& e) { events.push_back(e); }, 16);
    bool refused = false;
    try {
      // The two feeds cover every cut from nothing-then-all to all-then-nothing.
      parser.feed(std::string_view(c.stream).substr(0, cut));
      parser.feed(std::string_view(c.stream).substr(cut));
      parser.finish();
    } catch (const SseError& e) {
      refused = true;
      EXPECT_STREQ(e.what(), "an event of the stream is larger than 16 bytes");
    }
    EXPECT_EQ(refused, c.refused) << "cut at " << cut;
    // Events delivered before the refusal stay delivered.
    EXPECT_EQ(events, c.before) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, SseBoundTest,
    ::testing::Values(BoundCase{"line_of_exactly_the_bound", "data: 0123456789\n\n", {ev("0123456789")}, false},
                      BoundCase{"line_over_the_bound", "data: a\n\ndata: 0123456789a\n\n", {ev("a")}, true},
                      BoundCase{"endless_line", "data: a\n\n" + std::string(40, 'x'), {ev("a")}, true},
                      BoundCase{"long_comment", ": " + std::string(20, 'c') + "\ndata: a\n\n", {}, true},
                      BoundCase{"data_lines_adding_up", "data: 1234\ndata: 5678\ndata: 9\n\n", {}, true},
                      BoundCase{"many_small_events", "data: 1234\n\ndata: 5678\n\ndata: 9\n\n",
                                {ev("1234"), ev("5678"), ev("9")}, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SseParserStateTest, StartsAfreshAfterARefusal) {
  std::vector<SseEvent> events;
  SseParser parser([&](const SseEvent& e) { events.push_back(e); }, 16);
  // The pending event name and partial data are discarded, so "b" arrives without the name "e".
  EXPECT_THROW(parser.feed("event: e\ndata: " + std::string(20, 'x')), SseError);
  parser.feed("data: b\n\n");
  EXPECT_EQ(events, std::vector<SseEvent>{ev("b")});
}

}  // namespace
}  // namespace corvantis::net
