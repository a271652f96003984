// What a destroy leaves on a real store file: re-sent history of the
// destroyed resource or of a child removed with it (an update, a genesis) is
// refused, whether it comes as a commit or through replication, while a
// genesis signed after the destroy creates it anew, and a destroy that
// arrives after the re-creation still removes what lay below the earlier
// life; and a hierarchy of any depth is removed without running out of call
// stack.
#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "commit_support.hpp"
#include "db_support.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/base/utils.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/commits/envelopes.hpp"
#include "quillet/crdt/crdt_doc.hpp"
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

  Commit folder_genesis(const std::string& parent, std::string name) {
    CommitBuilder builder(Subject::from_raw("placeholder"));
    builder.set_value(std::string(urls::IS_A), Value::from_texts({vocab("/classes/Folder")}));
    builder.set_value(vocab("/properties/name"), Value::string(std::move(name)));
    builder.set_value(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent)));
    return commit::create_did_with_cert(std::move(builder), *alice, *db, std::nullopt).value();
  }

  // Keeps the store as it is now, for fresh nodes to start from.
  void keep_pristine() {
    db.reset();
    std::filesystem::copy(dir / "store", dir / "pristine", std::filesystem::copy_options::recursive);
    db = open_db();
    ASSERT_TRUE(db);
    db->set_default_agent(*alice);
  }

  // The node in `folder`, started from the kept store when new.
  std::unique_ptr<Db> open_node(const std::filesystem::path& folder) {
    if (!std::filesystem::exists(folder))
      std::filesystem::copy(dir / "pristine", folder, std::filesystem::copy_options::recursive);
    auto kv = db::FileKvStore::new_file_with_policy((folder / "quillet.db").string(),
                                                    db::CompactionPolicy{0, 0.3, false});
    EXPECT_TRUE(kv.has_value()) << kv.error().message;
    if (!kv) return nullptr;
    auto opened = Db::open(Db::from_kv(folder, kv->store, std::nullopt));
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    return opened ? std::move(*opened) : nullptr;
  }

  // A fresh node `name` that keeps every envelope or only what the store
  // needs (`retention`), and gets the commits in this order; halfway it is
  // opened anew, so what it knows of lives is read from file. `first` runs
  // before any commit arrives. The texts of the refusals go to `refusals`.
  std::unique_ptr<Db> deliver(const std::string& name, bool retention, const std::vector<const Commit*>& commits,
                              std::vector<std::string>& refusals, const std::function<void(Db&)>& first = {}) {
    const std::filesystem::path folder = dir / name;
    std::unique_ptr<Db> node = open_node(folder);
    if (!node) return nullptr;
    node->set_envelope_retention(retention);
    if (first) first(*node);
    for (std::size_t at = 0; at < commits.size(); ++at) {
      if (at == commits.size() / 2) {
        node.reset();
        node = open_node(folder);
        if (!node) return nullptr;
        node->set_envelope_retention(retention);
      }
      if (auto applied = node->apply_commit(*commits[at], CommitFixture::strict()); !applied)
        refusals.push_back(applied.error().message);
    }
    return node;
  }

  // Folder F's genesis signed again at `time`, with `update` in place of
  // its own when given.
  Commit genesis_again(Commit genesis, std::int64_t time, std::optional<Bytes> update = std::nullopt) {
    genesis.created_at = time;
    if (update) genesis.crdt_update = std::move(update);
    return resign(std::move(genesis));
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
            "Genesis commit for " + folder + " (created " + utils::format_millis(genesis.created_at) +
                ") is not newer than the resource's destruction on this node (" + utils::format_millis(destroyed_at) +
                "); refusing replay. This device's clock may be behind: check your clock.");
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

