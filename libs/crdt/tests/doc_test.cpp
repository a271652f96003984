#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "crdt/doc.hpp"

namespace crdt {
namespace {

Doc with_peer(PeerId peer) {
  Doc d;
  EXPECT_TRUE(d.set_peer_id(peer));
  return d;
}

void sync(Doc& from, Doc& to) { ASSERT_TRUE(to.import(from.export_updates(to.oplog_vv()))); }

TEST(Value, EqualityIsDeepAndBitwiseForFloats) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Value(nan), Value(nan));
  EXPECT_NE(Value(0.0), Value(-0.0));
  EXPECT_NE(Value(std::int64_t{1}), Value(1.0));
  EXPECT_EQ(Value(ValueMap{{"a", ValueList{1, "x"}}}), Value(ValueMap{{"a", ValueList{1, "x"}}}));
  EXPECT_NE(Value(ValueMap{{"a", ValueList{1, "x"}}}), Value(ValueMap{{"a", ValueList{1, "y"}}}));
  EXPECT_EQ(debug_string(Value(ValueMap{{"a", ValueList{1, "x\"", nullptr, 2.0, true}}})),
            R"(Map({"a": List([I64(1), String("x\""), Null, Double(2.0), Bool(true)])}))");
  EXPECT_EQ(debug_string(Value(Bytes{1, 2})), "Binary([1, 2])");
}

TEST(Doc, MapsTextsAndListsReadBackAndCarryOverInBlobs) {
  Doc a = with_peer(1);
  auto props = a.get_map("properties");
  ASSERT_TRUE(props.insert("name", "Ann"));
  ASSERT_TRUE(props.insert("age", 7));
  ASSERT_TRUE(props.insert("nested", ValueMap{{"x", ValueList{1.5, Bytes{9}}}}));
  auto child = props.insert_container("tags", ContainerType::List);
  ASSERT_TRUE(child);
  auto tags = a.list(*child);
  ASSERT_TRUE(tags);
  ASSERT_TRUE(tags->push("red"));
  ASSERT_TRUE(tags->insert(0, "blue"));
  auto inner = tags->push_container(ContainerType::Map);
  ASSERT_TRUE(inner);
  ASSERT_TRUE(a.map(*inner)->insert("k", false));
  auto text = a.get_text("body");
  ASSERT_TRUE(text.insert(0, "héllo"));
  ASSERT_TRUE(text.insert(5, " wörld"));
  ASSERT_TRUE(text.remove(0, 1));
  ASSERT_TRUE(text.insert(0, "H"));
  EXPECT_EQ(text.to_string(), "Héllo wörld");
  EXPECT_EQ(text.size(), 11u);
  ASSERT_TRUE(props.remove("age"));

  ValueMap expected_props{{"name", "Ann"},
                          {"nested", ValueMap{{"x", ValueList{1.5, Bytes{9}}}}},
                          {"tags", ValueList{"blue", "red", ValueMap{{"k", false}}}}};
  EXPECT_EQ(props.deep_value(), expected_props);
  EXPECT_TRUE(props.get("tags")->is_container());
  EXPECT_EQ(props.keys(), (std::vector<std::string>{"name", "nested", "tags"}));

  Doc b;
  auto status = b.import(a.export_snapshot());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(status->pending);
  EXPECT_EQ(b.deep_value(), a.deep_value());
  EXPECT_EQ(b.deep_value(), (ValueMap{{"properties", expected_props}, {"body", "Héllo wörld"}}));
  EXPECT_TRUE(b.has_root("body", ContainerType::Text));
  EXPECT_FALSE(b.has_root("other", ContainerType::Text));
  EXPECT_EQ(b.get_map("never").deep_value(), ValueMap{});
  EXPECT_EQ(b.oplog_vv(), a.oplog_vv());
  EXPECT_EQ(b.oplog_frontiers(), a.oplog_frontiers());
  EXPECT_EQ(b.export_snapshot(), a.export_snapshot());
}

