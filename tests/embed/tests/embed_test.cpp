/*
 * Compares what embed_sample returns for each name with the file at that relative path under
 * EMBED_DATA_DIR, including one in a subfolder and an empty one.
 */
#include <gtest/gtest.h>

#include "embed_sample.hpp"
#include "test_support/temp_dir.hpp"

namespace {

TEST(EmbedFiles, HoldTheFilesBytesUnderTheirNames) {
  const std::filesystem::path data = EMBED_DATA_DIR;
  ASSERT_EQ(embed_sample::files().size(), 3u);
  for (const char* name : {"hello.txt", "sub/bytes.bin", "empty.txt"}) {
    auto bytes = embed_sample::find(name);
    // An empty file must still be found, with zero bytes.
    ASSERT_TRUE(bytes) << name;
    EXPECT_EQ(*bytes, test_support::read_all(data / name)) << name;
  }
  EXPECT_EQ(embed_sample::find("sub/bytes.bin")->size(), 4u);  // a zero byte inside is kept
  EXPECT_EQ(embed_sample::files()[0].name, "hello.txt");
  EXPECT_FALSE(embed_sample::find("missing.txt"));
}

}  // namespace
