// The rebuild of the atom indexes at opening: its progress record, a fresh
// file, a full rebuild in pages, resuming after an interruption and an
// unreadable record.
#include <fmt/format.h>

#include "db_support.hpp"
#include "log/capture.hpp"
#include "quillet/db/index_key_migration.hpp"
#include "quillet/kv/memory_kv_store.hpp"

namespace quillet::testing {
namespace {

using index_keys::State;

TEST(IndexKeyState, WrittenCompactAndReadInEveryAcceptedForm) {
  // The value 255 in the cursor shows that it holds raw bytes: they are written as a list of
  // numbers, so a byte that is not valid text survives the round trip.
  const State nine{1000, 1234, {1, 2, 3, 4, 5, 6, 7, 8, 255}};
  EXPECT_EQ(index_keys::to_json(nine), R"({"done":1000,"total":1234,"cursor":[1,2,3,4,5,6,7,8,255]})");
  EXPECT_EQ(index_keys::to_json(State{0, 5, {}}), R"({"done":0,"total":5,"cursor":[]})");
  EXPECT_EQ(index_keys::from_json(index_keys::to_json(nine)).value(), nine);

  // Fields may come in another order, an unknown field is skipped, and a bare list is read by
  // position as done, total, cursor.
  const State small{3, 4, {97}};
  for (std::string_view text : {R"({"cursor":[97],"total":4,"done":3})", R"({"done":3,"extra":true,"total":4,"cursor":[97]})",
                                R"([3,4,[97]])"})
    EXPECT_EQ(index_keys::from_json(text).value(), small) << text;
  // Refused in turn: a missing field, a field given twice, a cursor item of 256 that does not fit
  // a byte, and a negative count.
  for (std::string_view text : {R"({"done":3,"total":4})", R"({"done":3,"done":3,"total":4,"cursor":[]})",
                                R"({"done":3,"total":4,"cursor":[256]})", R"({"done":-1,"total":4,"cursor":[]})"})
    EXPECT_FALSE(index_keys::from_json(text).has_value()) << text;
}

struct IndexKeyMigration : DbFixture {
  static constexpr std::string_view kKind = "https://p.test/kind";

