// Per-game profile keys, the LAN address behind its seam, the base URL.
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

// The probe answers as a given machine would.
class FakeProbe final : public LocalAddressProbe {
 public:
  explicit FakeProbe(std::optional<Ipv4Address> answer) : answer_(answer) {}
  std::optional<Ipv4Address> local_address_toward(Ipv4Address destination) const override {
    asked_ = destination;
    return answer_;
  }
  mutable std::optional<Ipv4Address> asked_;

 private:
  std::optional<Ipv4Address> answer_;
};

TEST(LanIp, ThroughTheSeam) {
  struct Row {
    const char* machine;
    std::optional<Ipv4Address> probe_answer;
    std::optional<Ipv4Address> lan;
    const char* base_url;
  };
  const Ipv4Address home{{192, 168, 1, 20}};
  const Row rows[] = {
      {"no route", std::nullopt, std::nullopt, "http://127.0.0.1:7913"},
      {"loopback only", Ipv4Address{{127, 0, 0, 1}}, std::nullopt, "http://127.0.0.1:7913"},
      {"other loopback", Ipv4Address{{127, 9, 8, 7}}, std::nullopt, "http://127.0.0.1:7913"},
      {"unspecified", Ipv4Address{}, std::nullopt, "http://127.0.0.1:7913"},
      {"home network", home, home, "http://192.168.1.20:7913"},
  };
  for (const Row& r : rows) {
    FakeProbe probe(r.probe_answer);
    EXPECT_EQ(lan_ip(probe), r.lan) << r.machine;
    EXPECT_EQ(probe.asked_, (Ipv4Address{{203, 0, 113, 1}})) << r.machine;
    EXPECT_EQ(web_base_url(lan_ip(probe)), r.base_url) << r.machine;
  }
}

TEST(LanIp, RealProbeGivesNoLoopback) {
  // Whatever this machine's network, the real probe answers without error
  // and never offers a loopback or unspecified address.
  const auto lan = lan_ip();
  if (lan) {
    EXPECT_NE(lan->octets[0], 127);
    EXPECT_NE(*lan, Ipv4Address{});
  }
  EXPECT_TRUE(web_base_url().starts_with("http://"));
  EXPECT_TRUE(web_base_url().ends_with(":7913"));
}

}  // namespace
}  // namespace joviad::protocol
