// Replicated updates merged into a real store: concurrent histories of two
// stores converge, entries of one subject merge in sequence, unreadable
// entries and failed reads drop only their entry, destroyed subjects stay
// destroyed, and a push racing a local commit of one resource loses
// neither's edit.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "db_support.hpp"
#include "log/capture.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/crdt/crdt_doc.hpp"
#include "quillet/kv/memory_kv_store.hpp"
#include "quillet/sync/ws_apply.hpp"

namespace quillet::testing {
namespace {

using protocol::SyncPushEntry;

const std::string kName = vocab("/properties/name");
const std::string kDescription = vocab("/properties/description");
// The entries use one quillet id unless a test needs a second subject or a real resource.
constexpr std::string_view kSubject = "quillet:note:7f3a";

// A key-value store in memory whose reads of one table can be made to fail.
class FaultyKv final : public db::KvStore {
 public:
  // The table whose reads fail. When empty it equals no table, so reads work as usual.
  std::optional<db::Tree> failing;
  Result<std::optional<std::string>> get(db::Tree t, std::string_view k) override {
    // Only get fails. Writes, scans and batches still reach the inner store, so a merge that
    // wrongly went on after the failed read would really overwrite the data.
    if (failing == t) return fail("disk read failed");
    return inner_.get(t, k);
  }
  Status insert(db::Tree t, std::string_view k, std::string_view v) override { return inner_.insert(t, k, v); }
  Status remove(db::Tree t, std::string_view k) override { return inner_.remove(t, k); }
  Result<bool> contains_key(db::Tree t, std::string_view k) override { return inner_.contains_key(t, k); }
  db::KvIter scan_prefix(db::Tree t, std::string_view p) override { return inner_.scan_prefix(t, p); }
  db::KvIter range(db::Tree t, std::string s, std::string e, bool r) override {
    return inner_.range(t, std::move(s), std::move(e), r);
  }
  Result<std::vector<db::KvPair>> range_page(db::Tree t, std::string s, std::string e, std::uint64_t n) override {
    return inner_.range_page(t, std::move(s), std::move(e), n);
  }
  db::KvIter iter_tree(db::Tree t) override { return inner_.iter_tree(t); }
  Result<std::optional<db::KvPair>> first_entry(db::Tree t) override { return inner_.first_entry(t); }
  Status clear_tree(db::Tree t) override { return inner_.clear_tree(t); }
  Status apply_batch(const std::vector<db::Operation>& ops) override { return inner_.apply_batch(ops); }
  Status flush() override { return inner_.flush(); }
  void begin_batch() override { inner_.begin_batch(); }
  Status commit_batch() override { return inner_.commit_batch(); }
  Result<std::uint64_t> len(db::Tree t) override { return inner_.len(t); }

