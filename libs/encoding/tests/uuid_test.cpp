/*
 * Exercises parsing, printing, random generation and ordering of Uuid values. Accepted spellings
 * are parsed and printed back in one canonical text, and rejected ones are matched against the
 * exact wording of the error. Generated ids are checked through their text, by parsing it again
 * and by comparing its sort order with that of the ids.
 */
#include "encoding/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace encoding {
namespace {

constexpr std::string_view kText = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsTheFourFormsInEitherCaseAndWritesLowerHyphenated) {
  for (std::string_view text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                                "{67e55044-10b1-426f-9247-BB680E5FE0C8}",
                                "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                                "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error().message;
    EXPECT_EQ(id->to_string(), kText);
    EXPECT_EQ(id->to_simple_string(), "67e5504410b1426f9247bb680e5fe0c8");
    EXPECT_EQ(id->bytes()[0], 0x67);
  }
  auto nil = Uuid::parse("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil.has_value());
  EXPECT_TRUE(nil->is_nil());
}

// Positions and group numbers in the reasons count from 1, across the whole
// text including any prefix or brace.
TEST(Uuid, ParseFailureReasons) {
  // The positions below are written out counting from 1, so another base stops the build here
  // instead of failing the cases one by one.
  static_assert(kUuidPositionBase == 1);
  struct Case {
    std::string_view text, reason;
  };
  // A prefix counts towards a position: "urn:uuid:" is 9 characters long, so a bad 36th character
  // of the hyphenated part is reported at 45. The `é` takes two bytes but is reported whole, as
  // one character.
  for (const Case& c : {
           Case{"", "invalid length: found 0"},
           Case{"67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
           Case{"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: found 33"},
           Case{"g7e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `g` at 1"},
           Case{"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
           Case{"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cZ", "invalid character: found `Z` at 45"},
           Case{"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `{` at 1"},
           Case{"67e55044-10b1-426f-9247-bb680e5fe0c8}", "invalid character: found `}` at 37"},
           Case{"67e55044-10b1-426f-9247-bb680e5fé0c8", "invalid character: found `é` at 33"},
           Case{"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 5: expected 12, found 11"},
           Case{"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 8, found 7"},
           Case{"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
           Case{"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
           Case{"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
       }) {
    auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().message, c.reason) << c.text;
  }
}

TEST(Uuid, NewV4HasVersionAndVariantAndDiffers) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid id = Uuid::new_v4();
    const std::string text = id.to_string();
    // In the hyphenated text index 14 (8 + 1 + 4 + 1) is the version digit and index 19 the
    // variant digit, whose top two bits are 10, hence 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_EQ(Uuid::parse(text), id);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Uuid, ByteOrderIsTextOrder) {
  std::set<Uuid> ids;
  std::set<std::string> texts;
  for (int i = 0; i < 50; ++i) {
    const Uuid id = Uuid::new_v4();
    ids.insert(id);
    texts.insert(id.to_string());
  }
  // Both sets iterate in ascending order, so the lists match only if comparing ids agrees with
  // comparing their text.
  std::vector<std::string> from_ids;
  for (const Uuid& id : ids) from_ids.push_back(id.to_string());
  EXPECT_EQ(from_ids, std::vector<std::string>(texts.begin(), texts.end()));
}

}  // namespace
}  // namespace encoding
