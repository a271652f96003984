// The rewrite of legacy identifiers in an older file: every table and key
// shape it touches, collisions, what is left alone, a file with nothing to
// do, and an interrupted run that still rebuilds the indexes next time.
#include "db_support.hpp"
#include "failing_kv.hpp"
#include "log/capture.hpp"
#include "quillet/db/canonical_scheme.hpp"
#include "quillet/db/encoding.hpp"
#include "quillet/kv/memory_kv_store.hpp"

namespace quillet::testing {
namespace {

using db::Tree;
using namespace std::string_literals;

const std::string kName = vocab("/properties/name");

// Encodes with the store's own encoder, so a rewritten row can be compared byte for byte with the
// map it should have become.
std::string propvals(std::string name, std::optional<std::string> parent = std::nullopt) {
  PropVals map;
  map.emplace(kName, Value::string(std::move(name)));
  if (parent) map.emplace(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(*parent)));
  return db::encode_propvals(map).value();
}

// The rows live in the memory store, which outlasts a Db made over it: a test can lose its Db to a
// failed opening and make another on the same data. The Db comes last because it is built from the
// members above it.
struct CanonicalScheme : ::testing::Test {
  std::shared_ptr<db::MemoryKvStore> memory = std::make_shared<db::MemoryKvStore>();
  std::shared_ptr<FailingKv> faulty = std::make_shared<FailingKv>(memory);
  test_support::TempDir dir;
  std::unique_ptr<Db> db = Db::from_kv(dir.path(), faulty, std::nullopt);

