#include "joviad/link/link.hpp"

#include <gtest/gtest.h>

namespace joviad::link {
namespace {

TEST(PlayLink, TakesOnlyJoviadLinksWithHostPlay) {
  struct Case {
    const char* text;
    std::optional<std::string> link;  // what is passed on; none: refused
  } cases[] = {
      {"joviad://play", "joviad://play"},
      {"joviad://play/", "joviad://play/"},
      {"joviad://play/room/ABC123?seat=2&name=Ann%20B#now", "joviad://play/room/ABC123?seat=2&name=Ann%20B#now"},
      {"joviad://play?code=XYZ", "joviad://play?code=XYZ"},
      {"joviad://play:7912/x", "joviad://play:7912/x"},  // a port is not part of the host
      {"joviad://ann@play/x", "joviad://ann@play/x"},    // nor is user information
      {"JOVIAD://play/x", "joviad://play/x"},            // schemes are read in lower case
      {"joviad://play/a b", "joviad://play/a%20b"},      // written as a URL is
      {" joviad://play/x\n", "joviad://play/x"},
      {"joviad://other/play", std::nullopt},
      {"joviad://playground", std::nullopt},
      {"joviad://PLAY", std::nullopt},                   // a host of this scheme is taken as written
      {"joviad://pl%61y", std::nullopt},
      {"joviad://play@other", std::nullopt},
      {"joviad://[::1]/play", std::nullopt},
      {"joviadx://play", std::nullopt},
      {"https://play", std::nullopt},
      {"joviad:play", std::nullopt},                     // no host at all
      {"joviad:///play", std::nullopt},                  // an empty host
      {"joviad://", std::nullopt},
      {"joviad://pl ay", std::nullopt},
      {"//play", std::nullopt},                          // no scheme
      {"play", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(play_link(c.text), c.link) << c.text;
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
  EXPECT_EQ(start_arguments("joviad://play/a%20b?c=d#e"),
            (std::vector<std::string>{"--open-url", "joviad://play/a%20b?c=d#e"}));
  EXPECT_TRUE(register_only({"-psn_0_1", "--register"}));
  EXPECT_FALSE(register_only({"--register=1", "--registers", "register"}));
  EXPECT_FALSE(register_only({}));
}

}  // namespace
}  // namespace joviad::link
