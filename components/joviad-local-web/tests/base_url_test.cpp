// The start of the links handed out for phones.
#include <gtest/gtest.h>

#include "joviad/local_web/server/base_url.hpp"

namespace joviad::local_web {
namespace {

TEST(WebBaseUrl, FromTheLanAddress) {
  EXPECT_EQ(web_base_url(std::nullopt), "http://127.0.0.1:7913");
  EXPECT_EQ(web_base_url(net::Ipv4Address{{192, 168, 1, 20}}), "http://192.168.1.20:7913");
  EXPECT_TRUE(web_base_url().starts_with("http://"));
  EXPECT_TRUE(web_base_url().ends_with(":7913"));
}

}  // namespace
}  // namespace joviad::local_web
