// The LAN address behind its seam, and the real probe.
#include "net/lan.hpp"

#include <gtest/gtest.h>

namespace net {
namespace {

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
  };
  const Ipv4Address home{{192, 168, 1, 20}};
  const Row rows[] = {
      {"no route", std::nullopt, std::nullopt},
      {"loopback only", Ipv4Address{{127, 0, 0, 1}}, std::nullopt},
      {"other loopback", Ipv4Address{{127, 9, 8, 7}}, std::nullopt},
      {"unspecified", Ipv4Address{}, std::nullopt},
      {"home network", home, home},
  };
  for (const Row& r : rows) {
    FakeProbe probe(r.probe_answer);
    EXPECT_EQ(lan_ip(probe), r.lan) << r.machine;
    EXPECT_EQ(probe.asked_, (Ipv4Address{{203, 0, 113, 1}})) << r.machine;
  }
  EXPECT_EQ(home.to_string(), "192.168.1.20");
}

TEST(LanIp, RealProbeGivesNoLoopback) {
  // Whatever this machine's network, the real probe answers without error
  // and never offers a loopback or unspecified address.
  const auto lan = lan_ip();
  if (lan) {
    EXPECT_NE(lan->octets[0], 127);
    EXPECT_NE(*lan, Ipv4Address{});
  }
}

}  // namespace
}  // namespace net
