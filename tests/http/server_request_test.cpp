// Request parsing helpers: percent-decoding and query parameters.
#include <gtest/gtest.h>

#include "corvantis/http/request.h"

namespace corvantis::http {
namespace {

// One percent_decode input, where decoded is nullopt when decoding must fail.
struct DecodeCase {
  std::string text;
  bool plus_is_space;
  std::optional<std::string> decoded;
};

TEST(PercentDecodeTest, Cases) {
  // + becomes a space only with plus_is_space, and hex digits match in either case. %00 yields one
  // NUL byte. A lone %, a single hex digit, non-hex digits and a cut-off escape at the end all
  // fail.
  const DecodeCase cases[] = {
      {"plain", false, "plain"},
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2f%2F", false, "//"},
      {"%E2%9C%93", false, "\xE2\x9C\x93"},
      {"%00", false, std::string(1, '\0')},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"ok%2", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text, c.plus_is_space), c.decoded) << c.text;
}

TEST(PercentEncodeTest, EncodesAllButUnreservedAndRoundTrips) {
  EXPECT_EQ(percent_encode("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(percent_encode("a b/c?d&e=\"f\""), "a%20b%2Fc%3Fd%26e%3D%22f%22");
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  // Every byte value from 0 to 255 must survive encoding and decoding unchanged.
  EXPECT_EQ(percent_decode(percent_encode(every_byte), false), every_byte);
}

TEST(QueryParamsTest, KeepsOrderRepeatsAndEmptyValues) {
  // Seven &-separated pieces yield six entries, so the empty piece between && is dropped. A
  // repeated name keeps both values in order.
  QueryParams query("a=1&b=x+y&a=2&&flag&c=%zz&d=");
  EXPECT_EQ(query.get("a"), "1");
  EXPECT_EQ(query.all("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(query.get("b"), "x y");
  EXPECT_EQ(query.get("flag"), "");
  EXPECT_EQ(query.get("c"), "%zz");  // a malformed escape is kept as sent
  EXPECT_TRUE(query.has("d"));
  EXPECT_FALSE(query.has("missing"));
  EXPECT_EQ(query.entries().size(), 6u);
}

TEST(RequestTest, ParamThrowsForUnknownNames) {
  Request request;
  request.path_params["slug"] = "demo";
  EXPECT_EQ(request.param("slug"), "demo");
  // An absent name throws std::out_of_range instead of yielding an empty string.
  EXPECT_THROW(request.param("other"), std::out_of_range);
}

}  // namespace
}  // namespace corvantis::http