TEST(Doc, WritesAreRefusedWithClearErrors) {
  Doc d;
  auto list = d.get_list("l");
  auto text = d.get_text("t");
  EXPECT_EQ(list.insert(1, 1).error().message, "index 1 is out of bounds (length 0)");
  EXPECT_EQ(text.remove(0, 1).error().kind, ErrorKind::OutOfBounds);
  EXPECT_EQ(text.insert(0, "\xff").error().message, "invalid UTF-8 text");
  auto ref = d.get_map("m").insert("x", ContainerId::root("m", ContainerType::Map));
  EXPECT_EQ(ref.error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(d.map(ContainerId::root("t", ContainerType::Text)).error().kind, ErrorKind::InvalidValue);
  auto reserved = d.set_peer_id(kReservedPeer);
  EXPECT_EQ(reserved.error().message, "the peer id 18446744073709551615 is reserved");
  EXPECT_FALSE(d.has_pending_ops());
}

TEST(Doc, CommitsMakeOneChangeEachAndNeverMerge) {
  Doc d = with_peer(42);
  d.set_record_timestamp(true);
  d.set_clock([] { return std::int64_t{1'700'000'000}; });
  d.commit_with_message("empty");  // no operations: no change
  EXPECT_TRUE(d.oplog_vv().empty());
  auto m = d.get_map("m");
  ASSERT_TRUE(m.insert("a", 1));
  ASSERT_TRUE(m.insert("b", 2));
  d.commit_with_message("first");
  ASSERT_TRUE(m.insert("c", 3));
  d.commit(CommitOptions{.message = "second", .timestamp = 5, .origin = "local"});
  ASSERT_TRUE(m.insert("d", 4));
  ASSERT_TRUE(d.set_peer_id(7));  // commits under peer 42 first
  ASSERT_TRUE(m.insert("e", 5));
  d.commit();

  VersionVector vv;
  vv.set(42, 4);
  vv.set(7, 1);
  EXPECT_EQ(d.oplog_vv(), vv);
  EXPECT_EQ(d.oplog_frontiers(), Frontiers({Id{7, 0}}));

  std::vector<ChangeMeta> walked;
  ASSERT_TRUE(d.walk_changes(d.oplog_frontiers(), [&](const ChangeMeta& c) {
    walked.push_back(c);
    return true;
  }));
  ASSERT_EQ(walked.size(), 4u);
  EXPECT_EQ(walked[0].id, (Id{7, 0}));
  EXPECT_EQ(walked[0].lamport, 4u);
  EXPECT_EQ(walked[1].id, (Id{42, 3}));
  EXPECT_EQ(walked[1].message, std::nullopt);
  EXPECT_EQ(walked[2].message, "second");
  EXPECT_EQ(walked[2].timestamp, 5);
  EXPECT_EQ(walked[3].message, "first");
  EXPECT_EQ(walked[3].timestamp, 1'700'000'000);
  EXPECT_EQ(walked[3].lamport, 0u);
  EXPECT_EQ(walked[3].len, 2);
  EXPECT_EQ(d.first_change()->id, walked[3].id);

  // Metadata survives a round trip.
  Doc copy;
  ASSERT_TRUE(copy.import(d.export_snapshot()));
  int count = 0;
  ASSERT_TRUE(copy.walk_changes(copy.oplog_frontiers(), [&](const ChangeMeta& c) {
    if (c.id == Id{42, 0}) {
      EXPECT_EQ(c.message, "first");
    }
    ++count;
    return true;
  }));
  EXPECT_EQ(count, 4);
  EXPECT_EQ(d.walk_changes(Frontiers({Id{9, 0}}), [](const ChangeMeta&) { return true; }).error().kind,
            ErrorKind::NotFound);
}

// The oldest change: of the lowest Lamport number, the first a full walk
// visits, also when two peers started the history concurrently.
TEST(Doc, FirstChangeIsTheOldestAWalkVisits) {
  EXPECT_FALSE(Doc().first_change());
  Doc a = with_peer(5);
  Doc b = with_peer(9);
  ASSERT_TRUE(a.get_map("m").insert("k", "a"));
  ASSERT_TRUE(b.get_map("m").insert("k", "b"));
  sync(a, b);
  ASSERT_TRUE(b.get_map("m").insert("k", "b2"));
  sync(b, a);
  for (Doc* d : {&a, &b}) {
    std::optional<ChangeMeta> oldest;
    ASSERT_TRUE(d->walk_changes(d->oplog_frontiers(), [&](const ChangeMeta& c) {
      if (!oldest || c.lamport < oldest->lamport) oldest = c;
      return true;
    }));
    auto first = d->first_change();
    ASSERT_TRUE(first && oldest);
    EXPECT_EQ(first->id, oldest->id);
    EXPECT_EQ(first->id, (Id{9, 0}));
  }
}

// Importing another document directly gives what importing its updates does:
// the same history, state, status and snapshot bytes, also when the receiver
// holds part of a change and numbers its containers differently; a document
// with other operations under the same ids is refused alike.
TEST(Doc, ImportFromADocumentEqualsImportingItsUpdates) {
  Doc a = with_peer(1);
  ASSERT_TRUE(a.get_text("t").insert(0, "abcd"));
  ASSERT_TRUE(a.get_map("m").insert("k", 1));
  a.commit();
  auto partial = a.fork_at(Frontiers({Id{1, 1}}));
  ASSERT_TRUE(partial);
  Doc b = with_peer(2);
  ASSERT_TRUE(b.get_list("l").push("own"));
  b.commit();
  sync(*partial, b);
  ASSERT_TRUE(a.get_map("m").insert("k", 2));
  a.commit();

  Doc direct = b.fork();
  Doc through_blob = b.fork();
  auto shared = direct.import_from(a);
  auto decoded = through_blob.import(a.export_updates(through_blob.oplog_vv()));
  ASSERT_TRUE(shared && decoded);
  EXPECT_EQ(shared->success, decoded->success);
  EXPECT_EQ(direct.oplog_vv(), through_blob.oplog_vv());
  EXPECT_EQ(direct.deep_value(), through_blob.deep_value());
  EXPECT_EQ(direct.export_snapshot(), through_blob.export_snapshot());
  EXPECT_TRUE(direct.import_from(a)->success.empty());

  Doc impostor = with_peer(1);
  ASSERT_TRUE(impostor.get_text("t").insert(0, "wxyz"));
  auto refused = b.fork().import_from(impostor);
  auto refused_blob = b.fork().import(impostor.export_updates(VersionVector()));
  ASSERT_FALSE(refused);
  ASSERT_FALSE(refused_blob);
  EXPECT_EQ(refused.error().kind, refused_blob.error().kind);
}

TEST(Doc, MapConflictsResolveByLamportThenPeer) {
  Doc a = with_peer(1);
  Doc b = with_peer(2);
  ASSERT_TRUE(a.get_map("m").insert("k", "a"));
  ASSERT_TRUE(b.get_map("m").insert("k", "b"));
  sync(a, b);
  sync(b, a);
  EXPECT_EQ(a.get_map("m").get("k"), Value("b"));  // same Lamport: higher peer wins
  ASSERT_TRUE(a.get_map("m").insert("k", "a2"));   // later Lamport wins
  sync(a, b);
  EXPECT_EQ(b.get_map("m").get("k"), Value("a2"));
  ASSERT_TRUE(b.get_map("m").remove("k"));
  sync(b, a);
  EXPECT_EQ(a.get_map("m").get("k"), std::nullopt);
}

// What a stretch of history writes under the keys of a root map: losing
// writes count, so do writes inside a container held under a key; the
// newest change of a version is its signer's last one.
TEST(Doc, KeysWrittenByAStretchOfHistory) {
  Doc a = with_peer(1);
  Doc b = with_peer(2);
  ASSERT_TRUE(a.get_map("m").insert("x", "a"));
  a.commit();
  const VersionVector born = a.oplog_vv();
  sync(a, b);
  // b writes "k" after a does: a's write of it loses, and still counts.
  ASSERT_TRUE(a.get_map("m").insert("k", "a"));
  a.commit();
  ASSERT_TRUE(b.get_map("m").insert("k", "b"));
  ASSERT_TRUE(b.get_map("m").insert("k", "b2"));
  b.commit();
  sync(b, a);
  EXPECT_EQ(a.get_map("m").get("k"), Value("b2"));
  auto list = a.get_map("m").insert_container("l", ContainerType::List);
  ASSERT_TRUE(list);
  a.commit();
  const VersionVector made = a.oplog_vv();
  ASSERT_TRUE(a.list(*list)->push(Value("item")));
  ASSERT_TRUE(a.get_map("other").insert("y", "a"));
  a.commit();

  VersionVector mine_from, mine_to;
  mine_from.set(1, born.get(1));
  mine_to.set(1, a.oplog_vv().get(1));
  EXPECT_EQ(a.root_map_keys_written(mine_from, mine_to, "m"), (std::set<std::string>{"k", "l"}));
  EXPECT_EQ(a.root_map_keys_written(made, a.oplog_vv(), "m"), (std::set<std::string>{"l"}));
  EXPECT_EQ(a.root_map_keys_written(made, a.oplog_vv(), "other"), (std::set<std::string>{"y"}));
  EXPECT_EQ(a.root_map_keys_written(VersionVector(), born, "m"), (std::set<std::string>{"x"}));
  // Counters the history lacks are not known to write nothing.
  VersionVector beyond = a.oplog_vv();
  beyond.set(3, 5);
  EXPECT_EQ(a.root_map_keys_written(a.oplog_vv(), beyond, "m"), std::nullopt);

  auto newest = a.newest_change(a.oplog_vv());
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, (Id{1, made.get(1)}));
  EXPECT_EQ(newest->len, a.oplog_vv().get(1) - made.get(1));
  newest = a.newest_change(born);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, (Id{1, 0}));
  EXPECT_EQ(a.newest_change(VersionVector()), std::nullopt);
}

TEST(Doc, ConcurrentTextInsertsDoNotInterleave) {
  Doc a = with_peer(1);
  ASSERT_TRUE(a.get_text("t").insert(0, "ac"));
  Doc b = with_peer(2);
  sync(a, b);
  ASSERT_TRUE(a.get_text("t").insert(1, "XXX"));
  ASSERT_TRUE(b.get_text("t").insert(1, "yyy"));
  ASSERT_TRUE(b.get_text("t").remove(0, 1));
  sync(a, b);
  sync(b, a);
  EXPECT_EQ(a.get_text("t").to_string(), b.get_text("t").to_string());
  EXPECT_EQ(a.get_text("t").to_string(), "yyyXXXc");
}

TEST(Doc, ImportIsIdempotentAndSetsAsideChangesWithMissingDeps) {
  Doc a = with_peer(1);
  auto t = a.get_text("t");
  ASSERT_TRUE(t.insert(0, "one"));
  a.commit();
  auto vv1 = a.oplog_vv();
  ASSERT_TRUE(t.insert(3, " two"));
  a.commit();
  auto vv2 = a.oplog_vv();
  ASSERT_TRUE(t.insert(0, ">"));
  a.commit();
  auto first = a.export_updates({});
  auto second = a.export_updates(vv1);  // overlaps the first blob
  auto third = a.export_updates(vv2);

  Doc b;
  auto pending = b.import(third);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->pending);
  EXPECT_TRUE(pending->success.empty());
  EXPECT_EQ(b.get_text("t").to_string(), "");
  auto done = b.import(first);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->pending);
  EXPECT_EQ((done->success.at(1)), (std::pair<Counter, Counter>{0, 8}));
  EXPECT_EQ(b.get_text("t").to_string(), ">one two");
  auto again = b.import(second);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->success.empty());
  EXPECT_EQ(b.export_snapshot(), a.export_snapshot());
}

