// Opening a store file: seeding once, reopening without writes, the record's
// accessors and its meta records.
#include <fstream>

#include "db_support.hpp"
#include "log/capture.hpp"
#include "quillet/kv/memory_kv_store.hpp"
#include "quillet/store/populate.hpp"

namespace quillet::testing {
namespace {

using DbOpen = DbFixture;

// Three opens of one store follow each other. The handle is reset and the capture cleared between
// them, so each log count speaks of a single open.
TEST_F(DbOpen, FreshFileIsSeededOnceAndReopeningWritesNothing) {
  db.reset();
  logging::CaptureSink capture;
  auto first = open_db();
  ASSERT_TRUE(first);
  EXPECT_EQ(capture.find("populate::bootstrap: seeding base models and ontologies").size(), 1u);
  // The stored fingerprint now equals the one computed by this build, and that match is what lets
  // the second open skip the seeding.
  EXPECT_EQ(first->get_defaults_fingerprint().value(), populate::defaults_fingerprint());
  // Base models and documents, with their parents and datatypes.
  auto shortname = first->get_resource(Subject::from_raw(vocab("/properties/shortname")));
  ASSERT_TRUE(shortname.has_value()) << shortname.error().message;
  EXPECT_EQ(shortname->get(urls::PARENT)->get().to_string(), vocab("/properties"));
  auto chat_room = first->get_resource(Subject::from_raw(vocab("/classes/ChatRoom")));
  ASSERT_TRUE(chat_room.has_value());
  EXPECT_EQ(chat_room->get(urls::REQUIRES)->get().kind(), Value::Kind::ResourceArray);
  auto property_record = first->get_property(vocab("/properties/description"));
  ASSERT_TRUE(property_record.has_value());
  EXPECT_EQ(property_record->data_type.kind(), DataType::Kind::Markdown);
  // Kept for the third open, which must end with the same number of resources. The check against
  // 300 is only a floor, so the defaults can grow without breaking the test.
  const std::size_t seeded = first->all_resources(true).size();
  EXPECT_GT(seeded, 300u);
  // A copy of the rows of the whole store, taken before the handle goes. Comparing it with the
  // rows after the second open shows a write anywhere, meta records included.
  const FileRows before = all_rows(*first->kv());
  first.reset();

  capture.clear();
  auto second = open_db();
  ASSERT_TRUE(second);
  EXPECT_EQ(capture.find("populate::bootstrap: defaults up to date, skipping").size(), 1u);
  EXPECT_TRUE(capture.find("populate::bootstrap: seeding base models and ontologies").empty());
  EXPECT_EQ(all_rows(*second->kv()), before);

  // A fingerprint from another build: properties already stored stay as they are.
  ASSERT_TRUE(second->set_defaults_fingerprint("older").has_value());
  second.reset();
  capture.clear();
  auto third = open_db();
  ASSERT_TRUE(third);
  EXPECT_EQ(capture.find("populate::bootstrap: store was seeded by a different build; adding missing defaults "
                         "(existing values are left untouched)")
                .size(),
            1u);
  // Nothing was missing, so adding the missing defaults leaves the count as it was, and the
  // fingerprint moves from "older" to the current one.
  EXPECT_EQ(third->all_resources(true).size(), seeded);
  EXPECT_EQ(third->get_defaults_fingerprint().value(), populate::defaults_fingerprint());
}

// Records which migration ran, in order; chat messages take two steps.
struct RecordedMigrations : StartupMigrations {
  // Filled in the order of the calls; the test compares the whole list, so an extra call or a
  // swapped one fails it.
  std::vector<std::string> calls;
  bool fail_index_keys = false;
  int message_steps = 0;
  Status migrate_canonical_scheme_if_needed(Db&) override { return note("scheme"); }
  Status migrate_index_keys(Db&) override {
    // Returns before noting anything, so a failed run leaves no entry in calls.
    if (fail_index_keys) return fail("index keys unreadable");
    return note("index keys");
  }
  Result<bool> message_migration_pending(Db& db) override {
    // The text depends on whether a fingerprint is already stored at this moment, which shows on
    // which side of the seeding the call falls.
    calls.push_back(db.get_defaults_fingerprint().value() ? "messages after seeding" : "messages before seeding");
    return true;
  }
  Result<MigrationProgress> migrate_messages_step(Db&, std::size_t budget) override {
    EXPECT_EQ(budget, 2000u);
    // The first step reports 2000 of 2450 and not done, the second 2450 of 2450 and done, so the
    // open has to keep asking until the last field is true.
    return ++message_steps == 1 ? MigrationProgress{2000, 2450, false} : MigrationProgress{2450, 2450, true};
  }
  Result<bool> ai_chat_migration_pending(Db&) override {
    calls.push_back("ai chats");
    return false;
  }
  Status note(std::string what) {
    calls.push_back(std::move(what));
    return {};
  }
};

TEST_F(DbOpen, MigrationsRunInTheirPlaceAndLogTheirProgress) {
  auto migrations = std::make_shared<RecordedMigrations>();
  db->set_migrations(migrations);
  logging::CaptureSink capture;
  // The handle moves into the open and comes back inside the result, so db must not be used after
  // this line.
  auto opened = Db::open(std::move(db));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(migrations->calls,
            (std::vector<std::string>{"scheme", "index keys", "messages after seeding", "ai chats"}));
  // The unfinished step logs its progress, while the finishing step logs only the total.
  EXPECT_EQ(capture.find("Moving chat messages into chat logs: 2000/2450").size(), 1u);
  EXPECT_EQ(capture.find("Chat messages moved into chat logs (2450)").size(), 1u);
  // Lets go of the opened store before build() below makes another handle.
  opened->reset();

  // A failing migration ends the open before anything is seeded.
  auto failing = std::make_shared<RecordedMigrations>();
  failing->fail_index_keys = true;
  auto built = build();
  // A marker: seeding would replace it with the current fingerprint, so finding "older" at the end
  // proves the open stopped before that.
  ASSERT_TRUE(built->set_defaults_fingerprint("older").has_value());
  built->set_migrations(failing);
  auto refused = Db::open(std::move(built));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "index keys unreadable");
  EXPECT_EQ(build()->get_defaults_fingerprint().value(), std::optional<std::string>("older"));
}

TEST_F(DbOpen, AccessorsOfTheRecord) {
  auto fresh = Db::from_kv(dir.path(), std::make_shared<db::MemoryKvStore>(), std::nullopt);
  EXPECT_EQ(fresh->get_default_agent().error().message,
            "No agent set. Call db.setup() or db.load_agent_from_secret() first.");
  Agent agent = Agent::generate("a");
  fresh->set_default_agent(agent);
  EXPECT_EQ(fresh->get_default_agent()->subject, agent.subject);
  EXPECT_EQ(fresh->get_server_url(), "http://localhost");
  EXPECT_EQ(Db::from_kv(dir.path(), std::make_shared<db::MemoryKvStore>(), "https://example.test")->get_server_url(),
            "https://example.test");
  EXPECT_EQ(fresh->sync_policy()->admit_decision("quillet:any"), AdmitDecision::Admit);

  // Extenders by name replace each other; unnamed ones are all kept, in order.
  ASSERT_TRUE(fresh->add_class_extender(ClassExtender{"x", {"a"}}).has_value());
  ASSERT_TRUE(fresh->add_class_extender(ClassExtender{std::nullopt, {"b"}}).has_value());
  ASSERT_TRUE(fresh->add_class_extender(ClassExtender{std::nullopt, {"c"}}).has_value());
  ASSERT_TRUE(fresh->add_class_extender(ClassExtender{"x", {"d"}}).has_value());
  std::vector<std::string> classes;
  for (const auto& e : fresh->class_extenders()) classes.push_back(e.classes.front());
  // The second "x" drops the first and goes to the end instead of taking its place: a, b, c
  // becomes b, c, d.
  EXPECT_EQ(classes, (std::vector<std::string>{"b", "c", "d"}));
}

TEST_F(DbOpen, MetaRecords) {
  // A missing record is a success that holds nothing, not an error, hence the value() before the
  // comparison with nullopt.
  EXPECT_EQ(db->get_defaults_fingerprint().value(), std::nullopt);
  EXPECT_EQ(db->get_active_drive(), std::nullopt);
  ASSERT_TRUE(db->set_active_drive("quillet:drive").has_value());
  EXPECT_EQ(db->get_active_drive(), "quillet:drive");
  // Bytes that are not UTF-8 read as absent, so the defaults are seeded again.
  ASSERT_TRUE(db->kv()->insert(db::Tree::PluginMeta, "defaults_fingerprint", "\xff\xfe").has_value());
  EXPECT_EQ(db->get_defaults_fingerprint().value(), std::nullopt);
  ASSERT_TRUE(db->kv()->insert(db::Tree::PluginMeta, "active_drive", "\xff").has_value());
  EXPECT_EQ(db->get_active_drive(), std::nullopt);

  db::CompactionRecord record{1, 2, 3, 4, 5, 6, 7, true};
  ASSERT_TRUE(db->record_compaction(record).has_value());
  // The row is read raw, since what is stored is the JSON text of the record itself.
  EXPECT_EQ(db->kv()->get(db::Tree::PluginMeta, "store_compaction_last").value(), db::to_json(record));
}

}  // namespace
}  // namespace quillet::testing
