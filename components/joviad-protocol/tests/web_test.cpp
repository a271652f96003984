// Per-game profile keys.
#include <gtest/gtest.h>

#include <set>

#include "joviad/protocol/profiles/profile_key.hpp"

namespace joviad::protocol {
namespace {

// Pins the key's form, 32 lowercase hex digits, and that equal inputs repeat it.
TEST(ProfileKey, ShapeAndSeparation) {
  const std::string key = profile_key("game", "profile");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key, profile_key("game", "profile"));
  // "ab"+"c" and "a"+"bc" concatenate alike, so a key made from the bare joined text would collide
  // here.
  const std::set<std::string> keys{key, profile_key("game2", "profile"), profile_key("game", "profile2"),
                                   profile_key("profile", "game"), profile_key("ab", "c"),
                                   profile_key("a", "bc"), profile_key("Game", "profile")};
  // The set drops duplicates: any collision leaves fewer than seven.
  EXPECT_EQ(keys.size(), 7u);
}

}  // namespace
}  // namespace joviad::protocol