TEST(Doc, CorruptBlobsAreRefusedAndChangeNothing) {
  Doc a = with_peer(3);
  ASSERT_TRUE(a.get_map("m").insert("k", "v"));
  ASSERT_TRUE(a.get_text("t").insert(0, "text"));
  auto blob = a.export_snapshot();
  auto meta = Doc::decode_blob_meta(blob, true);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->mode, BlobMode::Snapshot);
  EXPECT_EQ(meta->end, a.oplog_vv());
  EXPECT_EQ(meta->start, (std::map<PeerId, Counter>{{3, 0}}));

  Doc b = with_peer(4);
  ASSERT_TRUE(b.get_map("m").insert("mine", 1));
  b.commit();
  auto before = b.export_snapshot();
  for (std::size_t i = 0; i < blob.size(); ++i) {
    auto bad = blob;
    bad[i] ^= 0x20;
    EXPECT_FALSE(b.import(bad)) << "byte " << i;
    if (i >= 10) {
      EXPECT_EQ(Doc::decode_blob_meta(bad, true).error().kind, ErrorKind::ChecksumMismatch);
    }
  }
  for (std::size_t n = 0; n < blob.size(); ++n) {
    EXPECT_FALSE(b.import(std::span(blob).first(n))) << "length " << n;
  }
  std::vector<std::uint8_t> junk{'n', 'o', 'p', 'e'};
  EXPECT_EQ(b.import(junk).error().message, "decode error: not a CRDT blob");
  EXPECT_EQ(b.export_snapshot(), before);
  // Without verification a header still reads when only the body is damaged.
  auto bad = blob;
  bad.back() ^= 1;
  EXPECT_TRUE(Doc::decode_blob_meta(bad, false));
}

