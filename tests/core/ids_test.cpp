/*
 * Checks the random identifiers: uuid4's text shape and uniqueness over 500 draws, uuid4_hex
 * without dashes, lowercase hex encoding, and random_bytes length.
 */
#include "corvantis/core/ids.h"

#include <gtest/gtest.h>

#include <set>

#include "corvantis/core/regex.h"

namespace corvantis::core {
namespace {

TEST(IdsTest, Uuid4HasVersionAndVariant) {
  // The fixed 4 opens the third group and [89ab] opens the fourth.
  const Regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string id = uuid4();
    EXPECT_TRUE(shape.full_match(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_TRUE(Regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}").full_match(uuid4_hex()));
}

TEST(IdsTest, HexAndRandomBytes) {
  EXPECT_EQ(to_hex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(1000).size(), 1000u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

}  // namespace
}  // namespace corvantis::core