// The history of one folder F: created (g1), described "secret draft" (u1),
// destroyed (d1), created anew (g2) and, in some orders, renamed (u2) and
// given a type (u3) in its new life, each edit signed on g2 alone (as on two
// devices), given to fresh nodes in different orders, keeping every envelope
// or not. Every commit lands in the life it belongs to, whatever came before
// it: each node ends with F as g2 (and u2 and u3, when sent) made it, and no
// query still finds the draft. Edits of the new life that arrive before g2
// are carried into it, all of them, whether the node keeps its history or not.
TEST_F(Destroyed, EveryOrderOfTheSameHistoryEndsInTheSameState) {
  ASSERT_NO_FATAL_FAILURE(keep_pristine());
  const Commit g1 = folder_genesis(drive, "F");
  const Subject folder = g1.subject;
  ASSERT_TRUE(db->apply_commit(g1, CommitFixture::strict()).has_value());
  auto read = db->get_resource(folder).value();
  ASSERT_TRUE(read.set_unsafe(kDescription, Value::string("secret draft")).has_value());
  const Commit u1 = read.save(*db).value().commit;
  const Commit d1 = db->get_resource(folder)->destroy(*db).value().commit;
  const Commit g2 = genesis_again(g1, d1.created_at + 1);
  CommitBuilder rename(folder);
  rename.set_value(vocab("/properties/name"), Value::string("F, again"));
  const Commit u2 = commit::sign_at(std::move(rename), *alice, *db, g2.created_at + 1, *g2.crdt_update).value();
  const std::string kType = vocab("/properties/mimetype");
  CommitBuilder typed(folder);
  typed.set_value(kType, Value::string("text/plain"));
  const Commit u3 = commit::sign_at(std::move(typed), *alice, *db, g2.created_at + 2, *g2.crdt_update).value();

  // The watched form is registered before any commit arrives, so its upkeep
  // is what is read; the plain form reads the value index.
  Query plain;
  plain.property = kDescription;
  plain.value = Value::string("secret draft");
  Query watched = plain;
  watched.sort_by = vocab("/properties/name");
  watched.drive = Subject::from_raw(drive);

  const std::string f = folder.to_string();
  auto older_life = [&](const Commit& commit) {
    return "Commit for " + f + " (created " + utils::format_millis(commit.created_at) +
           ") predates the resource's current life on this node, which began " + utils::format_millis(g2.created_at) +
           "; refusing replay. This device's clock may be behind: check your clock.";
  };
  const std::string older_genesis = "Genesis commit for " + f + " (created " + utils::format_millis(g1.created_at) +
                                    ") is older than the genesis of the resource's current life on this node (" +
                                    utils::format_millis(g2.created_at) + "); refusing replay";
  // A destroy that arrives after the re-creation ended the earlier life: it
  // is taken, and leaves the new life as it is. A commit that arrives after
  // one signed later is judged before it, so the only refusals are of a
  // destroy that waits for its genesis and of commits sent again.
  struct Order {
    std::string_view name;
    std::vector<const Commit*> commits;
    std::vector<std::string> refusals;
  };
  const std::vector<Order> orders{
      {"as made, the edit sent again", {&g1, &u1, &d1, &g2, &u1}, {older_life(u1)}},
      {"the re-creation first", {&g2, &g1, &u1, &d1}, {}},
      {"the re-creation before the destroy", {&g1, &u1, &g2, &d1}, {}},
      {"the destroy first, then all again",
       {&d1, &g1, &u1, &g2, &u1, &d1, &g1},
       {"Commit for " + f + " is held until " + folder.pure_id() + " arrives on this node; it is judged then",
        older_life(u1), "Destroy commit for " + f + " was already applied here; refusing replay", older_genesis}},
      {"as made, with the rename", {&g1, &u1, &d1, &g2, &u2}, {}},
      {"the rename before the re-creation", {&g1, &u1, &u2, &g2, &d1}, {}},
      {"the rename before the destroy", {&g1, &u1, &u2, &d1, &g2}, {}},
      {"the rename before the old edit", {&g1, &u2, &u1, &g2, &d1}, {}},
      {"as made, with both edits", {&g1, &u1, &d1, &g2, &u2, &u3}, {}},
      {"both edits before the re-creation", {&g1, &u1, &u2, &u3, &g2, &d1}, {}},
      {"both edits before the destroy, the newer first", {&g1, &u3, &u1, &u2, &d1, &g2}, {}},
      {"one edit before the destroy, one after the re-creation", {&g1, &u1, &u2, &d1, &g2, &u3}, {}},
  };
  // The state each set of commits ends in, by the edits of the new life sent.
  std::map<std::pair<bool, bool>, std::map<std::string, std::string>> first;
  for (const bool retention : {false, true}) {
    for (std::size_t i = 0; i < orders.size(); ++i) {
      SCOPED_TRACE(std::string(orders[i].name) + (retention ? ", keeping every envelope" : ""));
      const auto& commits = orders[i].commits;
      std::vector<std::string> refusals;
      std::unique_ptr<Db> node =
          deliver("node-" + std::to_string(i) + (retention ? "-kept" : ""), retention, commits, refusals,
                  [&](Db& fresh) { ASSERT_TRUE(fresh.query(watched).has_value()); });
      ASSERT_TRUE(node);
      EXPECT_EQ(refusals, orders[i].refusals);

      auto held = node->get_resource(folder);
      ASSERT_TRUE(held.has_value()) << held.error().message;
      EXPECT_FALSE(held->get(kDescription).has_value());
      std::map<std::string, std::string> state;
      for (const auto& [property, value] : held->propvals())
        if (property != urls::CRDT_UPDATE) state.emplace(property, value.to_string());
      const bool renamed = std::ranges::count(commits, &u2) > 0;
      const bool typed_too = std::ranges::count(commits, &u3) > 0;
      EXPECT_EQ(state.at(std::string(urls::LAST_COMMIT)),
                identifiers::commit_subject(*(typed_too ? u3 : renamed ? u2 : g2).signature));
      EXPECT_EQ(state.at(vocab("/properties/name")), renamed ? "F, again" : "F");
      EXPECT_EQ(state.contains(kType), typed_too);
      EXPECT_EQ(first.try_emplace({renamed, typed_too}, state).first->second, state);
      for (const Query* query : {&watched, &plain}) {
        auto found = node->query(*query);
        ASSERT_TRUE(found.has_value()) << found.error().message;
        EXPECT_EQ(found->subjects.size(), 0u);
      }
    }
  }
}

