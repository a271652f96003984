/*
 * Table tests for two functions: url_origin, which reduces a URL to scheme, host and any
 * non-default port, and upgrade_origin_allowed, which judges a request's origin against a list of
 * allowed ones.
 */
#include "net/origin.hpp"

#include <gtest/gtest.h>

namespace net {
namespace {

// Scheme and host come back in lower case without path, query or default port; 8443 on https is
// not the default, so it stays.
TEST(Origin, UrlOrigins) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  } cases[] = {
      {"http://192.168.1.20:7913", "http://192.168.1.20:7913"},
      {"HTTP://Example.COM:80/overlay?x=1", "http://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"https://example.com:8443", "https://example.com:8443"},
      {"ws://[::1]:7912/", "ws://[::1]:7912"},
      {"file:///tmp/overlay.html", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

// The loopback rows pass on any port without being listed. Other origins must match an entry in
// scheme, host and port: 7914 fails where 7913 is listed, while https with :443 equals the entry
// without a port.
TEST(Origin, WhichPagesMayUpgrade) {
  const std::vector<std::string> allowed = {"http://192.168.1.20:7913", "https://overlay.example"};
  struct Case {
    std::optional<std::string_view> origin;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},  // games and tools send none
      {"http://localhost", true},
      {"http://LOCALHOST:3000", true},
      {"https://127.0.0.1:7913", true},
      {"http://127.4.5.6", true},
      {"http://[::1]:8080", true},
      {"http://192.168.1.20:7913", true},
      {"https://overlay.example", true},
      {"https://overlay.example:443", true},
      {"http://192.168.1.20:7914", false},
      {"http://overlay.example", false},  // another scheme is another origin
      {"https://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://128.0.0.1", false},
      {"null", false},  // sandboxed frames and local files
      {"", false},
      {"chrome-extension://abcdef", false},
  };
  for (const auto& c : cases) {
    // An absent origin prints as "(none)", which tells it from the empty one, which is refused.
    EXPECT_EQ(upgrade_origin_allowed(c.origin, allowed), c.allowed) << c.origin.value_or("(none)");
  }
}

}  // namespace
}  // namespace net
