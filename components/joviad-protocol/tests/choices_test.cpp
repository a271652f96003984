// Pins the decisions of choices.hpp: a change here breaks stored data or
// peers, so these tests must only ever change together with a migration.
#include <gtest/gtest.h>

#include "joviad/protocol/choices.hpp"
#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/web.hpp"

namespace joviad::protocol {
namespace {

TEST(Choices, ProfileKeyTagNeverChanges) {
  EXPECT_EQ(choices::kProfileKeyDomainTag, "joviad per-game key v1.0");
  // Golden keys computed outside this code from the tag above.
  EXPECT_EQ(profile_key("my-game", "local:abc"), "84f61b0a306c574782b3c18ecf482dd7");
  EXPECT_EQ(profile_key("", ""), "39ea1a8a623b45e08d79f4420a8e0474");
}

TEST(Choices, UuidErrorPositionsCountFromOne) {
  EXPECT_EQ(choices::kUuidErrorIndexBase, 1u);
  const auto bad = PlayerId::parse("g7e55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid character: found `g` at 1");
}

TEST(Choices, RandomFailureStopsTheProcess) {
  EXPECT_EQ(choices::kOnRandomFailure, choices::RandomFailure::Abort);
}

}  // namespace
}  // namespace joviad::protocol
