#include <gtest/gtest.h>

#include "joviad/local_web/server/callers.hpp"

namespace joviad::local_web {
namespace {

// Only names of this server are answered: a page of another site whose name
// was made to resolve to the TV sends its own name.
TEST(HostIsOurs, IpLiteralsLocalhostOwnNamesAndTheBaseUrl) {
  const std::vector<std::string> own{"Living-Room"};
  const std::string base = "http://tv.home.arpa:7913";
  const std::pair<std::string_view, bool> cases[] = {
      {"10.79.13.1:7913", true},
      {"192.168.1.20", true},
      {"[::1]:7913", true},
      {"[fe80::1]", true},
      {"localhost:7913", true},
      {"LOCALHOST", true},
      {"living-room:7913", true},
      {"living-room.local:7913", true},
      {"Living-Room.local.", true},
      {"tv.home.arpa:7913", true},
      {"evil.example:7913", false},
      {"evil.example", false},
      {"living-room.evil.example", false},
      {"localhost.evil.example", false},
      {"10.79.13.1.evil.example", false},
      {"10.79.13.1:x", false},
      {"::1", false},  // an IPv6 literal needs its brackets
      {"[::1", false},
      {"", false},
      {":7913", false},
  };
  for (const auto& [host, ours] : cases) EXPECT_EQ(host_is_ours(host, own, base), ours) << host;
  // A machine whose own name already ends in .local.
  EXPECT_TRUE(host_is_ours("box:7913", {"box.local"}, base));
}

}  // namespace
}  // namespace joviad::local_web
