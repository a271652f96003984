#include "joviad/link/link.hpp"

#include <gtest/gtest.h>

namespace joviad::link {
namespace {

TEST(PlayLink, TakesOnlyTheJoviadSchemeWithHostPlayAsWritten) {
  struct Case {
    const char* link;
    bool taken;
  } cases[] = {
      {"joviad://play", true},
      {"joviad://play/", true},
      {"joviad://play/room/ABC123?seat=2&name=Ann%20B#now", true},
      {"joviad://play?code=XYZ", true},
      {"joviad://play#x", true},
      {"joviad://play:7912/x", true},       // a port is not part of the host
      {"joviad://ann@play/x", true},        // nor is user information
      {"joviad://other/play", false},
      {"joviad://playground", false},
      {"joviad://pla", false},
      {"joviad://PLAY", false},             // compared exactly, no case folding
      {"joviad://pl%61y", false},           // nor percent-decoding
      {"JOVIAD://play", false},
      {"joviadx://play", false},
      {"https://play", false},
      {"joviad:play", false},               // no host at all
      {"joviad:///play", false},            // an empty host
      {"joviad://", false},
      {"joviad://[::1]/play", false},
      {"joviad://play@other", false},
      {"//play", false},                    // no scheme
      {"play", false},
      {"", false},
      {"1joviad://play", false},            // a scheme starts with a letter
      {"joviad://play/a b", false},         // characters no link holds
      {"joviad://play/\n", false},
      {"joviad://play/\xC3\xA9", false},
      {"joviad://play/<x>", false},
      {"joviad://[::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_play_link(c.link), c.taken) << c.link;
}

TEST(PlayLink, ReadsSchemeAndHostOfAnyLink) {
  auto parts = parse_link("web+x.y-z://u:p@Host.example:80/p");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "web+x.y-z");
  EXPECT_EQ(parts->host, "Host.example");
  auto ipv6 = parse_link("joviad://[::1]:80");
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->host, "[::1]");
  auto hostless = parse_link("mailto:ann@play");
  ASSERT_TRUE(hostless);
  EXPECT_EQ(hostless->host, std::nullopt);
}

TEST(MainExecutable, IsMacOSJoviadTwoFoldersAboveTheBundle) {
  struct Case {
    const char* bundle;
    const char* executable;
  } cases[] = {
      {"/Applications/Joviad.app/Contents/Helpers/Link.app", "/Applications/Joviad.app/Contents/MacOS/Joviad"},
      {"/Applications/Joviad.app/Contents/Helpers/Link.app/", "/Applications/Joviad.app/Contents/MacOS/Joviad"},
      {"/opt/joviad/build/bin", "/opt/joviad/MacOS/Joviad"},
      {"/bin", "/MacOS/Joviad"},
  };
  for (const auto& c : cases) EXPECT_EQ(main_executable(c.bundle).string(), c.executable) << c.bundle;
}

TEST(StartArguments, AreOpenUrlAndTheWholeLink) {
  EXPECT_EQ(start_arguments("joviad://play/a b?c=d#e"),
            (std::vector<std::string>{"--open-url", "joviad://play/a b?c=d#e"}));
  EXPECT_TRUE(register_only({"-psn_0_1", "--register"}));
  EXPECT_FALSE(register_only({"--register=1", "--registers", "register"}));
  EXPECT_FALSE(register_only({}));
}

}  // namespace
}  // namespace joviad::link
