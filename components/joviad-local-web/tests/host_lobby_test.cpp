#include <gtest/gtest.h>

#include "joviad/local_web/host_lobby.hpp"

namespace joviad::local_web::host_lobby {
namespace {

TEST(HostOnly, LoopbackPeersAndLocalHostNames) {
  const std::pair<std::string_view, bool> peers[] = {
      {"127.0.0.1:5000", true}, {"127.8.9.1:1", true},    {"[::1]:80", true},  {"192.168.1.20:5000", false},
      {"10.127.0.1:2", false},  {"[::ffff:1]:80", false}, {"128.0.0.1:1", false},
  };
  for (const auto& [peer, loopback] : peers) EXPECT_EQ(loopback_peer(peer), loopback) << peer;

  const std::pair<std::string_view, bool> hosts[] = {
      {"127.0.0.1", true},          {"127.0.0.1:7913", true}, {"localhost:7913", true}, {"localhost", true},
      {"rebound.example:7913", false}, {"127.0.0.1.example", false}, {"localhost:", false}, {"192.168.1.20:7913", false},
  };
  for (const auto& [host, local] : hosts) {
    net::HttpRequest request;
    request.headers.emplace_back("Host", std::string(host));
    EXPECT_EQ(host_header_is_local(request), local) << host;
  }
  EXPECT_FALSE(host_header_is_local(net::HttpRequest{}));
}

}  // namespace
}  // namespace joviad::local_web::host_lobby