 private:
  db::MemoryKvStore inner_;
};

// A document of one peer: the base history (when given) plus one value.
Bytes edit(std::uint64_t peer, const std::optional<Bytes>& base, const std::string& property, std::string text) {
  // Without a base the document shares no history with what a store may hold. With one, the edit
  // builds on it.
  QuilletCrdtDoc doc = base ? QuilletCrdtDoc::from_snapshot(*base).value() : QuilletCrdtDoc();
  // Set before the change, so that the change is recorded under this peer. Two edits of one base
  // by different peers are concurrent.
  EXPECT_TRUE(doc.set_peer_id(peer).has_value());
  EXPECT_TRUE(doc.set_property(property, Value::string(std::move(text))).has_value());
  // Exports the whole document, so the result includes the base history and can be applied to an
  // empty store.
  return doc.export_snapshot();
}

// Gives nullopt both for a missing resource and for a missing property, so comparing with a text
// covers both.
std::optional<std::string> text_of(Db& db, const std::string& property) {
  auto resource = db.get_resource(Subject::from_raw(kSubject));
  if (!resource) return std::nullopt;
  auto value = resource->get(property);
  if (!value) return std::nullopt;
  return value->get().to_string();
}

// Empties the queue without waiting and drops events of other types. It must run after the apply
// calls it is meant to observe.
std::vector<ResourceChanged> changes(channel::Broadcast<DbEvent>::Receiver& events) {
  std::vector<ResourceChanged> out;
  while (auto e = events.try_recv())
    if (auto* changed = std::get_if<ResourceChanged>(&*e)) out.push_back(*changed);
  return out;
}

// Returns how many entries were merged, which can be more than the number of resources written.
Result<std::size_t> apply(Db& db, std::vector<SyncPushEntry> entries) {
  return ws_apply::apply_state_updates(db, entries, false, std::nullopt);
}

struct SyncApply : DbFixture {
  // Declared before the store that lives in it, so the directory is destroyed after the store.
  test_support::TempDir other_dir;
  std::unique_ptr<Db> other = Db::from_kv(
      other_dir.path(),
      db::FileKvStore::new_file_with_policy((other_dir / "q.db").string(), {0, 0.3, false}).value().store,
      std::nullopt);
};

// Both stores start from the same base, take different edits, and then receive each other's in
// opposite order. The edits touch different properties, so both must survive.
TEST_F(SyncApply, ConcurrentHistoriesOfTwoStoresConverge) {
  const Bytes base = edit(1, std::nullopt, kName, "first");
  ASSERT_EQ(apply(*db, {{std::string(kSubject), base}}), 1u);
  ASSERT_EQ(apply(*other, {{std::string(kSubject), base}}), 1u);
  // Each store's history grows on its own, then each receives the other's.
  const Bytes here = edit(2, base, kDescription, "from here");
  // Made from base and not from here, so neither edit knows of the other.
  const Bytes there = edit(3, base, kName, "renamed there");
  ASSERT_EQ(apply(*db, {{std::string(kSubject), here}}), 1u);
  ASSERT_EQ(apply(*other, {{std::string(kSubject), there}}), 1u);

  // Subscribed only now, so that the two earlier writes are not among the events counted.
  auto events = db->subscribe();
  ASSERT_EQ(apply(*db, {{std::string(kSubject), there}}), 1u);
  ASSERT_EQ(apply(*other, {{std::string(kSubject), here}}), 1u);

  for (Db* store : {db.get(), other.get()}) {
    EXPECT_EQ(text_of(*store, kName), "renamed there");
    EXPECT_EQ(text_of(*store, kDescription), "from here");
  }
  auto mine = QuilletCrdtDoc::from_snapshot(*db->get_crdt_snapshot_bytes(kSubject)).value();
  auto theirs = QuilletCrdtDoc::from_snapshot(*other->get_crdt_snapshot_bytes(kSubject)).value();
  // Equal version vectors show that the stores hold the same history and not merely the same
  // visible values.
  EXPECT_EQ(mine.oplog_vv_map(), theirs.oplog_vv_map());
  EXPECT_EQ(mine.get_all_properties(), theirs.get_all_properties());
  // The change is announced once, without update bytes or source.
  auto seen = changes(events);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].subject.to_string(), kSubject);
  // A merge of replicated state is no commit and creates nothing here, so these fields stay unset.
  EXPECT_FALSE(seen[0].update || seen[0].source || seen[0].created || seen[0].from_commit);
}

TEST_F(SyncApply, EntriesOfOneSubjectMergeInSequenceAndWriteOnce) {
  const Bytes base = edit(1, std::nullopt, kName, "first");
  ASSERT_EQ(apply(*db, {{std::string(kSubject), base}}), 1u);
  auto events = db->subscribe();
  // Two concurrent changes in one call: neither is lost.
  auto merged = apply(*db, {{std::string(kSubject), edit(2, base, kName, "second")},
                            {std::string(kSubject), edit(3, base, kDescription, "described")}});
  // Both entries count as merged, but the resource is announced once, as the event count below
  // shows.
  ASSERT_EQ(merged, 2u);
  EXPECT_EQ(text_of(*db, kName), "second");
  EXPECT_EQ(text_of(*db, kDescription), "described");
  EXPECT_EQ(changes(events).size(), 1u);
}

TEST_F(SyncApply, UnreadableEntriesAreDroppedAndTheRestWritten) {
  const std::string other_subject = "quillet:note:0bb1";
  const Bytes junk{0x00, 0x01, 0x02, 0x03};
  // The unreadable entry comes first, so the test also shows that the loop goes on after it. Only
  // the second entry is counted.
  auto merged = apply(*db, {{other_subject, junk}, {std::string(kSubject), edit(1, std::nullopt, kName, "kept")}});
  ASSERT_EQ(merged, 1u);
  EXPECT_EQ(text_of(*db, kName), "kept");
  EXPECT_FALSE(db->has_stored_resource(Subject::from_raw(other_subject)));

  // An update that does not merge into the stored document is logged, and
  // the resource is written from what is stored.
  logging::CaptureSink capture("warn");
  // The same bytes count as 1 here and were dropped above. The difference is the stored document:
  // for this subject there is something to write even if the update adds nothing.
  ASSERT_EQ(apply(*db, {{std::string(kSubject), junk}}), 1u);
  EXPECT_EQ(text_of(*db, kName), "kept");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with("[ws_apply] import_update failed for quillet:note:7f3a: "))
      << lines[0].message;
}