TEST(Doc, UpdatesSinceAVersionCarryOnlyNewChangesAndAHeaderRange) {
  Doc a = with_peer(10);
  ASSERT_TRUE(a.get_map("m").insert("x", 1));
  ASSERT_TRUE(a.get_map("m").insert("y", 2));
  auto vv = a.oplog_vv();
  ASSERT_TRUE(a.get_text("t").insert(0, "abc"));
  auto update = a.export_updates(vv);
  auto meta = Doc::decode_blob_meta(update, false);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->mode, BlobMode::Updates);
  EXPECT_EQ(meta->start, (std::map<PeerId, Counter>{{10, 2}}));
  EXPECT_EQ(meta->end.get(10), 5);
  EXPECT_EQ(a.export_updates(a.oplog_vv()).size(), Doc().export_snapshot().size());
}

// The encoder tells few keys apart by a scan and many by hashing, and takes
// the changes' own peers as its peer table unless other ids name more.
TEST(Doc, BlobsCarryAnyNumberOfKeysAndPeersNamedOutsideTheirChanges) {
  // Keys of equal length and last byte, told apart only by their start.
  const auto key = [](int i) { return std::to_string(i % 10) + "-key-" + std::to_string(i / 10) + "x"; };
  for (int keys : {1, 2, 16, 17, 40}) {
    SCOPED_TRACE(keys);
    Doc a = with_peer(900);
    for (int i = 0; i < keys; ++i) ASSERT_TRUE(a.get_map("m").insert(key(i), i));
    ASSERT_TRUE(a.get_text("t").insert(0, "abc"));
    a.commit();
    Doc b = with_peer(1000);
    sync(a, b);
    const VersionVector base = b.oplog_vv();
    // b's changes depend on a's, delete a's text and follow it: their ids name peer 900.
    ASSERT_TRUE(b.get_text("t").remove(1, 1));
    ASSERT_TRUE(b.get_text("t").insert(2, "d"));
    for (int i = 0; i < keys; i += 3) ASSERT_TRUE(b.get_map("m").insert(key(i), -i));
    auto list = b.get_list("l").push_container(ContainerType::Map);
    ASSERT_TRUE(list);
    ASSERT_TRUE(b.map(*list)->insert("k", 1));
    b.commit();
    Doc c = with_peer(1);
    ASSERT_TRUE(c.import(b.export_snapshot()));
    EXPECT_EQ(c.deep_value(), b.deep_value());
    ASSERT_TRUE(a.import(b.export_updates(base)));
    EXPECT_EQ(a.deep_value(), b.deep_value());
    EXPECT_EQ(a.oplog_vv(), b.oplog_vv());
  }
}

// A blob's header gives each peer's first counter and the end of its
// changes, however many peers wrote them and in whatever order they took turns.
TEST(Doc, BlobHeadersGiveEveryPeersRangeHoweverManyPeersWrote) {
  for (int peers : {1, 16, 17, 40}) {
    SCOPED_TRACE(peers);
    Doc hub = with_peer(1);
    std::vector<Doc> writers;
    for (int i = 0; i < peers; ++i) writers.push_back(with_peer(1000 + static_cast<PeerId>((i * 7919) % 97)));
    std::optional<Doc> at_half;
    VersionVector half;
    for (int round = 0; round < 6; ++round) {
      if (round == 3) {
        half = hub.oplog_vv();
        at_half = hub.fork();
      }
      for (int k = 0; k < peers; ++k) {
        Doc& writer = writers[static_cast<std::size_t>((k * 7 + round) % peers)];
        ASSERT_TRUE(writer.import(hub.export_updates(writer.oplog_vv())));
        ASSERT_TRUE(writer.get_map("m").insert("k", round * 100 + k));
        writer.commit();
        ASSERT_TRUE(hub.import(writer.export_updates(hub.oplog_vv())));
      }
    }
    // Every writer wrote one operation a round: counters 3 to 5 since `half`.
    auto update = hub.export_updates(half);
    auto meta = Doc::decode_blob_meta(update, true);
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->start.size(), static_cast<std::size_t>(peers));
    for (auto& writer : writers) {
      EXPECT_EQ(meta->start.at(writer.peer_id()), 3);
      EXPECT_EQ(meta->end.get(writer.peer_id()), 6);
    }
    ASSERT_TRUE(at_half->import(update));
    EXPECT_EQ(at_half->oplog_vv(), hub.oplog_vv());
    EXPECT_EQ(at_half->deep_value(), hub.deep_value());
  }
}

