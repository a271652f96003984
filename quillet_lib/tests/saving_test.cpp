/*
 * Checks how a resource's pending changes become a signed commit on save and destroy. A store that
 * records what it is handed sits between the resource and the fake store, so the tests can look at
 * the commit and its options, or refuse it. The pending changes live in the resource's commit
 * builder: they are cleared after a successful save and must survive a refused one, so that the
 * caller can try again.
 */
#include "quillet/commits/saving.hpp"

#include <gtest/gtest.h>

#include "fake_store.hpp"
#include "quillet/store/populate.hpp"
#include "quillet/base/utils.hpp"

namespace quillet {
namespace {

// Records the commits and options it is handed, then applies them for real.
class SavingStore : public testing::FakeStore {
 public:
  Agent agent = Agent::generate("tester");
  std::vector<Commit> applied;
  std::vector<CommitOpts> options;
  bool refuse = false;

  // The agent member is already built when the body runs, so signing uses a key that the tests can
  // compare with.
  SavingStore() { default_agent = agent; }
  Result<CommitResponse> apply_commit(Commit commit, const CommitOpts& opts) override {
    // Returns before recording, so a refused commit appears in neither list.
    if (refuse) return fail("refused");
    // Copied here because the commit is moved into the base class below.
    applied.push_back(commit);
    options.push_back(opts);
    return FakeStore::apply_commit(std::move(commit), opts);
  }
};

struct SignerFixture : ::testing::Test {
  SavingStore store;
  // A fatal failure here makes gtest skip the test body, so the tests can rely on the models being
  // present.
  void SetUp() override {
    ASSERT_TRUE(populate::populate_base_models(store).has_value());
    store.add_property("https://quillet.dev/properties/lastCommit", DataType::Kind::QuilletUrl);
  }
};

// A resource built from stored values has no pending change. Saving it succeeds without reaching
// apply_commit, and the response still names the store's agent as signer.
TEST_F(SignerFixture, NothingPendingSignsNothing) {
  Resource r = Resource::from_propvals({}, Subject::from_raw("/a"));
  auto response = r.save(store);
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(store.applied.empty());
  EXPECT_EQ(response->commit.signer, store.agent.subject);
}

TEST_F(SignerFixture, LocalSaveCarriesTheCrdtUpdateAndResets) {
  Resource r("/a");
  ASSERT_TRUE(r.set_unsafe("https://p/x", Value::string("v")).has_value());
  auto response = r.save(store);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  ASSERT_EQ(store.applied.size(), 1u);
  EXPECT_TRUE(store.applied[0].crdt_update.has_value());
  EXPECT_TRUE(store.applied[0].signature.has_value());
  // A local save checks schema and constraints and updates the index, but leaves out the signature
  // and rights checks. The agent is passed on all the same.
  EXPECT_TRUE(store.options[0].validate_schema && store.options[0].validate_constraints &&
              store.options[0].update_index && !store.options[0].validate_signature &&
              !store.options[0].validate_rights);
  EXPECT_EQ(store.options[0].validate_for_agent, store.agent.subject.to_string());
  EXPECT_TRUE(r.commit_builder().is_empty());
}

TEST_F(SignerFixture, RefusedApplyKeepsThePendingChange) {
  Resource r("/a");
  ASSERT_TRUE(r.set_unsafe("https://p/x", Value::string("v")).has_value());
  store.refuse = true;
  EXPECT_EQ(r.save(store).error().message, "refused");
  EXPECT_FALSE(r.commit_builder().is_empty());
  store.refuse = false;
  // The second save sets nothing anew, so it succeeds with the change kept from the refused one.
  EXPECT_TRUE(r.save(store).has_value());
}

// Unlike save, destroy makes a commit even with nothing pending.
TEST_F(SignerFixture, DestroyAlwaysCommitsAndWrapsFailures) {
  Resource r = Resource::from_propvals({}, Subject::from_raw("/gone"));
  auto destroyed = r.destroy(store);
  ASSERT_TRUE(destroyed.has_value()) << destroyed.error().message;
  EXPECT_EQ(store.applied.back().destroy, true);
  store.refuse = true;
  Resource again = Resource::from_propvals({}, Subject::from_raw("/gone"));
  EXPECT_EQ(again.destroy(store).error().message, "Failed to destroy internal:/gone : refused");
  // The destroy mark stays in the builder after the failure, as a refused change does.
  EXPECT_TRUE(again.commit_builder().destroy);
}

}  // namespace
}  // namespace quillet
