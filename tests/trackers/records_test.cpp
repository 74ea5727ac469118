/*
 * Checks the tracker record layer in four tests. parse_datetime is run against a table of
 * date-time texts, and each record type's to_json and reader are checked as exact inverses. The
 * readers must throw TrackerError with key-naming messages and status 400 for malformed push-plan
 * items, and tags_from_json must treat a lone string as one tag. Each table-driven loop streams
 * the input into a failing expectation, so a broken case is named in the output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvantis/trackers/records.h"
#include "corvantis/trackers/tracker_error.h"

namespace corvantis::trackers {
namespace {

using core::Json;

TEST(ParseDatetime, ReadsTheFormsTrackersSend) {
  struct Case {
    const char* text;
    const char* utc;  // iso_utc of the result, "" when unparsable
  };
  // Offsets are folded into UTC: 10:20:30+02:00 becomes 08:20:30, and 01:00:00-0130 adds ninety
  // minutes to give 02:30:00. Fractions keep six digits, so .1234567 is cut to .123456 and .5 is
  // padded to .500000. A date alone means midnight, and a time without seconds gets :00. An
  // impossible day, hour 25, trailing text, unpadded fields and the empty text all give no value.
  const Case cases[] = {
      {"2026-01-05", "2026-01-05T00:00:00+00:00"},
      {"2026-01-05T10:20:30Z", "2026-01-05T10:20:30+00:00"},
      {"2026-01-05T10:20:30", "2026-01-05T10:20:30+00:00"},
      {"2026-01-05T10:20:30.5Z", "2026-01-05T10:20:30.500000+00:00"},
      {"2026-01-05T10:20:30.1234567Z", "2026-01-05T10:20:30.123456+00:00"},
      {"2026-01-05T10:20:30+02:00", "2026-01-05T08:20:30+00:00"},
      {"2026-01-05T01:00:00-0130", "2026-01-05T02:30:00+00:00"},
      {"2026-01-05T10:20", "2026-01-05T10:20:00+00:00"},
      {"2026-02-30", ""},
      {"2026-01-05T25:00:00Z", ""},
      {"2026-01-05T10:20:30Zjunk", ""},
      {"2026-1-5", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_datetime(c.text);
    // An unparsable text maps to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(parsed ? core::iso_utc(*parsed) : std::string(), c.utc) << c.text;
  }
}

TEST(Records, RoundTripThroughTheirJsonForms) {
  const auto t = *parse_datetime("2026-03-01T09:00:00Z");
  Iteration iteration{"guid-1", "Proj\\Sprint 1", "Sprint 1", "past", t, std::nullopt};
  Json ij = to_json(iteration);
  // The exact dump pins the key order, the escaped backslash in the path, and a missing finish
  // date written as null rather than left out.
  EXPECT_EQ(ij.dump(), R"({"id":"guid-1","path":"Proj\\Sprint 1","name":"Sprint 1","state":"past","start_date":"2026-03-01T09:00:00+00:00","finish_date":null})");
  // Reading the JSON back and writing it again must give the same document, which is how every
  // record below is checked without listing its fields.
  EXPECT_EQ(to_json(iteration_from_json(ij)), ij);

  WorkItem item{"42", WorkItemKind::Feature, "Login", "Closed", 3.5, "it-1", std::nullopt, t};
  EXPECT_EQ(to_json(work_item_from_json(to_json(item))), to_json(item));

  VelocitySummary v{true, "Team", 3, {5, 8, 13}, 26.0 / 3, std::nullopt};
  EXPECT_EQ(to_json(velocity_from_json(to_json(v))), to_json(v));

  PushPlan plan{{PushPlanItem{"E-1", WorkItemKind::Epic, "Epic", "d", std::nullopt, 8.0, "Sprint 1", {"a", "b"}}}, "Area", "n"};
  EXPECT_EQ(to_json(push_plan_from_json(to_json(plan))), to_json(plan));

  PushResult result;
  result.provider = "azure-devops";
  result.add({"E-1", "7", "https://x/7", WorkItemKind::Epic, true, std::nullopt});
  result.add({"S-1", std::nullopt, std::nullopt, WorkItemKind::Story, false, "parent 'F-9' not found in plan"});
  Json rj = to_json(result);
  // Only the failed mapping adds to errors, and its mapping entry under its local id carries the
  // same message.
  EXPECT_EQ(rj["errors"].size(), 1u);
  EXPECT_EQ(rj["mappings"]["S-1"]["error"], "parent 'F-9' not found in plan");
  EXPECT_EQ(to_json(push_result_from_json(rj)), rj);
}

TEST(Records, ReadersNameTheKeyThatIsWrong) {
  struct Case {
    Json value;
    const char* message;
  };
  const Case cases[] = {
      {Json{{"kind", "story"}, {"title", "t"}}, "invalid PushPlanItem: 'local_id' is required"},
      {Json{{"local_id", 5}, {"kind", "story"}, {"title", "t"}}, "invalid PushPlanItem: 'local_id' must be a string"},
      {Json{{"local_id", "S"}, {"kind", "task"}, {"title", "t"}}, "invalid PushPlanItem: 'kind' must be one of 'epic', 'feature', 'story'"},
      {Json{{"local_id", "S"}, {"kind", "story"}, {"title", "t"}, {"story_points", "3"}}, "invalid PushPlanItem: 'story_points' must be a number"},
      {Json::array(), "invalid PushPlanItem: not a JSON object"},
  };
  for (const auto& c : cases) {
    try {
      // Every case must throw; reaching the next line means the reader accepted bad input.
      push_plan_item_from_json(c.value);
      ADD_FAILURE() << c.value.dump();
    } catch (const TrackerError& e) {
      // The message names the record type and the offending key, and the status is 400 in every
      // case.
      EXPECT_EQ(e.what(), std::string(c.message));
      EXPECT_EQ(e.status_code(), 400);
    }
  }
}

TEST(Tags, AStringIsOneTagNotOnePerLetter) {
  struct Case {
    Json value;
    std::vector<std::string> tags;
  };
  // A lone string is one tag, and array elements that are not strings become their text (3 becomes
  // "3"). A blank string or null gives no tags.
  const Case cases[] = {
      {"backend", {"backend"}},
      {Json::array({"a", "b"}), {"a", "b"}},
      {Json::array({"a", 3}), {"a", "3"}},
      {"  ", {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tags_from_json(c.value), c.tags) << c.value.dump();
  Json item{{"local_id", "S"}, {"kind", "story"}, {"title", "t"}, {"tags", "ui"}};
  // The same single-tag rule holds when tags come in through push_plan_item_from_json.
  EXPECT_THAT(push_plan_item_from_json(item).tags, ::testing::ElementsAre("ui"));
}

}  // namespace
}  // namespace corvantis::trackers