// Bob may write F in its first life (g1 lists him), and edits it (ub) just
// after F is made anew (g2), without him. A node that has g2 first refuses
// his edit; one that has the edit first takes it into the life g2 ends, and
// g2 must not take it over: each node ends with F as g2 made it.
TEST_F(Destroyed, AnEditTakenIntoANewLifeNeedsTheRightsOfThatLife) {
  ASSERT_NO_FATAL_FAILURE(keep_pristine());
  const Agent bob = Agent::generate("bob");
  CommitBuilder builder(Subject::from_raw("placeholder"));
  builder.set_value(std::string(urls::IS_A), Value::from_texts({vocab("/classes/Folder")}));
  builder.set_value(vocab("/properties/name"), Value::string("F"));
  builder.set_value(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(drive)));
  builder.set_value(std::string(urls::WRITE), Value::from_texts({bob.subject.to_string()}));
  const Commit g1 = commit::create_did_with_cert(std::move(builder), *alice, *db, std::nullopt).value();
  ASSERT_TRUE(db->apply_commit(g1, CommitFixture::strict()).has_value());
  const Commit d1 = db->get_resource(g1.subject)->destroy(*db).value().commit;
  QuilletCrdtDoc without_bob;
  ASSERT_TRUE(without_bob.import_update(*g1.crdt_update).has_value());
  ASSERT_TRUE(without_bob.set_property(urls::WRITE, Value::from_texts({alice->subject.to_string()})).has_value());
  without_bob.commit_with_message("without bob");
  const Commit g2 = genesis_again(g1, d1.created_at + 1, without_bob.export_snapshot());
  CommitBuilder edit(g1.subject);
  edit.set_value(vocab("/properties/name"), Value::string("F, by Bob"));
  const Commit ub = commit::sign_at(std::move(edit), bob, *db, g2.created_at + 1, *g1.crdt_update).value();

  const std::vector<std::vector<const Commit*>> orders{
      {&g1, &d1, &g2, &ub}, {&g1, &ub, &g2, &d1}, {&g1, &ub, &d1, &g2}};
  for (const bool retention : {false, true}) {
    for (std::size_t i = 0; i < orders.size(); ++i) {
      SCOPED_TRACE("order " + std::to_string(i) + (retention ? ", keeping every envelope" : ""));
      std::vector<std::string> refusals;
      std::unique_ptr<Db> node =
          deliver("node-" + std::to_string(i) + (retention ? "-kept" : ""), retention, orders[i], refusals);
      ASSERT_TRUE(node);
      EXPECT_EQ(refusals.size(), i == 0 ? 1u : 0u);
      auto held = node->get_resource(g1.subject);
      ASSERT_TRUE(held.has_value()) << held.error().message;
      EXPECT_EQ(held->get(vocab("/properties/name"))->get().to_string(), "F");
      EXPECT_EQ(held->get(urls::LAST_COMMIT)->get().to_string(), identifiers::commit_subject(*g2.signature));
    }
  }
}

