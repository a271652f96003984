// The player store over a real database file in a temporary folder.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "joviad/protocol/codecs/codecs.hpp"
#include "crdt/doc.hpp"
#include "joviad/store/store.hpp"
#include "json/read.hpp"
#include "log/capture.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/kv/file_kv_store.hpp"
#include "quillet/kv/trees.hpp"
#include "test_support/temp_dir.hpp"

namespace joviad::store {
namespace {

namespace q = ::quillet;
using test_support::TempDir;

const std::string kName = std::string(q::urls::VOCABULARY_ORIGIN) + "/properties/name";

std::string text_of(Store& store, const std::string& subject, std::string_view property) {
  auto resource = store.db->get_resource(q::Subject::from_raw(subject));
  if (!resource) return "<unreadable>";
  return stored_text(*resource, property).value_or("<none>");
}

Store open_in(const std::filesystem::path& dir) {
  auto store = Store::open(dir);
  if (!store) throw std::runtime_error(store.error().text);
  return std::move(*store);
}

// A record made the way another device would have made it: owner, game and
// a revision, under the given drive.
std::string foreign_record(Store& store, const std::string& drive, const std::string& owner, const std::string& game,
                           std::int64_t revision, std::string settings = "") {
  std::vector<std::pair<std::string, q::Value>> properties{
      {std::string(ns::OWNER), q::Value::string(owner)},
      {std::string(ns::GAME), q::Value::string(game)},
      {std::string(ns::DATA), q::Value::string("{\"from\":\"drive\"}")},
      {std::string(ns::DATA_REVISION), q::Value::integer(revision)}};
  if (!settings.empty()) properties.emplace_back(std::string(ns::SETTINGS), q::Value::string(settings));
  auto subject = store.db->create_resource(ns::PLAYER_GAME, drive, owner + " / " + game, std::move(properties));
  if (!subject) throw std::runtime_error(subject.error().message);
  return *subject;
}

// A drive of its own beside the store's, as a linked drive would be.
std::string other_drive(Store& store) {
  auto subject = store.db->create_resource(q::urls::DRIVE_CLASS, store.drive, "elsewhere");
  if (!subject) throw std::runtime_error(subject.error().message);
  return *subject;
}

TEST(StoreOpen, FirstStartCreatesTheAgentAndReopenFindsItAgain) {
  TempDir dir;
  logging::CaptureSink capture;
  std::string agent, drive;
  {
    Store store = open_in(dir / "store");
    ASSERT_TRUE(store.agent());
    agent = *store.agent();
    drive = store.drive;
    EXPECT_EQ(text_of(store, agent, kName), "Tavelo host");
    EXPECT_EQ(text_of(store, drive, kName), "Tavelo host's Drive");
    EXPECT_TRUE(store.linked.empty());
    EXPECT_TRUE(store.schemas.empty());
    EXPECT_TRUE(store.records.empty());
  }
  auto opened = capture.find("player store open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].field("records"), "0");
  // The secret is readable by its owner alone, and no temporary is left.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "store" / "agent.secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "store"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const char* wanted : {"agent.secret", "quillet.db"})
    EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
  for (const auto& name : names) EXPECT_EQ(name.find("tmp"), std::string::npos) << name;

  // Surrounding blanks in the secret are ignored; the same agent comes back.
  auto secret_path = dir / "store" / "agent.secret";
  std::string secret;
  std::ifstream(secret_path) >> secret;
  std::ofstream(secret_path) << "  " << secret << "\n";
  Store again = open_in(dir / "store");
  EXPECT_EQ(again.agent(), agent);
  EXPECT_EQ(again.drive, drive);
}

// An agent.secret that is there but unusable stops the opening and is never
// replaced by a new agent.
TEST(StoreOpen, AnUnusableSecretFailsAndIsKept) {
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"empty", ""}, {"blank", " \n"}, {"garbage", "not a secret"}};
  for (const auto& [label, content] : secrets) {
    TempDir dir;
    dir.write("store/agent.secret", content);
    auto store = Store::open(dir / "store");
    EXPECT_FALSE(store) << label;
    EXPECT_EQ(test_support::read_all(dir / "store" / "agent.secret"), content) << label;
  }
  // One that cannot be read at all (a folder in its place).
  TempDir dir;
  std::filesystem::create_directories(dir / "store" / "agent.secret");
  EXPECT_FALSE(Store::open(dir / "store"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "store" / "agent.secret"));
}

// The store's own keys and the save schemas are read back at opening;
// unreadable ones are passed over.
TEST(StoreOpen, StoredKeysAndSaveSchemas) {
  TempDir dir;
  const std::string score = "https://example.com/score";
  const std::string integer = std::string(q::urls::VOCABULARY_ORIGIN) + "/datatypes/integer";
  std::string schemas;
  {
    Store store = open_in(dir / "store");
    schemas = other_drive(store);
    auto add_schema = [&](const std::string& game, const std::string& fields) {
      ASSERT_TRUE(store.db->create_resource(ns::GAME_SCHEMA, schemas, game,
                                            {{std::string(ns::GAME), q::Value::string(game)},
                                             {std::string(ns::SAVE_FIELDS), q::Value::string(fields)}}));
    };
    add_schema("rally", R"({"score":{"property":")" + score + R"(","datatype":")" + integer + R"("}})");
    add_schema("kart", R"({"score":"not a field"})");
    auto* kv = store.db->kv_store();
    ASSERT_TRUE(kv->insert(q::db::Tree::PluginMeta, kSchemaDriveKey, schemas));
    ASSERT_TRUE(kv->insert(q::db::Tree::PluginMeta, kLinkedDrivesKey, R"({"ann":1})"));
  }
  logging::CaptureSink capture;
  Store store = open_in(dir / "store");
  EXPECT_EQ(store.schema_drive, schemas);
  ASSERT_EQ(store.schemas.size(), 1u);
  EXPECT_EQ(store.schemas.at("rally").at("score"), (schema::Field{score, integer}));
  auto unreadable = capture.find("unreadable save schema");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].field("game"), "kart");
  EXPECT_TRUE(store.linked.empty());
}