// A failed read must not be taken for "nothing stored", or the incoming document would replace the
// history.
TEST_F(SyncApply, AFailedReadDropsTheEntryInsteadOfOverwritingHistory) {
  // Shared with the store, so that the test can switch the failure on and off while the store uses
  // it.
  auto kv = std::make_shared<FaultyKv>();
  auto store = Db::from_kv(dir.path(), kv, std::nullopt);
  const Bytes base = edit(1, std::nullopt, kName, "first");
  // The stored state holds two properties from two peers, so a loss of either is visible at the
  // end.
  ASSERT_EQ(apply(*store, {{std::string(kSubject), edit(2, base, kDescription, "history")}}), 1u);

  kv->failing = db::Tree::CrdtSnapshots;
  // This document has no common history with the stored one. Written alone, it would change the
  // name to "alone" and lose the description.
  EXPECT_EQ(apply(*store, {{std::string(kSubject), edit(3, std::nullopt, kName, "alone")}}), 0u);
  // The resource table is read as well, and a failure there must drop the entry too.
  kv->failing = db::Tree::ResourcesV3;
  EXPECT_EQ(apply(*store, {{std::string(kSubject), edit(3, std::nullopt, kName, "alone")}}), 0u);
  // Cleared before the checks, as text_of reads through the same store.
  kv->failing.reset();
  EXPECT_EQ(text_of(*store, kName), "first");
  EXPECT_EQ(text_of(*store, kDescription), "history");
}

TEST_F(SyncApply, DestroyedSubjectsAreNotBroughtBack) {
  ASSERT_EQ(apply(*db, {{std::string(kSubject), edit(1, std::nullopt, kName, "first")}}), 1u);
  ASSERT_TRUE(db->remove_resource(Subject::from_raw(kSubject)).has_value());
  // The new document comes from another peer and shares no history with the destroyed one, yet it
  // is refused because of its subject.
  EXPECT_EQ(apply(*db, {{std::string(kSubject), edit(2, std::nullopt, kName, "again")}}), 0u);
  EXPECT_FALSE(db->has_stored_resource(Subject::from_raw(kSubject)));
}

// A hub's push and a local commit of one resource, racing round after
// round: each merges into what the other wrote, whichever goes first, so
// neither edit is ever lost.
TEST_F(SyncApply, APushAndALocalCommitOfOneResourceLoseNoEdit) {
  seed_schema(*db);
  const Agent agent = db->get_default_agent().value();
  const std::string drive = db->ensure_private_drive().value();
  const std::string note = db->create_resource(vocab("/classes/Folder"), drive, "note").value();
  CommitOpts local;
  local.validate_signature = true;
  local.update_index = true;
  // A missing property gives an empty string, which matches no expected text and so counts as
  // lost.
  const auto read = [&](const std::string& property) {
    const Resource resource = db->get_resource(Subject::from_raw(note)).value();
    auto value = resource.get(property);
    return value ? value->get().to_string() : std::string();
  };
  int lost = 0;
  for (int round = 0; round < 200; ++round) {
    const std::string pushed = "pushed " + std::to_string(round), written = "written " + std::to_string(round);
    Resource current = db->get_resource(Subject::from_raw(note)).value();
    // The commit is built and signed before the race, on the state both sides start from, so that
    // only the applying overlaps.
    CommitBuilder builder(current.subject());
    builder.set_value(kDescription, Value::string(written));
    Commit commit = commit::sign(std::move(builder), agent, *db, current).value();
    // Taken from the snapshot before the commit is applied, so the pushed state does not contain
    // the local edit. The peer number grows with the round, as one peer must not be used for two
    // different histories.
    const Bytes state = edit(1000 + round, db->get_crdt_snapshot_bytes(note), kName, pushed);

    // Both threads must arrive before either goes on, which makes the two writes overlap as far as
    // possible.
    std::latch start(2);
    std::thread pusher([&] {
      start.arrive_and_wait();
      EXPECT_EQ(apply(*db, {{note, state}}), 1u);
    });
    start.arrive_and_wait();
    auto committed = db->apply_commit(std::move(commit), local);
    // Joined before the assertion, because leaving the function with a running std::thread would
    // end the process.
    pusher.join();
    ASSERT_TRUE(committed.has_value()) << committed.error().message;
    // The texts carry the round number, so a value left from the round before counts as lost.
    // Losses are counted and not asserted here, so the final message shows how often it happened.
    if (read(kName) != pushed || read(kDescription) != written) ++lost;
  }
  EXPECT_EQ(lost, 0) << "rounds of 200 that lost an edit";
}

TEST(ImportScope, TheSourceIsSeenOnlyInsideTheScope) {
  EXPECT_EQ(ws_apply::current_import_source(), std::nullopt);
  ws_apply::import_scope({"hub"}, [] {
    EXPECT_EQ(ws_apply::current_import_source(), "hub");
    // An inner scope without a source hides the outer one instead of inheriting it, and the outer
    // one is back when the inner scope ends.
    ws_apply::import_scope({}, [] { EXPECT_EQ(ws_apply::current_import_source(), std::nullopt); });
    EXPECT_EQ(ws_apply::current_import_source(), "hub");
  });
  EXPECT_EQ(ws_apply::current_import_source(), std::nullopt);
}

}  // namespace
}  // namespace quillet::testing
