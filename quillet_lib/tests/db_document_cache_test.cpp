// The store's kept documents: a read after any kind of write gives the
// written state, whichever path wrote it, and the kept documents stay
// within their byte bound.
#include <malloc.h>

#include <functional>

#include "db_support.hpp"
#include "quillet/crdt/crdt_doc.hpp"
#include "quillet/db/document_cache.hpp"
#include "quillet/sync/ws_apply.hpp"

namespace quillet::testing {
namespace {

const std::string kName = vocab("/properties/name");
const std::string kDescription = vocab("/properties/description");

struct DocumentCacheTest : DbFixture {
  std::string drive;

  void SetUp() override {
    DbFixture::SetUp();
    seed_schema(*db);
    auto made = db->ensure_private_drive();
    ASSERT_TRUE(made.has_value()) << made.error().message;
    drive = *made;
  }
  std::string create(std::string_view name) {
    auto subject = db->create_resource(vocab("/classes/Folder"), drive, name);
    EXPECT_TRUE(subject.has_value()) << subject.error().message;
    return subject.value_or("");
  }
  // A save as the store makes one: read, change, signed commit.
  void save(Db& store, const std::string& subject, const std::string& property, const std::string& text) {
    auto resource = store.get_resource(Subject::from_raw(subject));
    ASSERT_TRUE(resource.has_value()) << resource.error().message;
    ASSERT_TRUE(resource->set_unsafe(property, Value::string(text)).has_value());
    auto saved = resource->save_locally(store);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
  }
  std::optional<std::string> read(Db& store, const std::string& subject, const std::string& property) {
    auto resource = store.get_resource(Subject::from_raw(subject));
    if (!resource) return std::nullopt;
    auto value = resource->get(property);
    if (!value) return std::nullopt;
    return value->get().to_string();
  }
  // The stored snapshot of `subject` with one more change by another peer.
  Bytes changed_elsewhere(Db& store, const std::string& subject, const std::string& property, const std::string& text) {
    auto snapshot = store.get_crdt_snapshot_bytes(subject);
    EXPECT_TRUE(snapshot.has_value());
    QuilletCrdtDoc doc = QuilletCrdtDoc::from_snapshot(snapshot.value_or(Bytes{})).value();
    EXPECT_TRUE(doc.set_property(property, Value::string(text)).has_value());
    return doc.export_snapshot();
  }
};

TEST_F(DocumentCacheTest, AReadAfterAnyWriteGivesTheWrittenState) {
  struct Case {
    std::string name;
    // Writes "elsewhere" as the description of `subject` by another path
    // than this store's commits; false when the resource is gone after it.
    std::function<bool(const std::string& subject)> write;
  };
  const std::vector<Case> cases = {
      {"sync apply",
       [&](const std::string& subject) {
         std::vector<protocol::SyncPushEntry> entries{
             {subject, changed_elsewhere(*db, subject, kDescription, "elsewhere")}};
         EXPECT_EQ(ws_apply::apply_state_updates(*db, entries, false, std::nullopt), 1u);
         return true;
       }},
      {"a row rewritten underneath, as a migration does",
       [&](const std::string& subject) {
         const Bytes bytes = changed_elsewhere(*db, subject, kDescription, "elsewhere");
         EXPECT_TRUE(db->kv()->insert(db::Tree::CrdtSnapshots, db::canonical_key(subject), std::string(bytes.begin(), bytes.end())));
         return true;
       }},
      {"destroy",
       [&](const std::string& subject) {
         auto resource = db->get_resource(Subject::from_raw(subject));
         EXPECT_TRUE(resource.has_value());
         EXPECT_TRUE(resource->destroy(*db).has_value());
         return false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string subject = create(c.name);
    EXPECT_EQ(read(*db, subject, kName), c.name);
    save(*db, subject, kName, "saved");
    EXPECT_EQ(read(*db, subject, kName), "saved");
    EXPECT_EQ(read(*db, subject, kDescription), std::nullopt);

    if (c.write(subject)) {
      EXPECT_EQ(read(*db, subject, kDescription), "elsewhere");
      EXPECT_EQ(read(*db, subject, kName), "saved");
      // And this store's next save builds on that state.
      save(*db, subject, kName, "saved again");
      EXPECT_EQ(read(*db, subject, kDescription), "elsewhere");
      EXPECT_EQ(read(*db, subject, kName), "saved again");
    } else {
      EXPECT_FALSE(db->get_resource(Subject::from_raw(subject)).has_value());
    }
  }
}

TEST_F(DocumentCacheTest, KeptDocumentsStayWithinTheirByteBound) {
  const std::string first = create("first");
  const std::string second = create("second");
  for (const auto& subject : {first, second}) EXPECT_EQ(read(*db, subject, kName), subject == first ? "first" : "second");
  db::DocumentCache& cache = db->document_cache();
  ASSERT_GE(cache.size(), 2u);

  // A bound just below what is kept: the least recently used go until it holds.
  const std::size_t before = cache.size();
  const std::size_t bound = cache.bytes() - 1;
  cache.set_max_bytes(bound);
  EXPECT_LT(cache.size(), before);
  EXPECT_LE(cache.bytes(), bound);
  EXPECT_EQ(read(*db, second, kName), "second");
  cache.set_max_bytes(0);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);

  // Nothing is kept beyond the bound, and reads still give the state.
  save(*db, first, kName, "renamed");
  EXPECT_EQ(read(*db, first, kName), "renamed");
  EXPECT_EQ(cache.size(), 0u);
}

// What a kept document really takes on the heap, beside what the cache
// counts for it: records saved again and again as the player store saves
// progress (a JSON text and a revision), and one long text edited often.
TEST_F(DocumentCacheTest, CountsWhatAKeptDocumentHoldsOnTheHeap) {
  const std::string kData = vocab("/properties/data");
  const std::string kRevision = vocab("/properties/revision");
  struct Case {
    std::string name;
    int saves;
    std::function<void(Resource&, int)> change;
  };
  const std::vector<Case> cases{
      {"progress x200", 200,
       [&](Resource& r, int n) {
         ASSERT_TRUE(r.set_unsafe(kData, Value::string(R"({"level":)" + std::to_string(n / 50) + R"(,"coins":)" +
                                                       std::to_string(n * 3) + R"(,"inventory":["item-)" +
                                                       std::to_string(n % 40) + R"("]})"))
                         .has_value());
         ASSERT_TRUE(r.set_unsafe(kRevision, Value::integer(n)).has_value());
       }},
      {"progress x800", 800, {}},
      {"long text x300", 300,
       [&](Resource& r, int n) {
         std::string text;
         for (int i = 0; i < 40 + n % 7; ++i) text += "line " + std::to_string(i * n) + " of a long description\n";
         ASSERT_TRUE(r.set_unsafe(kDescription, Value::string(text)).has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& change = c.change ? c.change : cases[0].change;
    const std::string subject = create(c.name);
    for (int n = 1; n <= c.saves; ++n) {
      auto resource = db->get_resource(Subject::from_raw(subject));
      ASSERT_TRUE(resource.has_value());
      change(*resource, n);
      ASSERT_TRUE(resource->save_locally(*db).has_value());
    }
    auto snapshot = db->get_crdt_snapshot_bytes(subject);
    ASSERT_TRUE(snapshot.has_value());
    db->document_cache().set_max_bytes(0);
    crdt::Doc::forget_kept();
    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    std::optional<QuilletCrdtDoc> held = QuilletCrdtDoc::from_snapshot(*snapshot).value();
    const std::size_t used = mallinfo2().uordblks - before;
    const std::size_t counted = db::DocumentCache::cost_of(*snapshot) - snapshot->size();
    std::printf("%s: snapshot %zu used %zu counted %zu (%.1f per byte)\n", c.name.c_str(), snapshot->size(), used,
                counted, double(used) / double(snapshot->size()));
    EXPECT_GT(counted, used * 3 / 4);
    EXPECT_LT(counted, used * 4 / 3);
    db->document_cache().set_max_bytes(db::DocumentCache::kDefaultMaxBytes);
  }
}

TEST(DocumentCache, EvictsTheLeastRecentlyUsedAndAnswersOnlyForItsBytes) {
  auto snapshot_of = [](const std::string& text, QuilletCrdtDoc& doc) {
    EXPECT_TRUE(doc.set_property("p", Value::string(text)).has_value());
    return doc.export_snapshot();
  };
  QuilletCrdtDoc a, b, c;
  const Bytes sa = snapshot_of("a", a), sb = snapshot_of("b", b), sc = snapshot_of("c", c);
  // What this thread kept of those exports counts in the bound too.
  crdt::Doc::forget_kept();
  const auto cost = [](const Bytes& s) { return 1 + db::DocumentCache::cost_of(s); };
  // Room for "a" and either other one.
  const std::size_t bound = cost(sa) + std::max(cost(sb), cost(sc));
  db::DocumentCache cache(bound);
  cache.put("a", sa, a.fork());
  cache.put("b", sb, b.fork());
  EXPECT_EQ(cache.bytes(), cost(sa) + cost(sb));
  // "a" is used, so "b" is the one that makes room for "c".
  ASSERT_TRUE(cache.find("a", sa).has_value());
  cache.put("c", sc, c.fork());
  EXPECT_TRUE(cache.find("a", sa).has_value());
  EXPECT_FALSE(cache.find("b", sb).has_value());
  auto found = cache.find("c", sc);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->get_string_property("p"), "c");
  EXPECT_EQ(cache.bytes(), cost(sa) + cost(sc));

  // Other bytes under a kept key (a write that did not come through the
  // cache) find nothing, and drop the entry.
  EXPECT_FALSE(cache.find("a", sb).has_value());
  EXPECT_FALSE(cache.find("a", sa).has_value());
  // An entry that alone passes the bound is not kept.
  db::DocumentCache small(cost(sa) - 1);
  small.put("a", sa, a.fork());
  EXPECT_EQ(small.size(), 0u);
}

}  // namespace
}  // namespace quillet::testing
