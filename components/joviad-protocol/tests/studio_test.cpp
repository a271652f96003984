// Studio project ids and PNG artwork data URIs.
#include <gtest/gtest.h>

#include "joviad/protocol/studio/studio.hpp"

namespace joviad::protocol {
namespace {

// Checks ids that tie a project to its owner through a hash, and PNG artwork carried as base64
// data URIs. An id is built from a name and the owner's hash, and ownership is tested by hashing
// the owner again and comparing the end of the id. The artwork tests build small PNG headers,
// encode them and decode the result back, then try damaged URIs and the size limit.
TEST(Project, GameIdAndOwnership) {
  // The hash runs 97, then 97 * 31 + 98 = 3105, then 3105 * 31 + 99 = 96354. An empty owner leaves
  // it at 0.
  EXPECT_EQ(project::game_id("abc", "my-game"), "project-my-game-96354");
  EXPECT_EQ(project::game_id("", "my-game"), "project-my-game-0");
  // h = h*31 + byte wraps modulo 2^32: ten digits at most, never a failure.
  const GameId long_owner = project::game_id(std::string(1000, '\xff'), "x");
  EXPECT_LE(long_owner.size(), std::string("project-x-").size() + 10);
  EXPECT_TRUE(project::owned_by(long_owner, std::string(1000, '\xff')));

  struct Row {
    const char* id;
    const char* owner;
    bool owned;
  };
  // The name is free, so any non-empty one goes with the right hash. The hash must follow a hyphen
  // directly: "196354" ends in the right digits but is still refused.
  const Row rows[] = {
      {"project-my-game-96354", "abc", true},
      {"project-my-game-96354", "abd", false},
      {"project-x-96354", "abc", true},
      {"Project-my-game-96354", "abc", false},
      {"project--96354", "abc", false},  // empty name
      {"project-ab96354", "abc", false},
      {"project--1-96354", "abc", true},  // the name is -1
      {"project-x-0", "", true},
      {"project-", "", false},
      {"proj", "abc", false},
      {"project-x-196354", "abc", false},
  };
  for (const Row& r : rows) EXPECT_EQ(project::owned_by(r.id, r.owner), r.owned) << r.id;
}

// A PNG header: signature, chunk length, "IHDR", width, height; padded with
// zeros to `size` bytes.
std::vector<std::uint8_t> png(std::size_t size, std::uint32_t width = 1, std::uint32_t height = 1) {
  std::vector<std::uint8_t> bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t side : {width, height}) {
    // PNG stores sides with the high byte first, so 1025 becomes 00 00 04 01.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(side >> shift));
  }
  // Signature, length, type and sides take 24 bytes, so a smaller size would cut into the header
  // instead of padding it.
  bytes.resize(size, 0);
  return bytes;
}

TEST(Artwork, PngChecks) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool accepted;
  };
  std::vector<std::uint8_t> bad_signature = png(33);
  bad_signature[1] = 'p';
  std::vector<std::uint8_t> other_chunk = png(33);
  other_chunk[12] = 'i';
  // 33 bytes are the signature (8) plus a whole IHDR chunk: length 4, type 4, data 13 and checksum
  // 4. The width 0x10001 has 1 in its low 16 bits, so it would pass if the side were cut to 16
  // bits before the check.
  const Row rows[] = {
      {"33 bytes 1x1", png(33), true},
      {"32 bytes", png(32), false},
      {"largest", png(262'144), true},
      {"too large", png(262'145), false},
      {"width 0", png(33, 0, 1), false},
      {"height 0", png(33, 1, 0), false},
      {"width 1025", png(33, 1025, 1), false},
      {"height 1025", png(33, 1, 1025), false},
      {"1024 x 1024", png(33, 1024, 1024), true},
      {"huge width beyond 16 bits", png(33, 0x10001, 1), false},
      {"signature", bad_signature, false},
      {"first chunk not IHDR", other_chunk, false},
      {"empty", {}, false},
  };
  for (const Row& r : rows) {
    const auto uri = artwork::png_data_uri(r.bytes);
    EXPECT_EQ(uri.has_value(), r.accepted) << r.name;
    if (!uri) continue;
    // The eight signature bytes and the zero that starts the chunk length fix these first eleven
    // base64 characters for every accepted row.
    EXPECT_TRUE(uri->starts_with("data:image/png;base64,iVBORw0KGgo")) << r.name;
    EXPECT_EQ(artwork::decode_png_data_uri(*uri), r.bytes) << r.name;
  }
}

TEST(Artwork, DataUriChecks) {
  // 34 bytes need padding in base64.
  const std::string good = *artwork::png_data_uri(png(34));
  // 22 is the length of the prefix up to and including the comma.
  const std::string body = good.substr(22);
  const std::string unpadded = body.substr(0, body.find('='));
  // Without padding to remove, the unpadded row below would equal the good URI and its refusal
  // would mean nothing.
  ASSERT_NE(unpadded, body);
  const std::string rows[] = {
      "data:image/PNG;base64," + body,
      "data:image/png;base64,",
      "data:image/png;base64," + unpadded,
      "data:image/png;base64," + body.substr(0, 8) + "\n" + body.substr(8),
      "data:image/png;base64",
      "",
  };
  for (const std::string& uri : rows) EXPECT_FALSE(artwork::decode_png_data_uri(uri).has_value()) << uri;
  EXPECT_TRUE(artwork::decode_png_data_uri(good).has_value());
}

TEST(Artwork, DataUriLengthLimitIsTheLargestPng) {
  const auto largest = artwork::png_data_uri(png(262'144));
  ASSERT_TRUE(largest.has_value());
  // 262,144 bytes are 87,381 groups of three and one byte over, so 87,382 groups of four
  // characters follow the 22 of the prefix.
  EXPECT_EQ(largest->size(), 22u + 349'528u);
  EXPECT_TRUE(artwork::decode_png_data_uri(*largest).has_value());
  EXPECT_FALSE(artwork::decode_png_data_uri(*largest + "AAAA").has_value());
}

}  // namespace
}  // namespace joviad::protocol