// Another process holds the database for a while: opening waits for it.
TEST(StoreOpen, WaitsForAnotherProcessToLetGo) {
  TempDir dir;
  std::filesystem::create_directories(dir / "store");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = q::db::FileKvStore::new_file_with_policy((dir / "store" / "quillet.db").string(),
                                                         q::db::CompactionPolicy{});
    char byte = held ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'y');
  auto store = Store::open(dir / "store");
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(store) << store.error().text;
  EXPECT_TRUE(store->agent());

  // Any other failure of the database ends the opening at once.
  TempDir broken;
  std::filesystem::create_directories(broken / "store" / "quillet.db");
  auto refused = Store::open(broken / "store");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.find("already open"), std::string::npos);
}

TEST(StoreRecords, OneRecordPerOwnerAndGame) {
  TempDir dir;
  Store store = open_in(dir / "store");
  ASSERT_TRUE(store.put("a b", "x", {{std::string(ns::SETTINGS), q::Value::string("{}")},
                                      {std::string(ns::DATA), std::nullopt}}));
  ASSERT_EQ(store.records.size(), 1u);
  const std::string subject = store.records.at({"a b", "x"});
  EXPECT_EQ(text_of(store, subject, kName), "a b / x");
  EXPECT_EQ(text_of(store, subject, q::urls::PARENT), store.drive);
  EXPECT_EQ(text_of(store, subject, ns::OWNER), "a b");
  EXPECT_EQ(text_of(store, subject, ns::DATA), "<none>");

  // A later write changes that record: sets, removes, later changes win.
  ASSERT_TRUE(store.put("a b", "x", {{std::string(ns::DATA), q::Value::string("1")},
                                      {std::string(ns::DATA), q::Value::string("2")},
                                      {std::string(ns::SETTINGS), std::nullopt},
                                      {std::string(ns::DATA_REVISION), std::nullopt}}));
  EXPECT_EQ(store.records.size(), 1u);
  EXPECT_EQ(store.records.at({"a b", "x"}), subject);
  EXPECT_EQ(text_of(store, subject, ns::DATA), "2");
  EXPECT_EQ(text_of(store, subject, ns::SETTINGS), "<none>");

  auto scanned = store.scan(store.drive);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(*scanned, (std::vector<OwnerGame>{{"a b", "x"}}));
}