  // Writes straight to the key-value layer, past the indexes, so a resource put here can't be
  // found by a query until the indexes are rebuilt.
  void put(Tree tree, std::string key, std::string value) {
    ASSERT_TRUE(db->kv()->insert(tree, key, value).has_value());
  }
  std::optional<std::string> row(Tree tree, const std::string& key) { return db->kv()->get(tree, key).value(); }
  std::size_t named(std::string name) {
    return db->query(Query::new_prop_val(kName, std::move(name))).value().count;
  }
};

TEST_F(CanonicalScheme, RewritesEveryKeyShapeAndLeavesTheRestAlone) {
  // The s suffix keeps the zero bytes, where a plain C string would end at the first one. This
  // tail of the key has to come through the rewrite unchanged.
  const std::string sig = "\0\1\2\3\4\5\6\7\0sig"s;
  // r1 is legacy in its key and in its parent, r2 only in its parent. r3 exists under both
  // schemes, and the canonical row must win. r4's value can't be decoded and is left as it is.
  put(Tree::ResourcesV3, "did:qd:r1", propvals("one", "did:qd:p"));
  put(Tree::ResourcesV3, "quillet:r2", propvals("two", "did:qd:p"));
  put(Tree::ResourcesV3, "did:qd:r3", propvals("legacy three"));
  put(Tree::ResourcesV3, "quillet:r3", propvals("three"));
  put(Tree::ResourcesV3, "quillet:r4", "not a property map");
  put(Tree::CrdtSnapshots, "did:qd:r1", "snapshot");
  put(Tree::DidMapping, "did:qd:m", "did:qd:x");
  // The prefix is matched exactly: the bare prefix with nothing after it counts, while upper case
  // doesn't, nor does the text without its last colon.
  put(Tree::DidMapping, "did:qd:", "kept");
  put(Tree::DidMapping, "DID:QD:upper", "did:qd:y");
  put(Tree::DidMapping, "did:qd", "short");
  put(Tree::EnvelopesV1, "did:qd:e" + sig, "envelope");
  put(Tree::PluginMeta, "tombstone:did:qd:t", "");
  // An outbox key is two parts with a zero byte between them, each rewritten on its own. Without
  // that byte the key is left alone, whatever it begins with.
  put(Tree::OutboxV1, "did:qd:a\0did:qd:b"s, "both");
  put(Tree::OutboxV1, "x\0did:qd:b"s, "second");
  put(Tree::OutboxV1, "did:qd:nozero", "none");
  logging::CaptureSink capture;
  ASSERT_TRUE(canonical_scheme::migrate_if_needed(*db).has_value());

  const std::optional<std::string> gone;
  const struct {
    Tree tree;
    std::string key;
    std::optional<std::string> value;
  } expected[] = {
      {Tree::ResourcesV3, "did:qd:r1", gone},
      {Tree::ResourcesV3, "quillet:r1", propvals("one", "quillet:p")},
      {Tree::ResourcesV3, "quillet:r2", propvals("two", "quillet:p")},
      {Tree::ResourcesV3, "did:qd:r3", gone},
      {Tree::ResourcesV3, "quillet:r3", propvals("three")},
      {Tree::ResourcesV3, "quillet:r4", "not a property map"},
      {Tree::CrdtSnapshots, "did:qd:r1", gone},
      {Tree::CrdtSnapshots, "quillet:r1", "snapshot"},
      {Tree::DidMapping, "quillet:m", "quillet:x"},
      {Tree::DidMapping, "quillet:", "kept"},
      {Tree::DidMapping, "did:qd:", gone},
      {Tree::DidMapping, "DID:QD:upper", "did:qd:y"},
      {Tree::DidMapping, "did:qd", "short"},
      {Tree::EnvelopesV1, "quillet:e" + sig, "envelope"},
      {Tree::EnvelopesV1, "did:qd:e" + sig, gone},
      {Tree::PluginMeta, "tombstone:quillet:t", ""},
      {Tree::PluginMeta, "tombstone:did:qd:t", gone},
      {Tree::OutboxV1, "quillet:a\0quillet:b"s, "both"},
      {Tree::OutboxV1, "x\0quillet:b"s, "second"},
      {Tree::OutboxV1, "did:qd:nozero", "none"},
      {Tree::PluginMeta, "canonical-scheme-v1", "1"},
      {Tree::PluginMeta, "canonical-scheme-index-pending", gone},
  };
  for (const auto& e : expected) EXPECT_EQ(row(e.tree, e.key), e.value) << static_cast<int>(e.tree) << " " << e.key;

  auto rebuilt = capture.find("Rebuilding indexes for the canonical scheme");
  ASSERT_EQ(rebuilt.size(), 1u);
  // The four are r1, r2 with its parent, the dropped legacy r3 and the snapshot.
  EXPECT_EQ(rebuilt[0].field("rewritten"), "4");
  auto keys = capture.find("Rewrote did:qd: mapping / envelope / tombstone / outbox keys to quillet:");
  ASSERT_EQ(keys.size(), 1u);
  // Two mappings, the envelope, the tombstone and two outbox keys; the rows whose keys don't match
  // aren't counted.
  EXPECT_EQ(keys[0].field("rewritten"), "6");
  EXPECT_EQ(named("one"), 1u);
  EXPECT_EQ(named("legacy three"), 0u);

  // Done: a later run reads the marker and nothing else.
  put(Tree::DidMapping, "did:qd:late", "did:qd:z");
  ASSERT_TRUE(canonical_scheme::migrate_if_needed(*db).has_value());
  EXPECT_EQ(row(Tree::DidMapping, "did:qd:late"), "did:qd:z");
}

TEST_F(CanonicalScheme, FileWithoutLegacyIdentifiersIsOnlyMarked) {
  put(Tree::ResourcesV3, "quillet:r1", propvals("one", "quillet:p"));
  put(Tree::DidMapping, "quillet:m", "did:qd:x");  // a text value alone under a canonical key
  logging::CaptureSink capture;
  ASSERT_TRUE(canonical_scheme::migrate_if_needed(*db).has_value());
  EXPECT_TRUE(capture.find("Rebuilding indexes for the canonical scheme").empty());
  EXPECT_TRUE(capture.find("Rewrote did:qd: mapping / envelope / tombstone / outbox keys to quillet:").empty());
  EXPECT_EQ(row(Tree::PluginMeta, "canonical-scheme-v1"), "1");
  EXPECT_EQ(named("one"), 0u);  // no rebuild was due
}

TEST_F(CanonicalScheme, InterruptedRunRebuildsTheIndexesNextTime) {
  put(Tree::ResourcesV3, "did:qd:r1", propvals("one"));
  put(Tree::DidMapping, "did:qd:m", "v");
  faulty->fail_insert(Tree::DidMapping, 1);
  // Opening takes the Db over, so after the failure there is none left, and a new one is made
  // below on the same rows.
  auto failed = Db::open(std::move(db));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "injected failure");
  db = Db::from_kv(dir.path(), faulty, std::nullopt);
  // The resources were already rewritten when the mapping failed. This row remembers for the next
  // run that the indexes still have to follow.
  EXPECT_EQ(row(Tree::PluginMeta, "canonical-scheme-index-pending"), "1");
  EXPECT_EQ(row(Tree::PluginMeta, "canonical-scheme-v1"), std::nullopt);

  logging::CaptureSink capture;
  ASSERT_TRUE(canonical_scheme::migrate_if_needed(*db).has_value());
  auto rebuilt = capture.find("Rebuilding indexes for the canonical scheme");
  ASSERT_EQ(rebuilt.size(), 1u);
  // Nothing is left to rewrite among the resources, so the count is 0; the rebuild is due only
  // because of the pending row.
  EXPECT_EQ(rebuilt[0].field("rewritten"), "0");
  EXPECT_EQ(row(Tree::DidMapping, "quillet:m"), "v");
  EXPECT_EQ(row(Tree::PluginMeta, "canonical-scheme-index-pending"), std::nullopt);
  EXPECT_EQ(named("one"), 1u);
}

}  // namespace
}  // namespace quillet::testing
