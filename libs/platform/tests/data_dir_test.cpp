#include "platform/data_dir.hpp"

#include <map>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(UserDataDir, ResolvesInOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> expected;  // none: an error
  };
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l"},
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
      {{{"HOME", "/home/ann"}}, "/home/ann/.local/share"},
      {{{"LOCALAPPDATA", ""}, {"HOME", "/h"}}, ""},  // set counts, even when empty
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, ""},
      {{{"HOME", ""}}, ".local/share"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto dir = user_data_dir(lookup);
    if (c.expected) {
      ASSERT_TRUE(dir.has_value()) << *c.expected;
      EXPECT_EQ(dir->string(), *c.expected);
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().kind, ErrorKind::not_found);
    }
  }
}

}  // namespace
}  // namespace platform