// Two records for one owner and game: the higher revision wins whatever the
// order they are met in; on a tie, the subject that sorts first.
TEST(StoreRecords, TheLatestRevisionWinsTheIndex) {
  struct Case {
    std::int64_t first, second;
  };
  for (auto c : {Case{3, 5}, Case{5, 3}, Case{4, 4}}) {
    TempDir dir;
    Store store = open_in(dir / "store");
    const std::string drive = other_drive(store);
    std::string a = foreign_record(store, drive, "ann", "rally", c.first);
    auto first_scan = store.scan(drive);
    ASSERT_TRUE(first_scan);
    std::string b = foreign_record(store, drive, "ann", "rally", c.second);
    auto scanned = store.scan(drive);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(scanned->size(), 2u);
    const std::string expected = c.first > c.second ? a : c.second > c.first ? b : std::min(a, b);
    EXPECT_EQ(store.records.at({"ann", "rally"}), expected) << c.first << " then " << c.second;
    // Scanning again changes nothing.
    ASSERT_TRUE(store.scan(drive));
    EXPECT_EQ(store.records.at({"ann", "rally"}), expected);
  }
}

// Owner keys and game ids are texts of any looks: each comes back from a
// reopened store as it was saved, and no two of them meet in one key. A
// schema's game id is read as exactly.
TEST(StoreRecords, OddKeysComeBackExactlyAfterAReopen) {
  const std::vector<std::string> owners = {
      "ann", R"(["ann"])", R"(["a","b"])", "[]", "did:qd:abc", "quillet:abc", "internal:/ann",
      "https://example.com/ann", "a,b", R"("quoted")", R"({"a":1})", "42", "1.50", "true", "null",
      "ünïcödé 🎲", " ", "", "party:7"};
  const std::vector<std::string> games = {"rally", R"(["kart"])", "did:qd:rally", "https://example.com/g"};
  const std::string integer = std::string(q::urls::VOCABULARY_ORIGIN) + "/datatypes/integer";
  const std::string level = "https://example.com/level";
  TempDir dir;
  std::string schemas;
  {
    Store store = open_in(dir / "store");
    for (std::size_t i = 0; i < owners.size(); ++i) {
      const std::string& game = games[i % games.size()];
      ASSERT_TRUE(store.put_settings(owners[i], game, {{"seat", protocol::SettingValue::number(std::int64_t(i))}}));
      ASSERT_TRUE(store.put_data(owners[i], game, {json::Value(owners[i]), i + 1}));
    }
    schemas = other_drive(store);
    ASSERT_TRUE(store.db->create_resource(
        ns::GAME_SCHEMA, schemas, "kart",
        {{std::string(ns::GAME), q::Value::string(games[1])},
         {std::string(ns::SAVE_FIELDS),
          q::Value::string(R"({"level":[")" + level + R"(",")" + integer + R"("]})")}}));
    ASSERT_TRUE(store.db->kv_store()->insert(q::db::Tree::PluginMeta, kSchemaDriveKey, schemas));
  }
  Store store = open_in(dir / "store");
  std::set<OwnerGame> expected;
  for (std::size_t i = 0; i < owners.size(); ++i) expected.emplace(owners[i], games[i % games.size()]);
  std::set<OwnerGame> indexed;
  for (const auto& [key, subject] : store.records) indexed.insert(key);
  EXPECT_EQ(indexed, expected);
  EXPECT_EQ(store.records.size(), owners.size());
  EXPECT_EQ(store.schemas.count(games[1]), 1u);

  Saved saved = store.load();
  for (std::size_t i = 0; i < owners.size(); ++i) {
    const std::string& game = games[i % games.size()];
    ASSERT_TRUE(saved.data.contains(owners[i]) && saved.data[owners[i]].contains(game)) << owners[i];
    EXPECT_EQ(saved.data[owners[i]][game], (protocol::SavedPlayerData{json::Value(owners[i]), i + 1})) << owners[i];
    EXPECT_EQ(saved.settings[owners[i]][game],
              (protocol::SettingsMap{{"seat", protocol::SettingValue::number(std::int64_t(i))}}))
        << owners[i];
  }
}

