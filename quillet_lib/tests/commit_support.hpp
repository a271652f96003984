#pragma once
// What the commit tests share: a fake store seeded with the base models and a
// node agent, and small builders of signed commits.

#include <gtest/gtest.h>

#include "fake_store.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/store/populate.hpp"
#include "quillet/base/urls.hpp"

namespace quillet::testing {

inline const std::string kName = std::string(urls::VOCABULARY_ORIGIN) + "/properties/name";

struct CommitFixture : ::testing::Test {
  FakeStore store;
  Agent node = Agent::generate("node");
  Agent alice = Agent::generate("alice");

  void SetUp() override {
    ASSERT_TRUE(populate::populate_base_models(store).has_value());
    // The one property of the full vocabulary that applying a commit writes.
    store.add_property(std::string(urls::VOCABULARY_ORIGIN) + "/properties/lastCommit", DataType::Kind::QuilletUrl);
    store.default_agent = node;
  }

  // The options of a commit received from outside: every check on.
  static CommitOpts strict() {
    CommitOpts opts;
    opts.validate_schema = true;
    opts.validate_constraints = true;
    opts.validate_signature = true;
    opts.validate_timestamp = true;
    opts.validate_rights = true;
    opts.causality_guard = true;
    opts.update_index = true;
    return opts;
  }

  // A signed change of `subject` setting one property, written through a
  // resource that starts from what the store holds (or from nothing).
  Commit change(std::string_view subject, const Agent& signer, std::string property, Value value) {
    Resource r = store.has_stored_resource(Subject::from_raw(subject)) ? *store.get_resource(Subject::from_raw(subject))
                                                                      : Resource(subject);
    CommitBuilder builder(r.subject());
    builder.set_value(std::move(property), std::move(value));
    auto commit = commit::sign(std::move(builder), signer, store, r);
    EXPECT_TRUE(commit.has_value()) << commit.error().message;
    return *commit;
  }
};

}  // namespace quillet::testing