TEST(Doc, ForkAtPastFrontiersGivesThatVersion) {
  Doc a = with_peer(1);
  Doc b = with_peer(2);
  std::vector<std::pair<Frontiers, ValueMap>> versions;
  auto t = a.get_text("t");
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(t.insert(t.size(), "a" + std::to_string(round)));
    ASSERT_TRUE(a.get_map("m").insert("r", round));
    a.commit();
    versions.emplace_back(a.oplog_frontiers(), a.deep_value());
    sync(a, b);
    ASSERT_TRUE(b.get_text("t").insert(0, "b"));
    ASSERT_TRUE(b.get_list("l").push(round));
    b.commit();
    sync(b, a);
    versions.emplace_back(a.oplog_frontiers(), a.deep_value());
  }
  for (const auto& [frontiers, value] : versions) {
    auto fork = a.fork_at(frontiers);
    ASSERT_TRUE(fork);
    EXPECT_EQ(fork->deep_value(), value) << debug_string(frontiers);
    EXPECT_EQ(fork->oplog_frontiers(), frontiers);
  }
  // A non-maximal set of ids forks at the union of their pasts; a mid-change id
  // cuts the change.
  auto mid = a.fork_at(Frontiers({Id{1, 1}, Id{2, 0}}));
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->get_text("t").to_string(), "ba0");
  auto cut = a.fork_at(Frontiers({Id{1, 0}}));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->get_text("t").to_string(), "a");
  EXPECT_EQ(a.fork_at(Frontiers({Id{1, 999}})).error().kind, ErrorKind::NotFound);
  // The fork's own later edits merge back.
  ASSERT_TRUE(cut->get_text("t").insert(1, "!"));
  sync(*cut, a);
  sync(a, *cut);
  EXPECT_EQ(cut->deep_value(), a.deep_value());
}

TEST(Doc, VersionConversions) {
  Doc a = with_peer(1);
  Doc b = with_peer(2);
  ASSERT_TRUE(a.get_map("m").insert("x", 1));
  sync(a, b);
  ASSERT_TRUE(b.get_map("m").insert("y", 1));
  sync(b, a);
  auto vv = a.oplog_vv();
  EXPECT_EQ(a.vv_to_frontiers(vv), Frontiers({Id{2, 0}}));
  EXPECT_EQ(*a.frontiers_to_vv(Frontiers({Id{2, 0}})), vv);
  EXPECT_EQ(a.frontiers_to_vv(Frontiers({Id{3, 0}})).error().kind, ErrorKind::NotFound);
}

// The last snapshot is kept until the history changes: every local commit,
// every applied import and every waiting change that arrives shows in the
// next export.
TEST(Doc, SnapshotFollowsEveryChangeOfTheHistory) {
  Doc a = with_peer(1);
  Doc b = with_peer(2);
  ASSERT_TRUE(a.get_text("t").insert(0, "ab"));
  auto first = a.export_snapshot();
  EXPECT_EQ(a.export_snapshot(), first);
  ASSERT_TRUE(b.import(first));
  ASSERT_TRUE(b.import(first));
  auto base = b.oplog_vv();
  ASSERT_TRUE(b.get_text("t").insert(2, "c"));
  b.commit();
  auto second = b.export_updates(base);
  auto base2 = b.oplog_vv();
  ASSERT_TRUE(b.get_text("t").insert(3, "d"));
  b.commit();
  auto third = b.export_updates(base2);

  ASSERT_TRUE(a.import(third).value().pending);
  EXPECT_EQ(a.export_snapshot(), first);
  ASSERT_TRUE(a.import(second));
  auto merged = a.export_snapshot();
  EXPECT_NE(merged, first);
  EXPECT_EQ(merged, b.export_snapshot());
  ASSERT_TRUE(a.get_text("t").remove(0, 1));
  Doc c;
  ASSERT_TRUE(c.import(a.export_snapshot()));
  EXPECT_EQ(c.get_text("t").to_string(), "bcd");
}