TEST(StoreLinks, LinkingMovesRecordsIntoTheDrive) {
  struct Case {
    std::int64_t local, remote;  // -1: no record in the drive
    std::string remote_settings;
    std::string data;  // what the drive's record holds afterwards
    std::string settings;
  };
  const Case cases[] = {
      {4, 2, R"({"b":3})", R"({"from":"local"})", R"({"a":1,"b":3})"},
      {4, 4, R"({"b":3})", R"({"from":"drive"})", R"({"a":1,"b":3})"},
      {4, 7, "", R"({"from":"drive"})", R"({"a":1,"b":2})"},
      {4, -1, "", R"({"from":"local"})", R"({"a":1,"b":2})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Store store = open_in(dir / "store");
    const std::string drive = other_drive(store);
    ASSERT_TRUE(store.put("ann", "rally",
                          {{std::string(ns::SETTINGS), q::Value::string(R"({"b":2,"a":1})")},
                           {std::string(ns::DATA), q::Value::string(R"({"from":"local"})")},
                           {std::string(ns::DATA_REVISION), q::Value::integer(c.local)}}));
    const std::string local = store.records.at({"ann", "rally"});
    if (c.remote >= 0) foreign_record(store, drive, "ann", "rally", c.remote, c.remote_settings);

    ASSERT_TRUE(store.link_from("ann", "ann", drive));
    EXPECT_EQ(store.linked, (std::map<std::string, std::string>{{"ann", drive}}));
    const std::string moved = store.records.at({"ann", "rally"});
    EXPECT_NE(moved, local);
    EXPECT_EQ(text_of(store, moved, q::urls::PARENT), drive);
    EXPECT_EQ(text_of(store, moved, ns::DATA), c.data) << c.local << " vs " << c.remote;
    EXPECT_EQ(text_of(store, moved, ns::SETTINGS), c.settings) << c.local << " vs " << c.remote;
    EXPECT_EQ(text_of(store, local, ns::OWNER), "<unreadable>");  // the local copy is gone

    // New records of the owner go to the drive; the link survives a reopen.
    ASSERT_TRUE(store.put("ann", "kart", {{std::string(ns::SETTINGS), q::Value::string("{}")}}));
    EXPECT_EQ(text_of(store, store.records.at({"ann", "kart"}), q::urls::PARENT), drive);
  }
}

// Linking twice does nothing the second time; linking to the store's own
// drive keeps the link and destroys nothing.
TEST(StoreLinks, RelinkingAndTheOwnDriveDestroyNothing) {
  TempDir dir;
  std::string drive, own_record;
  {
    Store store = open_in(dir / "store");
    ASSERT_TRUE(store.put("ann", "rally", {{std::string(ns::SETTINGS), q::Value::string(R"({"a":1})")}}));
    own_record = store.records.at({"ann", "rally"});
    ASSERT_TRUE(store.link_from("bob", "bob", store.drive));
    ASSERT_TRUE(store.link_from("ann", "ann", store.drive));
    EXPECT_EQ(store.records.at({"ann", "rally"}), own_record);
    EXPECT_EQ(text_of(store, own_record, ns::SETTINGS), R"({"a":1})");
    drive = store.drive;
  }
  Store store = open_in(dir / "store");
  EXPECT_EQ(store.linked, (std::map<std::string, std::string>{{"ann", drive}, {"bob", drive}}));
  EXPECT_EQ(store.records.at({"ann", "rally"}), own_record);
  ASSERT_TRUE(store.link_from("ann", "ann", drive));
  EXPECT_EQ(text_of(store, own_record, ns::SETTINGS), R"({"a":1})");
}

TEST(StoreSaved, SettingsAndProgressComeBack) {
  TempDir dir;
  Store store = open_in(dir / "store");
  protocol::SettingsMap values{{"b", protocol::SettingValue::number(2)}, {"a", protocol::SettingValue::toggle(true)}};
  ASSERT_TRUE(store.put_settings("ann", "rally", values));
  EXPECT_EQ(text_of(store, store.records.at({"ann", "rally"}), ns::SETTINGS), R"({"a":true,"b":2})");
  ASSERT_TRUE(store.put_settings("bob", "rally", {}));
  ASSERT_TRUE(store.put_data("ann", "rally", {json::parse(R"({"coins":5})").value(), 3}));
  ASSERT_TRUE(store.put("cy", "rally", {{std::string(ns::DATA), q::Value::string("[1]")},
                                         {std::string(ns::DATA_REVISION), q::Value::integer(-4)}}));
  ASSERT_TRUE(store.put("dee", "rally", {{std::string(ns::SETTINGS), q::Value::string(R"({"a":null})")},
                                          {std::string(ns::DATA), q::Value::string("{oops")}}));
  logging::CaptureSink capture;
  Saved saved = store.load();
  EXPECT_EQ(saved.settings, (protocol::NestedSettingsMap{{"ann", {{"rally", values}}}}));
  EXPECT_EQ(saved.data, (protocol::PlayerDataMap{{"ann", {{"rally", {json::parse(R"({"coins":5})").value(), 3}}}},
                                             {"cy", {{"rally", {json::parse("[1]").value(), 0}}}}}));
  EXPECT_EQ(capture.find("unreadable saved settings").size(), 1u);
  EXPECT_EQ(capture.find("unreadable saved progress").size(), 1u);
}

// A save writes its record's document under an id the record's history
// already holds whenever the document that wrote under it is gone, so
// however often a record is saved its history names a few writers, not
// three more for every save.
TEST(StoreSaved, ManySavesOfARecordKeepToAFewWriterIds) {
  TempDir dir;
  Store store = open_in(dir / "store");
  constexpr std::uint64_t kSaves = 30;
  for (std::uint64_t n = 1; n <= kSaves; ++n)
    ASSERT_TRUE(store.put_data("ann", "rally", {json::parse("{\"coins\":" + std::to_string(n) + "}").value(), n}));
  auto record = store.db->get_resource(q::Subject::from_raw(store.records.at({"ann", "rally"})));
  ASSERT_TRUE(record.has_value() && record->crdt().has_value());
  EXPECT_LT(record->crdt()->oplog_vv_map().size(), 10u);
  EXPECT_EQ(store.load().data.at("ann").at("rally").revision, kSaves);
}

// Once the players stopped saving, the store lets go of what it kept for
// their next saves: the documents it holds open, what the CRDT library kept
// of their exports, the file's page caches. The next save of a record opens
// it again and goes on from what is stored.
TEST(StoreSaved, LettingGoEmptiesWhatTheSavesKept) {
  TempDir dir;
  Store store = open_in(dir / "store");
  const auto save = [&](const std::string& owner, std::uint64_t n) {
    return store.put_data(owner, "rally", {json::parse("{\"coins\":" + std::to_string(n) + "}").value(), n});
  };
  for (std::uint64_t n = 1; n <= 20; ++n) {
    ASSERT_TRUE(save("ann", n));
    ASSERT_TRUE(save("bob", n));
  }
  EXPECT_GT(store.db->document_cache().bytes(), 0u);
  EXPECT_GT(crdt::Doc::kept_bytes(), 0u);
  const auto sqlite_before = sqlite3_memory_used();
  store.let_go();
  EXPECT_EQ(store.db->document_cache().bytes(), 0u);
  EXPECT_EQ(crdt::Doc::kept_bytes(), 0u);
  // What SQLite still holds is the connection's schema and statements.
  EXPECT_LT(sqlite3_memory_used(), sqlite_before / 4);
  ASSERT_TRUE(save("ann", 21));
  EXPECT_EQ(store.load().data.at("ann").at("rally"), (protocol::SavedPlayerData{json::parse(R"({"coins":21})").value(), 21}));
}

// A record that cannot be read leaves the others loaded; its stored
// progress is only ever replaced by a newer revision.
TEST(StoreSaved, AnUnreadableRecordIsSkippedAndNotOverwritten) {
  TempDir dir;
  Store store = open_in(dir / "store");
  ASSERT_TRUE(store.put_data("ann", "rally", {json::Value(1), 1}));
  store.records[{"bob", "rally"}] = "did:quillet:missing";
  logging::CaptureSink capture;
  Saved saved = store.load();
  EXPECT_EQ(saved.data.size(), 1u);
  EXPECT_EQ(capture.find("could not read the player store").size(), 1u);
  EXPECT_TRUE(store.unreadable.contains({"bob", "rally"}));

  store.unreadable.insert({"ann", "rally"});  // as if it had failed to load
  EXPECT_FALSE(store.put_data("ann", "rally", {json::Value(9), 1}));
  EXPECT_EQ(text_of(store, store.records.at({"ann", "rally"}), ns::DATA), "1");
  ASSERT_TRUE(store.put_data("ann", "rally", {json::Value(2), 2}));
  EXPECT_EQ(text_of(store, store.records.at({"ann", "rally"}), ns::DATA), "2");
}

TEST(StoreSaved, SaveSchemasKeepMembersAsProperties) {
  const std::string integer = std::string(q::urls::VOCABULARY_ORIGIN) + "/datatypes/integer";
  const std::string string = std::string(q::urls::VOCABULARY_ORIGIN) + "/datatypes/string";
  const std::string p1 = "https://example.com/score", p2 = "https://example.com/color";
  auto schema = schema::read(R"({"score":{"property":")" + p1 + R"(","datatype":")" + integer +
                             R"(","note":1},"color":[")" + p2 + R"(",")" + string + R"("]})");
  ASSERT_TRUE(schema) << schema.error().display();
  EXPECT_EQ(schema->at("score"), (schema::Field{p1, integer}));
  EXPECT_FALSE(schema::read(R"({"score":["only"]})"));

  struct Case {
    std::string saved;
    std::string data;   // /ns/data afterwards
    std::string score;  // P1 afterwards
    std::optional<std::string> loaded;
  };
  const Case cases[] = {
      {R"({"score":3,"color":"blue","extra":true})", R"({"extra":true})", "3",
       R"({"color":"blue","extra":true,"score":3})"},
      {R"({"score":"high"})", R"({"score":"high"})", "<none>", R"({"score":"high"})"},
      {R"([1,2])", R"([1,2])", "<none>", R"([1,2])"},
      {R"({})", R"({})", "<none>", std::nullopt},
  };
  TempDir dir;
  Store store = open_in(dir / "store");
  store.schemas["rally"] = *schema;
  for (const auto& c : cases) {
    ASSERT_TRUE(store.put_data("ann", "rally", {json::parse(c.saved).value(), 1}));
    const std::string subject = store.records.at({"ann", "rally"});
    EXPECT_EQ(text_of(store, subject, ns::DATA), c.data) << c.saved;
    EXPECT_EQ(text_of(store, subject, p1), c.score) << c.saved;
    Saved saved = store.load();
    if (c.loaded) {
      ASSERT_EQ(saved.data.count("ann"), 1u) << c.saved;
      EXPECT_EQ(json::to_compact(saved.data["ann"]["rally"].data), *c.loaded);
    } else {
      EXPECT_EQ(saved.data.count("ann"), 0u) << c.saved;
    }
  }
}

