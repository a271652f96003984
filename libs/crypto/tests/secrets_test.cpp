/*
 * Checks secrets_equal on equal, differing, shorter, longer and empty texts.
 */
#include <gtest/gtest.h>

#include "crypto/secrets.hpp"

TEST(SecretsEqual, ComparesWholeTexts) {
  // The explicit length 3 keeps the byte after the NUL in view; a comparison stopping at NUL would
  // call that pair equal.
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"s3cret", "s3cret", true},  {"", "", true},           {"s3cret", "s3creT", false},
      {"s3cret", "s3cre", false},  {"s3cre", "s3cret", false}, {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::secrets_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}