// A fork is an independent document with the same history and state: edits
// on either side stay there until they are exchanged, and then both agree.
TEST(Doc, ForkIsAnIndependentCopyOfTheWholeDocument) {
  Doc a = with_peer(1);
  auto text = a.get_text("t");
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(text.insert(static_cast<std::size_t>(i * 7) % (text.size() + 1), "xy"));
  ASSERT_TRUE(text.remove(10, 50));
  auto list = a.list(*a.get_map("m").insert_container("l", ContainerType::List));
  ASSERT_TRUE(list->push("one"));
  ASSERT_TRUE(text.insert(0, "open"));  // still in the open transaction

  Doc b = a.fork();
  EXPECT_NE(b.peer_id(), a.peer_id());
  EXPECT_FALSE(a.has_pending_ops());
  EXPECT_EQ(b.deep_value(), a.deep_value());
  EXPECT_EQ(b.oplog_vv(), a.oplog_vv());
  EXPECT_EQ(b.export_snapshot(), a.export_snapshot());

  auto base = a.oplog_vv();
  const auto base_snapshot = a.export_snapshot();
  // Forks share the history until one of them commits: one left alone keeps
  // the version it was made at while the others go on.
  Doc untouched = b.fork();
  ASSERT_TRUE(a.get_text("t").insert(3, "A"));
  ASSERT_TRUE(a.list(list->id())->push("two"));
  ASSERT_TRUE(b.get_text("t").insert(3, "B"));
  ASSERT_TRUE(b.get_text("t").remove(100, 20));
  EXPECT_NE(a.get_text("t").to_string(), b.get_text("t").to_string());
  EXPECT_EQ(a.oplog_vv().get(b.peer_id()), 0);
  EXPECT_EQ(b.oplog_vv().get(a.peer_id()), base.get(a.peer_id()));
  EXPECT_EQ(untouched.oplog_vv(), base);
  EXPECT_EQ(untouched.export_snapshot(), base_snapshot);
  ASSERT_TRUE(a.import(b.export_updates(base)));
  ASSERT_TRUE(b.import(a.export_updates(base)));
  EXPECT_EQ(a.deep_value(), b.deep_value());
  Doc fresh;
  ASSERT_TRUE(fresh.import(a.export_snapshot()));
  EXPECT_EQ(fresh.deep_value(), a.deep_value());
}


// The snapshot of `doc`'s history as it encodes anew: replayed into another
// document and exported on a thread that exported nothing before.
std::vector<std::uint8_t> encoded_anew(Doc& doc) {
  auto copy = doc.fork_at(doc.oplog_frontiers());
  EXPECT_TRUE(copy);
  std::vector<std::uint8_t> out;
  std::thread([&] { out = copy->export_snapshot(); }).join();
  return out;
}

// Every import path takes another document's history only when each change
// it holds under the same ids is that very change, and a document's export
// is always the encoding of the changes it holds: it keeps an imported
// snapshot's bytes only when it ends up holding that snapshot's changes.
TEST(Doc, EveryImportPathTakesOnlyTheSameChangesUnderOneId) {
  struct Path {
    const char* name;
    std::function<Result<ImportStatus>(Doc& into, Doc& from)> run;
  };
  const Path paths[] = {
      {"import_from", [](Doc& into, Doc& from) { return into.import_from(from); }},
      {"snapshot this thread exported", [](Doc& into, Doc& from) { return into.import(from.export_snapshot()); }},
      {"snapshot decoded",
       [](Doc& into, Doc& from) {
         const auto blob = encoded_anew(from);
         std::optional<Result<ImportStatus>> status;
         std::thread([&] { status = into.import(blob); }).join();
         return *status;
       }},
      {"updates", [](Doc& into, Doc& from) { return into.import(from.export_updates(VersionVector())); }},
  };
  // Two documents writing as peer 7, one change per write: a value under
  // "k", with a message.
  using Writes = std::vector<std::pair<int, const char*>>;
  auto one_id = [](Writes into_writes, Writes from_writes) {
    return [=] {
      std::pair<Doc, Doc> docs{with_peer(7), with_peer(7)};
      for (auto [doc, writes] : {std::pair{&docs.first, &into_writes}, std::pair{&docs.second, &from_writes}})
        for (const auto& [value, message] : *writes) {
          EXPECT_TRUE(doc->get_map("m").insert("k", value));
          doc->commit_with_message(message);
        }
      return docs;
    };
  };
  // One change writing a text, then one setting a value, by peer 1; `into`
  // holds its history up to `cut`.
  auto cut_at = [](Counter cut) {
    return [=] {
      Doc from = with_peer(1);
      EXPECT_TRUE(from.get_text("t").insert(0, "abcd"));
      from.commit();
      EXPECT_TRUE(from.get_map("m").insert("k", 1));
      from.commit();
      return std::pair{from.fork_at(Frontiers({Id{1, cut}})).value(), std::move(from)};
    };
  };
  struct Case {
    const char* name;
    std::function<std::pair<Doc, Doc>()> make;  // into, from
    bool taken;
    bool same_changes = false;  // when taken: whether `into` then holds `from`'s very changes
  };
  const Case cases[] = {
      {"another write under the same ids, the source going further", one_id({{1, "x"}}, {{2, "x"}, {3, "x"}}), false},
      {"another write under the same ids, the source holding less", one_id({{1, "x"}, {3, "x"}}, {{2, "x"}}), false},
      {"the same write under another message", one_id({{1, "x"}}, {{1, "y"}, {3, "y"}}), false},
      {"the same operations cut into other changes", cut_at(1), true},
      {"part of the same history", cut_at(3), true, true},
  };
  for (const auto& c : cases) {
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(c.name) + ", " + path.name);
      auto [into, from] = c.make();
      (void)from.export_snapshot();  // the source keeps its snapshot, as a saved document does
      const auto before = into.export_snapshot();
      const auto value_before = into.deep_value();
      auto status = path.run(into, from);
      EXPECT_EQ(status.has_value(), c.taken);
      if (status.has_value() != c.taken) continue;
      if (!c.taken) {
        EXPECT_EQ(status.error().message, "the blob holds other operations under ids the document already holds");
        EXPECT_EQ(into.deep_value(), value_before);
        EXPECT_EQ(into.export_snapshot(), before);
        continue;
      }
      EXPECT_EQ(into.oplog_vv(), from.oplog_vv());
      EXPECT_EQ(into.deep_value(), from.deep_value());
      const auto exported = into.export_snapshot();
      EXPECT_EQ(exported, encoded_anew(into));
      // Equal histories give equal bytes; the same operations cut otherwise do not.
      EXPECT_EQ(exported == from.export_snapshot(), c.same_changes);
    }
  }
}

