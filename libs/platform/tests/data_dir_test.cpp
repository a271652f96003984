/*
 * Checks how the per-user data folder is chosen from environment variables, and that the process's
 * own environment is read completely. The first test hands user_data_dir a lookup over a fixed
 * map, so each case supplies its own variables; the second sets real ones and removes them
 * afterwards.
 */
#include "platform/data_dir.hpp"

#include <cstdlib>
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
  // Only a folder taken from HOME gets /.local/share appended: /home/ann gives
  // /home/ann/.local/share, while /l and /x come back unchanged.
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l"},
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
      {{{"HOME", "/home/ann"}}, "/home/ann/.local/share"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}}, "/x"},  // empty counts as unset
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty variable is passed on as an empty string, not as nullopt, so skipping it is left to
    // user_data_dir.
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

// Values keep every "=" after the first and may be empty.
TEST(ProcessEnvironment, HoldsEveryVariableWithItsWholeValue) {
  ::setenv("PLATFORM_TEST_PAIR", "a=b=c", 1);
  ::setenv("PLATFORM_TEST_EMPTY", "", 1);
  auto env = process_environment();
  EXPECT_EQ(env.at("PLATFORM_TEST_PAIR"), "a=b=c");
  EXPECT_EQ(env.at("PLATFORM_TEST_EMPTY"), "");
  EXPECT_EQ(env.count("PLATFORM_TEST_UNSET"), 0u);
  ::unsetenv("PLATFORM_TEST_PAIR");
  ::unsetenv("PLATFORM_TEST_EMPTY");
}

}  // namespace
}  // namespace platform