  // Resources written without index rows, as an older file holds them, and
  // junk rows of the long key layout.
  void store_resources(int count) {
    db->begin_batch();
    for (int i = 0; i < count; ++i) {
      // Zero padding makes key order equal number order, so the resource at position n is named n
      // - 1. The resume test relies on this for its cursor.
      Resource r(fmt::format("https://d.test/r{:04}", i));
      ASSERT_TRUE(r.set_unsafe(std::string(kKind), Value::string("same")).has_value());
      ASSERT_TRUE(db->add_resource_opts(r, false, false, true).has_value());
    }
    ASSERT_TRUE(db->commit_batch().has_value());
    // Belongs to no resource, so it can only vanish when the rebuild empties the table.
    ASSERT_TRUE(db->kv()->insert(db::Tree::PropValSubIndex, "junk", "").has_value());
  }
  std::optional<std::string> meta(std::string_view key) { return db->kv()->get(db::Tree::PluginMeta, key).value(); }
  // Counts through the query path. As store_resources leaves the index rows out, a full count
  // after opening means the rebuild wrote them.
  std::size_t found(Db& store) {
    Query q = Query::new_prop_val(std::string(kKind), "same");
    q.include_external = true;
    return store.query(q).value().count;
  }
  // The prefix picks the lines: without a colon it takes the starting line and the progress lines,
  // with "indexes:" only the progress lines.
  static std::vector<std::string> messages(const logging::CaptureSink& capture, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines())
      if (line.message.starts_with(prefix)) out.push_back(line.message);
    return out;
  }
};

TEST_F(IndexKeyMigration, FreshFileOnlyWritesTheMarker) {
  auto kv = std::make_shared<db::MemoryKvStore>();
  auto fresh = Db::from_kv(dir.path(), kv, std::nullopt);
  logging::CaptureSink capture;
  ASSERT_TRUE(index_keys::migrate(*fresh).has_value());
  // With no resources there is no page, hence the starting line without any progress line.
  EXPECT_EQ(messages(capture, "Rebuilding the atom indexes"),
            (std::vector<std::string>{"Rebuilding the atom indexes for shorter keys"}));
  EXPECT_EQ(capture.find("Atom indexes rebuilt (0 resources)").size(), 1u);
  EXPECT_EQ(kv->get(db::Tree::PluginMeta, "index-keys-v2").value(), std::optional<std::string>("1"));
  // The progress record lives only while a rebuild is under way; once finished, the marker alone
  // remains.
  EXPECT_EQ(kv->get(db::Tree::PluginMeta, "index-keys-v2-state").value(), std::nullopt);
  EXPECT_EQ(kv->durable_flushes(), 0u);

  // With the marker set nothing is read further and nothing is logged.
  capture.clear();
  // Parsing this would make migrate fail, so its success shows that the marker is checked before
  // the record.
  ASSERT_TRUE(kv->insert(db::Tree::PluginMeta, "index-keys-v2-state", "not json").has_value());
  ASSERT_TRUE(index_keys::migrate(*fresh).has_value());
  EXPECT_TRUE(messages(capture, "Rebuilding").empty());
}

TEST_F(IndexKeyMigration, OpeningRebuildsEveryResourceInPages) {
  // Not a multiple of the page size of 500: the pages hold 500, 500 and 200, and the last progress
  // line covers a short page.
  store_resources(1200);
  db.reset();
  logging::CaptureSink capture;
  auto opened = open_db();
  ASSERT_TRUE(opened);
  EXPECT_EQ(messages(capture, "Rebuilding the atom indexes"),
            (std::vector<std::string>{"Rebuilding the atom indexes for shorter keys", "Rebuilding the atom indexes: 500/1200",
                                      "Rebuilding the atom indexes: 1000/1200", "Rebuilding the atom indexes: 1200/1200"}));
  EXPECT_EQ(capture.find("Atom indexes rebuilt (1200 resources)").size(), 1u);
  EXPECT_EQ(opened->kv()->get(db::Tree::PropValSubIndex, "junk").value(), std::nullopt);
  EXPECT_EQ(found(*opened), 1200u);
  EXPECT_EQ(opened->kv()->get(db::Tree::PluginMeta, "index-keys-v2").value(), std::optional<std::string>("1"));
  EXPECT_EQ(opened->kv()->get(db::Tree::PluginMeta, "index-keys-v2-state").value(), std::nullopt);

  // The store is closed before it is opened again; the silent second opening shows that the marker
  // was stored in the file.
  opened.reset();
  capture.clear();
  ASSERT_TRUE(open_db());
  EXPECT_TRUE(messages(capture, "Rebuilding").empty());
}

TEST_F(IndexKeyMigration, ResumesAfterTheLastCompletedPage) {
  store_resources(1200);
  // A step handles at most one page and returns running totals, so the second call gives 1000
  // rather than 500, with 200 resources still to go.
  ASSERT_EQ(index_keys::migrate_step(*db, 500)->done, 500u);
  auto second = index_keys::migrate_step(*db, 500);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((std::pair{second->done, second->finished}), (std::pair{std::uint64_t{1000}, false}));
  // Names count from 0, so the 1000th resource is r0999. The cursor is the key of the last row
  // handled, not of the next one.
  const std::string row_1000 = "https://d.test/r0999";
  EXPECT_EQ(meta("index-keys-v2-state"),
            index_keys::to_json(State{1000, 1200, std::vector<std::uint8_t>(row_1000.begin(), row_1000.end())}));
  // The tables are emptied only by the first page: a row written now stays.
  ASSERT_TRUE(db->kv()->insert(db::Tree::PropValSubIndex, "later", "").has_value());
  // From here only what is in the file can tell the next opening where to go on.
  db.reset();

  logging::CaptureSink capture;
  auto opened = open_db();
  ASSERT_TRUE(opened);
  // Only the last 200 are left, which is one page. A rebuild from the start would log 500/1200
  // first.
  EXPECT_EQ(messages(capture, "Rebuilding the atom indexes:"),
            (std::vector<std::string>{"Rebuilding the atom indexes: 1200/1200"}));
  // The closing line counts the whole store, not just the 200 resources of this run.
  EXPECT_EQ(capture.find("Atom indexes rebuilt (1200 resources)").size(), 1u);
  EXPECT_TRUE(opened->kv()->get(db::Tree::PropValSubIndex, "later").value().has_value());
  EXPECT_EQ(found(*opened), 1200u);
}

TEST_F(IndexKeyMigration, UnreadableStateStopsEveryOpening) {
  store_resources(3);
  // Valid JSON, but without the cursor there is no place to resume from.
  ASSERT_TRUE(db->kv()->insert(db::Tree::PluginMeta, "index-keys-v2-state", R"({"done":1,"total":3})").has_value());
  db.reset();
  // The second attempt shows that a refused opening neither drops the record nor sets the marker,
  // so it does not pass as rebuilt later.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = Db::open(build());
    ASSERT_FALSE(refused.has_value());
    // The record is 20 characters long: the missing field is noticed at the closing brace.
    EXPECT_EQ(refused.error().message, "Unreadable index migration state: missing field `cursor` at line 1 column 20");
  }
}

}  // namespace
}  // namespace quillet::testing