// A thread imports its own recent snapshots without decoding them; every
// import must still build what decoding builds, which another thread shows.
TEST(Doc, OwnSnapshotsImportAsDecodedOnes) {
  Doc a = with_peer(1);
  ASSERT_TRUE(a.get_text("t").insert(0, "hello"));
  ASSERT_TRUE(a.get_map("m").insert("k", 1));
  a.commit();
  Doc b = a.fork();
  auto list = b.list(*b.get_map("m").insert_container("l", ContainerType::List));
  ASSERT_TRUE(list->push("one"));
  ASSERT_TRUE(b.get_text("t").remove(1, 2));
  b.commit();
  const auto snapshot = b.export_snapshot();

  struct Target {
    const char* name;
    std::function<Doc()> make;
  };
  const Target targets[] = {
      {"empty", [] { return Doc(); }},
      {"holding part of the history", [&] { return a.fork(); }},
      {"with containers of its own first", [] {
         Doc d = with_peer(9);
         EXPECT_TRUE(d.get_map("own").insert("x", true));
         d.commit();
         return d;
       }},
  };
  for (const auto& target : targets) {
    auto import_into = [&](Doc& d) {
      ASSERT_TRUE(d.set_peer_id(7));
      ASSERT_TRUE(d.import(snapshot)) << target.name;
      ASSERT_TRUE(d.get_map("m").insert("after", 2)) << target.name;  // the imported state takes edits
      d.commit();
    };
    Doc here = target.make();
    Doc there = target.make();
    import_into(here);
    std::thread([&] { import_into(there); }).join();
    EXPECT_EQ(here.deep_value(), there.deep_value()) << target.name;
    EXPECT_EQ(here.get_text("t").to_string(), "hlo") << target.name;
    EXPECT_TRUE(here.oplog_vv().includes(Id{b.peer_id(), 0})) << target.name;
    EXPECT_EQ(here.export_updates(a.oplog_vv()), there.export_updates(a.oplog_vv())) << target.name;
  }
  // A damaged copy of an own snapshot is decoded, and refused.
  auto damaged = snapshot;
  damaged.back() ^= 0x55;
  Doc fresh;
  EXPECT_FALSE(fresh.import(damaged));
}

// A value read from an own recent snapshot is the one an import gives: latest
// write per key (Lamport, then peer), deletions, child containers; a snapshot
// exported on another thread, or an update, is left to a real import.
TEST(Doc, OwnSnapshotsAnswerARootMapValueAsAnImportDoes) {
  Doc a = with_peer(1);
  Doc b = with_peer(2);
  ASSERT_TRUE(a.get_map("m").insert("k", "a"));
  ASSERT_TRUE(b.get_map("m").insert("k", "b"));
  ASSERT_TRUE(a.get_map("m").insert("gone", 1));
  ASSERT_TRUE(a.get_map("other").insert("k", "elsewhere"));
  sync(a, b);
  sync(b, a);
  ASSERT_TRUE(a.get_map("m").remove("gone"));
  ASSERT_TRUE(a.get_map("m").insert("later", 1));
  ASSERT_TRUE(a.get_map("m").insert("later", 2));
  ASSERT_TRUE(a.get_map("m").insert_container("child", ContainerType::List));
  a.commit();
  const auto snapshot = a.export_snapshot();
  Doc imported;
  ASSERT_TRUE(imported.import(snapshot));
  for (std::string_view key : {"k", "gone", "later", "child", "never"}) {
    auto read = Doc::exported_root_map_value(snapshot, "m", key);
    ASSERT_TRUE(read) << key;
    EXPECT_EQ(*read, imported.get_map("m").get(key)) << key;
  }
  EXPECT_EQ(imported.get_map("m").get("k"), Value("b"));
  auto absent = Doc::exported_root_map_value(snapshot, "absent", "k");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);

  std::vector<std::uint8_t> elsewhere;
  std::thread([&] { elsewhere = b.export_snapshot(); }).join();
  EXPECT_FALSE(Doc::exported_root_map_value(elsewhere, "m", "k"));
  EXPECT_FALSE(Doc::exported_root_map_value(a.export_updates(VersionVector()), "m", "k"));
}


