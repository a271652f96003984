// Per-game profile keys and the base URL.
#include <gtest/gtest.h>

#include <set>

#include "joviad/protocol/web.hpp"

namespace joviad::protocol {
namespace {

TEST(ProfileKey, ShapeAndSeparation) {
  const std::string key = profile_key("game", "profile");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key, profile_key("game", "profile"));
  const std::set<std::string> keys{key, profile_key("game2", "profile"), profile_key("game", "profile2"),
                                   profile_key("profile", "game"), profile_key("ab", "c"),
                                   profile_key("a", "bc"), profile_key("Game", "profile")};
  EXPECT_EQ(keys.size(), 7u);
}

TEST(WebBaseUrl, FromTheLanAddress) {
  EXPECT_EQ(web_base_url(std::nullopt), "http://127.0.0.1:7913");
  EXPECT_EQ(web_base_url(net::Ipv4Address{{192, 168, 1, 20}}), "http://192.168.1.20:7913");
  EXPECT_TRUE(web_base_url().starts_with("http://"));
  EXPECT_TRUE(web_base_url().ends_with(":7913"));
}

}  // namespace
}  // namespace joviad::protocol
