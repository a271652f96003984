// What a destroy leaves on a real store file: re-sent history of the
// destroyed resource or of a child removed with it (an update, a genesis) is
// refused, whether it comes as a commit or through replication, while a
// genesis signed after the destroy creates it anew; and a hierarchy of any
// depth is removed without running out of call stack.
#include <pthread.h>

#include <functional>

#include "commit_support.hpp"
#include "db_support.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/sync/ws_apply.hpp"

namespace quillet::testing {
namespace {

const std::string kDescription = vocab("/properties/description");

struct Destroyed : DbFixture {
  std::string drive;
  std::optional<Agent> alice;

  void SetUp() override {
    DbFixture::SetUp();
    alice = db->get_default_agent().value();
    db.reset();
    db = open_db();
    ASSERT_TRUE(db);
    db->set_default_agent(*alice);
    auto made = db->ensure_private_drive();
    ASSERT_TRUE(made.has_value()) << made.error().message;
    drive = *made;
  }

  Commit resign(Commit commit) {
    commit.signature.reset();
    auto text = commit::serialize_deterministically_json_qd(commit, *db).value();
    commit.signature = commit::sign_message(text, *alice->private_key, alice->public_key).value();
    return commit;
  }
};

TEST_F(Destroyed, ReplayedHistoryOfADestroyedResourceIsRefused) {
  // Alice makes folder F, describes it, then destroys it.
  CommitBuilder builder(Subject::from_raw("placeholder"));
  builder.set_value(std::string(urls::IS_A), Value::from_texts({vocab("/classes/Folder")}));
  builder.set_value(vocab("/properties/name"), Value::string("F"));
  builder.set_value(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(drive)));
  const Commit genesis = commit::create_did_with_cert(std::move(builder), *alice, *db, std::nullopt).value();
  const std::string folder = genesis.subject.to_string();
  ASSERT_TRUE(db->apply_commit(genesis, CommitFixture::strict()).has_value());
  auto read = db->get_resource(Subject::from_raw(folder)).value();
  ASSERT_TRUE(read.set_unsafe(kDescription, Value::string("secret draft")).has_value());
  auto described = read.save(*db);
  ASSERT_TRUE(described.has_value()) << described.error().message;
  const Commit update = described->commit;
  const Bytes state = db->get_crdt_snapshot_bytes(folder).value();
  auto destroyed = db->get_resource(Subject::from_raw(folder))->destroy(*db);
  ASSERT_TRUE(destroyed.has_value()) << destroyed.error().message;
  const std::int64_t destroyed_at = destroyed->commit.created_at;

  // Her earlier commits, sent again with every check on, bring nothing back.
  auto replayed_update = db->apply_commit(update, CommitFixture::strict());
  ASSERT_FALSE(replayed_update.has_value());
  EXPECT_EQ(replayed_update.error().message,
            "Commit for " + folder +
                " refused: the resource was destroyed on this node, and only a genesis commit made after its "
                "destruction can create it again.");
  auto replayed_genesis = db->apply_commit(genesis, CommitFixture::strict());
  ASSERT_FALSE(replayed_genesis.has_value());
  EXPECT_EQ(replayed_genesis.error().message,
            "Genesis commit for " + folder + " (created " + std::to_string(genesis.created_at) +
                ") is not newer than the resource's destruction on this node (" + std::to_string(destroyed_at) +
                "); refusing replay");
  // Nor does replication of the states it had.
  EXPECT_EQ(ws_apply::apply_state_updates(*db, {{folder, state}, {folder, *update.crdt_update}}, false, std::nullopt),
            0u);
  EXPECT_FALSE(db->has_resource_locally(folder));
  EXPECT_TRUE(db->has_tombstone(folder));

  // A genesis signed after the destroy creates the resource anew.
  Commit again = genesis;
  again.created_at = destroyed_at + 1;
  auto recreated = db->apply_commit(resign(again), CommitFixture::strict());
  ASSERT_TRUE(recreated.has_value()) << recreated.error().message;
  EXPECT_FALSE(db->has_tombstone(folder));
  auto back = db->get_resource(Subject::from_raw(folder));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_FALSE(back->get(kDescription).has_value());
}

// A child this node learnt only through replication holds no commit here;
// removed with its destroyed folder, its genesis sent again later is refused
// all the same, against the time its tombstone keeps.
TEST_F(Destroyed, AReplicatedChildRemovedWithItsFolderStaysRemoved) {
  auto folder_genesis = [&](const std::string& parent, std::string name) {
    CommitBuilder builder(Subject::from_raw("placeholder"));
    builder.set_value(std::string(urls::IS_A), Value::from_texts({vocab("/classes/Folder")}));
    builder.set_value(vocab("/properties/name"), Value::string(std::move(name)));
    builder.set_value(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent)));
    return commit::create_did_with_cert(std::move(builder), *alice, *db, std::nullopt).value();
  };
  const Commit folder = folder_genesis(drive, "F");
  ASSERT_TRUE(db->apply_commit(folder, CommitFixture::strict()).has_value());
  const Commit child = folder_genesis(folder.subject.to_string(), "C");
  const std::string subject = child.subject.to_string();
  ASSERT_EQ(ws_apply::apply_state_updates(*db, {{subject, *child.crdt_update}}, false, std::nullopt), 1u);
  ASSERT_TRUE(db->has_resource_locally(subject));

  auto destroyed = db->get_resource(folder.subject)->destroy(*db);
  ASSERT_TRUE(destroyed.has_value()) << destroyed.error().message;
  ASSERT_TRUE(db->has_tombstone(subject));
  auto replayed = db->apply_commit(child, CommitFixture::strict());
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error().message,
            "Genesis commit for " + subject + " (created " + std::to_string(child.created_at) +
                ") is not newer than the resource's destruction on this node (" +
                std::to_string(destroyed->commit.created_at) + "); refusing replay");
  EXPECT_FALSE(db->has_resource_locally(subject));
}

// Runs `body` on a thread whose stack is `bytes` long.
void on_small_stack(std::size_t bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &body), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
}

TEST_F(Destroyed, ADeepHierarchyIsRemovedOnASmallStack) {
  constexpr int kDepth = 20000;
  std::vector<std::string> chain{drive};
  std::vector<db::Operation> ops;
  for (int i = 0; i < kDepth; ++i) {
    Resource folder("quillet:deep-" + std::to_string(i));
    ASSERT_TRUE(folder.set_unsafe(std::string(urls::IS_A), Value::from_texts({vocab("/classes/Folder")})));
    ASSERT_TRUE(folder.set_unsafe(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(chain.back()))));
    ASSERT_TRUE(db->build_projection_tx(folder, std::nullopt, ops, false, true, true).has_value());
    chain.push_back(folder.subject().to_string());
    if (ops.size() > 20000 || i + 1 == kDepth) {
      ASSERT_TRUE(db->apply_transaction(ops).has_value());
      ops.clear();
    }
  }
  Status removed;
  on_small_stack(1 << 20, [&] { removed = db->remove_resource(Subject::from_raw(chain[1])); });
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  for (std::size_t i : {std::size_t{1}, chain.size() / 2, chain.size() - 1}) {
    EXPECT_FALSE(db->has_resource_locally(chain[i])) << i;
    EXPECT_TRUE(db->has_tombstone(chain[i])) << i;
  }
  EXPECT_TRUE(db->has_resource_locally(drive));
}

}  // namespace
}  // namespace quillet::testing