// A record with thousands of saves exports a snapshot of a MiB or more on
// every save: such a snapshot is remembered too, while the thread's
// remembered snapshots together stay within their budget, the oldest going
// first.
TEST(Doc, LargeOwnSnapshotsAreRememberedWithinABudget) {
  std::mt19937 random(7);
  // A snapshot of about `mib` MiB: text that deflates little.
  auto snapshot_of = [&](std::uint64_t peer, double mib) {
    Doc doc = with_peer(peer);
    std::string text(512, ' ');
    const auto entries = static_cast<int>(mib * (1 << 20) / 384);
    for (int i = 0; i < entries; ++i) {
      for (char& c : text) c = static_cast<char>('!' + random() % 90);
      EXPECT_TRUE(doc.get_map("m").insert("k" + std::to_string(i), text));
    }
    doc.commit();
    return doc.export_snapshot();
  };
  const auto record = snapshot_of(1, 1.5);
  ASSERT_GT(record.size(), std::size_t{1} << 20);
  EXPECT_TRUE(Doc::exported_root_map_value(record, "m", "k0"));
  const auto larger = snapshot_of(2, 9);
  EXPECT_TRUE(Doc::exported_root_map_value(record, "m", "k0"));
  EXPECT_TRUE(Doc::exported_root_map_value(larger, "m", "k0"));
  const auto last = snapshot_of(3, 9);
  EXPECT_TRUE(Doc::exported_root_map_value(last, "m", "k0"));
  EXPECT_FALSE(Doc::exported_root_map_value(larger, "m", "k0"));
  EXPECT_FALSE(Doc::exported_root_map_value(record, "m", "k0"));
}


// What a thread keeps to export growing documents again cheaply is kept per
// document, for documents exported in turn, and counted; once the documents
// are gone it goes too, except for the few latest exports remembered for an
// import of the same bytes.
TEST(Doc, KeptExportStateIsPerDocumentAndGoesWithTheDocuments) {
  Doc::forget_kept();
  EXPECT_EQ(Doc::kept_bytes(), 0u);
  std::vector<Doc> docs;
  for (std::uint64_t peer = 1; peer <= 12; ++peer) docs.push_back(with_peer(peer));
  for (int round = 0; round < 40; ++round) {
    for (auto& doc : docs) {
      ASSERT_TRUE(doc.get_map("m").insert("k" + std::to_string(round), std::string(200, 'a' + round % 26)));
      doc.commit();
      doc.export_snapshot();
    }
  }
  const std::size_t kept = Doc::kept_bytes();
  EXPECT_GT(kept, 12 * 40 * 200u);
  docs.clear();
  Doc other = with_peer(99);
  ASSERT_TRUE(other.get_map("m").insert("k", 1));
  other.export_snapshot();
  EXPECT_LT(Doc::kept_bytes(), kept / 2);
  Doc::forget_kept();
  EXPECT_EQ(Doc::kept_bytes(), 0u);
}

// A document that writes without a given id draws one: an id some dropped
// document wrote under, when its history holds every change made under it
// (so the counters go on where they stopped), else a new one. The save cycle
// of one record (fork the stored state, write, store, drop) so keeps to one
// id instead of drawing one more per write.
TEST(Doc, WritingCyclesOfOneHistoryGoOnUnderTheIdTheyReleased) {
  Doc stored;
  ASSERT_TRUE(stored.get_map("p").insert("n", 0));
  std::set<PeerId> writers;
  for (int i = 1; i <= 20; ++i) {
    Doc writer = stored.fork();
    ASSERT_TRUE(writer.get_map("p").insert("n", i));
    EXPECT_NE(writer.peer_id(), stored.peer_id());
    writers.insert(writer.peer_id());
    ASSERT_TRUE(stored.import(writer.export_snapshot()));
  }
  EXPECT_EQ(writers.size(), 1u);
  // A history that lacks the released id's last change gets a new id: it
  // would write other operations under counters already used.
  Doc behind = stored.fork();
  {
    Doc writer = stored.fork();
    ASSERT_TRUE(writer.get_map("p").insert("n", 21));
    writer.commit();
  }
  ASSERT_TRUE(behind.get_map("p").insert("n", 22));
  EXPECT_EQ(writers.count(behind.peer_id()), 0u);
}

// However documents are forked, written, merged and dropped, on several
// threads at once and from one shared history, no two live documents hold
// one id, and no id and counter is ever written twice: every export ever
// made imports into one document without a conflict.
TEST(Doc, NoTwoLiveDocumentsShareADrawnId) {
  Doc root;
  ASSERT_TRUE(root.get_map("p").insert("n", -1));
  const auto start = root.export_snapshot();
  constexpr int kThreads = 4;
  std::vector<std::vector<std::vector<std::uint8_t>>> exported(kThreads);
  std::vector<std::string> failures(kThreads);
  auto run = [&](int thread) {
    std::mt19937 rng(static_cast<unsigned>(thread) + 1);
    std::vector<std::optional<Doc>> docs(6);
    for (auto& d : docs) {
      d.emplace();
      if (!d->import(start)) failures[thread] = "import of the start";
    }
    for (int step = 0; step < 600 && failures[thread].empty(); ++step) {
      auto& doc = docs[rng() % docs.size()];
      auto& other = docs[rng() % docs.size()];
      switch (rng() % 5) {
        case 0: doc.reset(); break;
        case 1:
          if (other) doc.emplace(other->fork());
          break;
        case 2:
          if (doc && other && !doc->import(other->export_snapshot())) failures[thread] = "merge";
          break;
        default:
          if (!doc) break;
          if (!doc->get_map("p").insert("n", step)) failures[thread] = "write";
          exported[thread].push_back(doc->export_snapshot());
      }
      std::set<PeerId> live;
      for (auto& d : docs)
        if (d && !live.insert(d->peer_id()).second) failures[thread] = "two live documents share an id";
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
  for (auto& t : threads) t.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  Doc witness;
  for (const auto& blobs : exported)
    for (const auto& blob : blobs) ASSERT_TRUE(witness.import(blob)) << "an id and counter written twice";
}

}  // namespace
}  // namespace crdt
