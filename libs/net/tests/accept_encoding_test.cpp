/*
 * Runs a table of Accept-Encoding values, from a missing header to wildcards and malformed
 * qualities, through accepts_encoding for gzip.
 */
#include "net/accept_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

TEST(AcceptEncoding, ReadsTheListWithItsQualities) {
  struct Case {
    std::optional<std::string_view> header;
    bool gzip;
  };
  // An entry naming gzip outweighs the wildcard, so "gzip;q=0, *" is refused. A quality above 1 or
  // one that is no number also counts as a refusal.
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br, zstd", true},
      {"deflate, GZIP", true},
      {" br ,gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=1.5", false},
      {"gzip;q=abc", false},
      {"identity", false},
      {"gzipped", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"br, *;q=0.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::accepts_encoding(c.header, "gzip"), c.gzip) << (c.header ? *c.header : "(no header)");
  }
}

}  // namespace
