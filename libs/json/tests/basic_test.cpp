/*
 * Parses one small document and writes it back, expecting the same text without the outer spaces.
 */
#include <gtest/gtest.h>

#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace {

TEST(Basic, ParsesAndWrites) {
  auto v = json::parse(R"( {"a":[1,-2,3.5,"x",null,true]} )");
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(json::to_compact(*v), R"({"a":[1,-2,3.5,"x",null,true]})");
}

}  // namespace