// Without retention, what the store keeps of a resource's history for a new
// life to take over stays small: one envelope while edits follow each other,
// one more for an edit made apart from them (until an edit that had both),
// and once a destroy ends the life, none of what no later genesis can take.
TEST_F(Destroyed, WithoutRetentionOnlyTheEnvelopesANewLifeCouldTakeOverStay) {
  const Commit genesis = folder_genesis(drive, "F");
  ASSERT_TRUE(db->apply_commit(genesis, CommitFixture::strict()).has_value());
  const std::string f = genesis.subject.to_string();
  auto edit = [&](std::string_view property, std::string text) {
    auto read = db->get_resource(genesis.subject).value();
    ASSERT_TRUE(read.set_unsafe(std::string(property), Value::string(std::move(text))).has_value());
    auto saved = read.save(*db);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
  };
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(edit(vocab("/properties/name"), "F" + std::to_string(i)));
  EXPECT_EQ(envelopes::envelopes(*db, f).size(), 1u);

  const Bytes base = db->get_crdt_snapshot_bytes(f).value();
  CommitBuilder apart(genesis.subject);
  apart.set_value(vocab("/properties/mimetype"), Value::string("text/plain"));
  const Commit elsewhere = commit::sign_at(std::move(apart), *alice, *db, utils::now(), base).value();
  ASSERT_NO_FATAL_FAILURE(edit(kDescription, "here"));
  ASSERT_TRUE(db->apply_commit(elsewhere, CommitFixture::strict()).has_value());
  EXPECT_EQ(envelopes::envelopes(*db, f).size(), 2u);
  ASSERT_NO_FATAL_FAILURE(edit(kDescription, "both"));
  EXPECT_EQ(envelopes::envelopes(*db, f).size(), 1u);

  auto destroyed = db->get_resource(genesis.subject)->destroy(*db);
  ASSERT_TRUE(destroyed.has_value()) << destroyed.error().message;
  const auto left = envelopes::envelopes(*db, f);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().signature, *destroyed->commit.signature);
}

