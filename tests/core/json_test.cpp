/*
 * Checks dump_json and parse_json_or_discarded. It covers the three output styles, keeping or
 * escaping non-ASCII text, and replacing invalid UTF-8. It also checks that key order is kept, and
 * that malformed or too deeply nested input comes back discarded rather than thrown.
 */
#include "corvantis/core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace corvantis::core {
namespace {

// Builds an object with unsorted keys and empty containers, so every style shows both key order
// and how {} and [] print.
Json sample() {
  Json value = Json::object();
  value["zeta"] = 1;  // insertion order, not alphabetical
  value["alpha"] = Json::array({true, nullptr, 2.5, "x"});
  value["nested"] = {{"empty_object", Json::object()}, {"empty_array", Json::array()}};
  return value;
}

TEST(DumpJsonTest, Styles) {
  EXPECT_EQ(dump_json(sample()),
            R"({"zeta":1,"alpha":[true,null,2.5,"x"],"nested":{"empty_object":{},"empty_array":[]}})");
  EXPECT_EQ(dump_json(sample(), JsonStyle::Spaced),
            R"({"zeta": 1, "alpha": [true, null, 2.5, "x"], "nested": {"empty_object": {}, "empty_array": []}})");
  // Indented uses two spaces per level, while empty containers stay on one line.
  EXPECT_EQ(dump_json(sample(), JsonStyle::Indented),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    null,\n    2.5,\n    \"x\"\n  ],\n"
            "  \"nested\": {\n    \"empty_object\": {},\n    \"empty_array\": []\n  }\n}");
}

TEST(DumpJsonTest, NonAsciiIsKeptOrEscaped) {
  Json value = {{"clé", "été \xF0\x9F\x98\x80"}};  // U+1F600 needs a surrogate pair
  EXPECT_EQ(dump_json(value), "{\"clé\":\"été \xF0\x9F\x98\x80\"}");
  EXPECT_EQ(dump_json(value, JsonStyle::Compact, true), R"({"cl\u00e9":"\u00e9t\u00e9 \ud83d\ude00"})");
  EXPECT_EQ(dump_json(value, JsonStyle::Spaced, true), R"({"cl\u00e9": "\u00e9t\u00e9 \ud83d\ude00"})");
}

TEST(DumpJsonTest, InvalidUtf8IsReplacedNotThrown) {
  Json value = {{"k\xFF", "a\xC3"}};
  EXPECT_EQ(dump_json(value), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(dump_json(value, JsonStyle::Spaced, true), R"({"k\ufffd": "a\ufffd"})");
}

TEST(ParseJsonTest, KeepsKeyOrderAndRefusesMalformedText) {
  Json value = parse_json_or_discarded(R"({"b": 1, "a": [1, 2]})");
  ASSERT_FALSE(value.is_discarded());
  EXPECT_EQ(value.begin().key(), "b");
  EXPECT_EQ(dump_json(value), R"({"b":1,"a":[1,2]})");

  // The bad inputs are empty text, an unclosed object, a missing value, a trailing comma, a
  // cut-off literal, trailing text after a document, and invalid UTF-8 inside a string.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1} trailing", "\"\xFF\""})
    EXPECT_TRUE(parse_json_or_discarded(bad).is_discarded()) << bad;
}

TEST(ParseJsonTest, RefusesDocumentsNestedTooDeep) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 512 levels of nesting parse and 513 do not; a million levels are refused as well.
  EXPECT_FALSE(parse_json_or_discarded(nested(512)).is_discarded());
  EXPECT_TRUE(parse_json_or_discarded(nested(513)).is_discarded());
  EXPECT_TRUE(parse_json_or_discarded(nested(1'000'000)).is_discarded());
  // Brackets inside strings are text, not nesting.
  std::string in_string = "[\"" + std::string(2000, '[') + "\\\"\"]";
  EXPECT_FALSE(parse_json_or_discarded(in_string).is_discarded());
}

}  // namespace
}  // namespace corvantis::core