// A save replaces the whole document: a member an earlier save stored as a
// field does not come back when a later schema names that field again.
TEST(StoreSaved, AFieldOfAnEarlierSaveIsGoneAfterASaveWithoutIt) {
  const std::string string = std::string(q::urls::VOCABULARY_ORIGIN) + "/datatypes/string";
  const schema::SaveSchema schema{{"d", {"https://example.com/d", string}}};
  TempDir dir;
  Store store = open_in(dir / "store");
  auto loaded = [&] { return json::to_compact(store.load().data["ann"]["rally"].data); };
  store.schemas["rally"] = schema;
  ASSERT_TRUE(store.put_data("ann", "rally", {json::parse(R"({"d":"old","x":1})").value(), 1}));
  EXPECT_EQ(loaded(), R"({"d":"old","x":1})");
  store.schemas.erase("rally");
  ASSERT_TRUE(store.put_data("ann", "rally", {json::parse(R"({"x":2})").value(), 2}));
  EXPECT_EQ(loaded(), R"({"x":2})");
  store.schemas["rally"] = schema;
  EXPECT_EQ(loaded(), R"({"x":2})");
}

// Loading gives back exactly what was saved: a member the field's type would
// change (a string read as a subject, a number clamped to the integer range)
// stays in /ns/data as sent, and only members that come back unchanged are
// stored as typed properties.
TEST(StoreSaved, SaveSchemasGiveProgressBackExactly) {
  const std::string vocabulary(q::urls::VOCABULARY_ORIGIN);
  const std::string pi = "https://example.com/i", pl = "https://example.com/l", pr = "https://example.com/r";
  schema::SaveSchema schema{{"i", {pi, vocabulary + "/datatypes/integer"}},
                            {"j", {"https://example.com/j", vocabulary + "/datatypes/json"}},
                            {"l", {pl, "https://example.com/datatypes/unknown"}},
                            {"r", {pr, vocabulary + "/datatypes/resourceArray"}}};
  struct Case {
    std::string saved;
    std::string data;  // /ns/data afterwards
  };
  const Case cases[] = {
      {R"({"l":["hello world"]})", R"({"l":["hello world"]})"},
      {R"({"l":["Hello","a/../b"]})", R"({"l":["Hello","a/../b"]})"},
      {R"({"l":[""]})", R"({"l":[""]})"},
      {R"({"r":["x/"]})", R"({"r":["x/"]})"},
      {R"({"i":18446744073709551615})", R"({"i":18446744073709551615})"},
      {R"({"i":1e300})", R"({"i":1e300})"},
      {R"({"j":{"k":[null,1.5]}})", R"({"j":{"k":[null,1.5]}})"},
      {R"({"j":[1,2]})", R"({"j":[1,2]})"},
      {R"({"j":"[1]"})", R"({"j":"[1]"})"},
      {R"([])", R"([])"},  // a document that is no object is kept whole
      {R"("")", R"("")"},
      {R"([[]])", R"([[]])"},
      {R"(["hello world","a/../b"])", R"(["hello world","a/../b"])"},
      {R"({"https://example.com/p":"v"})", R"({"https://example.com/p":"v"})"},
      {R"({"i":-9223372036854775808,"j":{"k":[1.5]},"r":["https://example.com/a"]})", R"({})"},
  };
  TempDir dir;
  Store store = open_in(dir / "store");
  store.schemas["rally"] = schema;
  for (const auto& c : cases) {
    const json::Value sent = json::parse(c.saved).value();
    ASSERT_TRUE(store.put_data("ann", "rally", {sent, 1}));
    EXPECT_EQ(text_of(store, store.records.at({"ann", "rally"}), ns::DATA), c.data) << c.saved;
    Saved saved = store.load();
    ASSERT_EQ(saved.data.count("ann"), 1u) << c.saved;
    EXPECT_EQ(json::to_compact(saved.data["ann"]["rally"].data), json::to_compact(sent)) << c.saved;
  }
}

// A game's update may give a field another datatype. The record's state
// document keeps the datatype tag an earlier value left, and loading applies
// it to a later value of a kind without one: such a member stays in /ns/data.
TEST(StoreSaved, ProgressComesBackWhenAFieldChangesItsDatatype) {
  const std::string vocabulary(q::urls::VOCABULARY_ORIGIN);
  const std::string url = vocabulary + "/datatypes/quilletURL", text = vocabulary + "/datatypes/string";
  struct Case {
    std::string before_type, before, after_type, after;
  };
  const Case cases[] = {
      {url, R"({"c":"internal:/t"})", text, R"({"c":"t"})"},
      {url, R"({"c":"https://example.com/t"})", text, R"({"c":"hello world"})"},
      {"https://example.com/datatypes/unknown", R"({"c":"internal:/t"})", text, R"({"c":"a/../b"})"},
      {url, R"({"c":"internal:/t"})", text, R"({"c":"internal:/u"})"},
      {vocabulary + "/datatypes/timestamp", R"({"c":5})", vocabulary + "/datatypes/integer", R"({"c":7})"},
      {text, R"({"c":"t"})", url, R"({"c":"internal:/t"})"},
  };
  TempDir dir;
  Store store = open_in(dir / "store");
  int n = 0;
  for (const auto& c : cases) {
    const std::string owner = "ann" + std::to_string(n++);
    store.schemas["rally"] = {{"c", {"https://example.com/c", c.before_type}}};
    ASSERT_TRUE(store.put_data(owner, "rally", {json::parse(c.before).value(), 1}));
    store.schemas["rally"] = {{"c", {"https://example.com/c", c.after_type}}};
    ASSERT_TRUE(store.put_data(owner, "rally", {json::parse(c.after).value(), 2}));
    Saved saved = store.load();
    ASSERT_EQ(saved.data[owner].count("rally"), 1u) << c.after;
    EXPECT_EQ(json::to_compact(saved.data[owner]["rally"].data), c.after) << c.before << " then " << c.after;
  }
}

TEST(StoreMigrate, TheOldSettingsFileIsImportedOnce) {
  TempDir dir;
  Store store = open_in(dir / "store");
  EXPECT_TRUE(migrate_settings_file(store, dir / "none.json"));

  struct Case {
    std::string file;
    bool ok;
  };
  const Case refused[] = {{"{}", false}, {"{oops", false},
                          {R"({"players":{"ann":{"g":{"a":1}},"bob":{"g":{"a":1.5}}}})", false}};
  for (const auto& c : refused) {
    auto path = dir.write("player-settings.json", c.file);
    EXPECT_FALSE(migrate_settings_file(store, path)) << c.file;
    EXPECT_TRUE(std::filesystem::exists(path)) << c.file;
    EXPECT_TRUE(store.records.empty()) << c.file;
  }

  auto path = dir.write("player-settings.json",
                        R"({"players":{"party:1":{"g":{}},"ann":{"g":{"b":1,"a":true},"h":{}}},"other":1})");
  logging::CaptureSink capture;
  ASSERT_TRUE(migrate_settings_file(store, path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(dir / "player-settings.json.migrated"));
  EXPECT_EQ(store.records.size(), 2u);
  EXPECT_EQ(text_of(store, store.records.at({"ann", "g"}), ns::SETTINGS), R"({"a":true,"b":1})");
  EXPECT_EQ(text_of(store, store.records.at({"ann", "h"}), ns::SETTINGS), "{}");
  auto moved = capture.find("player settings moved into the store");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].field("count"), "2");
}

TEST(StoreDirs, TheStoreFolder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> dir;
  };
  const Case cases[] = {
      {{{"JOVIAD_STORE", "/s"}, {"HOME", "/h"}}, "/s"},
      {{{"XDG_DATA_HOME", "/x"}}, "/x/joviad/store"},
      {{{"JOVIAD_STORE", ""}, {"HOME", "/h"}}, "/h/.local/share/joviad/store"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto dir = default_dir(lookup);
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.dir);
  }
}

}  // namespace
}  // namespace joviad::store