// Folder F with children C1 and C2 and a grandchild below C1 is destroyed
// (d1) and created anew (g2), and then gets a child C3 in its new life, and
// folder X, made beside F before d1, is moved under it (mx). A node that has
// g2 before d1 keeps F's new life, and d1 still removes what it removed on a
// node that had it first: what lay below F when it was signed, with
// tombstones that refuse their geneses sent again. C3 and X stay, also where
// mx came before d1 and g2.
TEST_F(Destroyed, ALateDestroyStillRemovesWhatLayBelowTheEarlierLife) {
  ASSERT_NO_FATAL_FAILURE(keep_pristine());
  const Commit g1 = folder_genesis(drive, "F");
  const std::string f = g1.subject.to_string();
  ASSERT_TRUE(db->apply_commit(g1, CommitFixture::strict()).has_value());
  const Commit c1 = folder_genesis(f, "C1");
  ASSERT_TRUE(db->apply_commit(c1, CommitFixture::strict()).has_value());
  const Commit c2 = folder_genesis(f, "C2");
  ASSERT_TRUE(db->apply_commit(c2, CommitFixture::strict()).has_value());
  const Commit grandchild = folder_genesis(c1.subject.to_string(), "C1.1");
  ASSERT_TRUE(db->apply_commit(grandchild, CommitFixture::strict()).has_value());
  const Commit x = folder_genesis(drive, "X");
  const Commit y = folder_genesis(drive, "Y");
  const Commit d1 = db->get_resource(g1.subject)->destroy(*db).value().commit;
  Commit again = g1;
  again.created_at = d1.created_at + 1;
  const Commit g2 = resign(again);
  ASSERT_TRUE(db->apply_commit(g2, CommitFixture::strict()).has_value());
  Commit child = folder_genesis(f, "C3");
  child.created_at = g2.created_at + 1;
  const Commit c3 = resign(child);
  CommitBuilder move(x.subject);
  move.set_value(std::string(urls::PARENT), Value::quillet_url(g1.subject));
  const Commit mx = commit::sign_at(std::move(move), *alice, *db, g2.created_at + 2, *x.crdt_update).value();
  // Z is created under C1 after the destroy, by a device that had not seen
  // it: a node that had the destroy refuses it, as C1 is gone there.
  Commit under_old = folder_genesis(c1.subject.to_string(), "Z");
  under_old.created_at = g2.created_at + 4;
  const Commit z = resign(under_old);
  // Y goes under C1, a child of the earlier life, after the destroy.
  CommitBuilder move_y(y.subject);
  move_y.set_value(std::string(urls::PARENT), Value::quillet_url(c1.subject));
  const Commit my = commit::sign_at(std::move(move_y), *alice, *db, g2.created_at + 3, *y.crdt_update).value();

  struct Order {
    std::string_view name;
    std::vector<const Commit*> commits;
  };
  const std::vector<Order> orders{
      {"as made", {&g1, &c1, &c2, &grandchild, &x, &y, &d1, &g2, &c3, &mx, &my, &z}},
      {"the re-creation before the destroy", {&g1, &c1, &c2, &grandchild, &x, &y, &g2, &d1, &c3, &mx, &my}},
      {"the new child before the destroy", {&g1, &c1, &c2, &grandchild, &x, &y, &g2, &c3, &d1, &mx, &my}},
      {"the moved folder before the destroy", {&g1, &c1, &c2, &grandchild, &x, &y, &g2, &c3, &mx, &d1, &my}},
      {"the moved folder before the destroy and the re-creation",
       {&g1, &c1, &c2, &grandchild, &x, &y, &mx, &d1, &g2, &c3, &my}},
      {"the folder moved under an old child before the destroy",
       {&g1, &c1, &c2, &grandchild, &x, &y, &g2, &c3, &mx, &my, &z, &d1}},
      {"the folder moved under an old child before the destroy and the re-creation",
       {&g1, &c1, &c2, &grandchild, &x, &y, &my, &mx, &d1, &g2, &c3}},
      {"the re-creation first", {&g2, &c1, &x, &y, &c3, &mx, &c2, &grandchild, &my, &z, &d1, &g1}},
  };
  for (std::size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(orders[i].name);
    std::vector<std::string> refusals;
    std::unique_ptr<Db> node = deliver("node-" + std::to_string(i), false, orders[i].commits, refusals);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->has_resource_locally(z.subject.to_string()));
    for (const Commit* old : {&c1, &c2, &grandchild}) {
      const std::string subject = old->subject.to_string();
      EXPECT_FALSE(node->apply_commit(*old, CommitFixture::strict()).has_value()) << subject;
      EXPECT_FALSE(node->has_resource_locally(subject)) << subject;
      EXPECT_EQ(node->tombstone_removed_at(subject), d1.created_at) << subject;
    }
    auto held = node->get_resource(g1.subject);
    ASSERT_TRUE(held.has_value()) << held.error().message;
    EXPECT_EQ(held->get(urls::LAST_COMMIT)->get().to_string(), identifiers::commit_subject(*g2.signature));
    EXPECT_EQ(node->life_started_at(f), g2.created_at);
    std::size_t count = 0;
    auto children = listed(*node, Query::new_prop_val(std::string(urls::PARENT), f), count);
    std::ranges::sort(children);
    std::vector<std::string> staying{c3.subject.to_string(), x.subject.to_string()};
    std::ranges::sort(staying);
    EXPECT_EQ(children, staying);
    // Y was put under C1 after the destroy: it stays, under the C1 it named.
    auto moved = node->get_resource(y.subject);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(moved->get(urls::PARENT)->get().to_string(), c1.subject.to_string());
  }
}

