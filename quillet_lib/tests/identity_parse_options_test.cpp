/*
 * Checks the values a default ParseOpts starts with, that changing a copy leaves its source alone,
 * and how a parent subject and a local id are joined into an id.
 */
#include <gtest/gtest.h>

#include "quillet/identity/parse_options.hpp"

namespace quillet {
namespace {

TEST(IdentityParseOptions, Defaults) {
  const ParseOpts opts;
  EXPECT_FALSE(opts.parent);
  EXPECT_FALSE(opts.signer);
  EXPECT_EQ(opts.for_agent, ForAgent::sudo());
  EXPECT_TRUE(opts.local_id_subjects.empty());
  EXPECT_TRUE(opts.overwrite_outside);
  EXPECT_FALSE(opts.skip_invalid_values);
  EXPECT_EQ(opts.save_mode, SaveMode::WriteDirect);
  // Pins the numeric value, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(SaveMode::FillMissing), 2);
}

TEST(IdentityParseOptions, CopyIsDeep) {
  ParseOpts opts;
  opts.signer = Agent::generate();
  opts.local_id_subjects["a"] = "https://h.example/a";
  ParseOpts copy = opts;
  copy.local_id_subjects["b"] = "https://h.example/b";
  ASSERT_TRUE(copy.signer);
  EXPECT_EQ(copy.signer->private_key, opts.signer->private_key);
  // The copy now holds two entries; a map shared between the two objects would show 2 here as
  // well.
  EXPECT_EQ(opts.local_id_subjects.size(), 1u);
}

TEST(IdentityParseOptions, IdsFromLocalIds) {
  using parse::generate_id_from_local_id;
  // Parents with a path get a slash and the local id appended. Parents under `quillet:` or
  // `did:qd:` yield nullopt, so callers must handle a missing id.
  EXPECT_EQ(generate_id_from_local_id(Subject::from_raw("https://h.example/drive"), "x"), "https://h.example/drive/x");
  EXPECT_EQ(generate_id_from_local_id(Subject::from_raw("/drive"), "x"), Subject::from_raw("/drive").to_string() + "/x");
  EXPECT_EQ(generate_id_from_local_id(Subject::from_raw("quillet:abc"), "x"), std::nullopt);
  EXPECT_EQ(generate_id_from_local_id(Subject::from_raw("did:qd:abc"), "x"), std::nullopt);
}

}  // namespace
}  // namespace quillet