namespace joviad::store {
namespace {

// A web proxy that counts the connections made to it and closes each at
// once: with the process's proxy variables pointing at it, every attempt to
// reach the network is one connection here.
class CountingProxy {
 public:
  CountingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::setenv(name, url.c_str(), 1);
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        ++connections_;
        ::close(client);
      }
    });
  }
  ~CountingProxy() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  std::thread thread_;
};

// Saves find the store's own classes locally: a create and 100 saves reach
// for the network not once. A resource nobody serves is asked for once, and
// its failure is remembered.
TEST(StoreSaved, SavesMakeNoNetworkRequest) {
  TempDir dir;
  CountingProxy proxy;
  Store store = open_in(dir / "store");
  for (std::uint64_t n = 1; n <= 101; ++n) {
    ASSERT_TRUE(store.put_data("ann", "rally", {json::parse(R"({"coins":)" + std::to_string(n) + "}").value(), n}));
  }
  ASSERT_TRUE(store.put_settings("ann", "rally", {{"hat", protocol::SettingValue::toggle(true)}}));
  EXPECT_EQ(proxy.connections(), 0);

  const auto missing = q::Subject::from_raw(std::string(ns::BASE) + "/ns/nothingHere");
  EXPECT_FALSE(store.db->get_resource(missing));
  const int tried = proxy.connections();
  EXPECT_GE(tried, 1);
  EXPECT_FALSE(store.db->get_resource(missing));
  EXPECT_EQ(proxy.connections(), tried);
}

}  // namespace
}  // namespace joviad::store