// Y, made under C1 (a child of F), is moved out after F's destroy was
// signed, then destroyed and created anew under C1: a node that had F's
// destroy first refuses that creation (C1 is gone), so one that gets the
// destroy last removes Y with C1; the move of Y's earlier life keeps nothing.
// A destroy arriving late only spares a move of the current life.
TEST_F(Destroyed, AMoveOfAnEarlierLifeKeepsNothingFromALateDestroy) {
  ASSERT_NO_FATAL_FAILURE(keep_pristine());
  const Commit g1 = folder_genesis(drive, "F");
  const Commit c1 = folder_genesis(g1.subject.to_string(), "C1");
  const Commit q = folder_genesis(drive, "Q");
  const Commit y = folder_genesis(c1.subject.to_string(), "Y");
  for (const Commit* made : {&g1, &c1, &q, &y})
    ASSERT_TRUE(db->apply_commit(*made, CommitFixture::strict()).has_value());
  Commit destroy_y = db->get_resource(y.subject)->destroy(*db).value().commit;
  const Commit df = db->get_resource(g1.subject)->destroy(*db).value().commit;
  CommitBuilder under_q(y.subject);
  under_q.set_value(std::string(urls::PARENT), Value::quillet_url(q.subject));
  const Commit mq = commit::sign_at(std::move(under_q), *alice, *db, df.created_at + 1, *y.crdt_update).value();
  destroy_y.created_at = df.created_at + 2;
  const Commit dy = resign(std::move(destroy_y));
  const Commit y2 = genesis_again(y, df.created_at + 3);

  const std::vector<std::pair<std::string_view, std::vector<const Commit*>>> orders{
      {"as made", {&g1, &c1, &q, &y, &df, &mq, &dy, &y2}},
      {"the destroy of F last", {&g1, &c1, &q, &y, &mq, &dy, &y2, &df}},
  };
  for (std::size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(orders[i].first);
    std::vector<std::string> refusals;
    std::unique_ptr<Db> node = deliver("node-" + std::to_string(i), false, orders[i].second, refusals);
    ASSERT_TRUE(node);
    for (const Commit* gone : {&g1, &c1, &y})
      EXPECT_FALSE(node->has_resource_locally(gone->subject.to_string())) << gone->subject.to_string();
    EXPECT_TRUE(node->has_resource_locally(q.subject.to_string()));
  }
}

// A child this node learnt only through replication holds no commit here;
// removed with its destroyed folder, its genesis sent again later is refused
// all the same, against the time its tombstone keeps.
TEST_F(Destroyed, AReplicatedChildRemovedWithItsFolderStaysRemoved) {
  const Commit folder = folder_genesis(drive, "F");
  ASSERT_TRUE(db->apply_commit(folder, CommitFixture::strict()).has_value());
  const Commit child = folder_genesis(folder.subject.to_string(), "C");
  const std::string subject = child.subject.to_string();
  ASSERT_EQ(ws_apply::apply_state_updates(*db, {{subject, *child.crdt_update}}, false, std::nullopt), 1u);
  ASSERT_TRUE(db->has_resource_locally(subject));

  auto destroyed = db->get_resource(folder.subject)->destroy(*db);
  ASSERT_TRUE(destroyed.has_value()) << destroyed.error().message;
  ASSERT_TRUE(db->has_tombstone(subject));
  // Signed before the destroy, the genesis is judged before it: taken, and
  // removed with its folder when the destroy is judged again after it.
  auto judged = db->apply_commit(child, CommitFixture::strict());
  ASSERT_TRUE(judged.has_value()) << judged.error().message;
  EXPECT_FALSE(db->has_resource_locally(subject));
  // Sent again, it is refused: its resource lies destroyed here.
  auto replayed = db->apply_commit(child, CommitFixture::strict());
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error().message,
            "Genesis commit for " + subject + " (created " + utils::format_millis(child.created_at) +
                ") is not newer than the resource's destruction on this node (" +
                utils::format_millis(destroyed->commit.created_at) +
                "); refusing replay. This device's clock may be behind: check your clock.");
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
