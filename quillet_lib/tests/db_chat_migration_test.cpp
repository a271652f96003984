// The move of old chat messages into chat-log pages at opening: pages, keys
// and replies of one chat, the step budget with its stored progress, resuming
// after a failed write, an unreadable progress record, and the migration
// agent whose key never leaves the store file.
#include <fmt/format.h>

#include "db_support.hpp"
#include "failing_kv.hpp"
#include "log/capture.hpp"
#include "quillet/db/chat_migration.hpp"
#include "quillet/identity/genesis.hpp"
#include "quillet/rights/hierarchy.hpp"

namespace quillet::testing {
namespace {

const std::string kMessage = vocab("/classes/Message");

// One chat-log page as the store holds it.
struct Page {
  std::string id;
  std::uint64_t cert_created_at = 0;
  crdt::ValueMap entries;
};

// An absent field gives a marker that no text in these tests equals, so a test can also check that
// a field is missing. The entry must be a map, and the field must hold text if it is there.
std::string text_field(const crdt::Value& entry, const std::string& name) {
  auto found = entry.as_map()->find(name);
  return found == entry.as_map()->end() ? std::string("<none>") : *found->second.as_string();
}

// The pages under the chat, oldest certificate first.
std::vector<Page> pages_of(Db& db, const std::string& chat) {
  std::vector<Page> pages;
  // Old messages name the chat as their parent just as the pages do, so each referrer is read and
  // only chat logs are kept.
  for (const auto& subject : chat_migration::referring(db, urls::PARENT, chat)) {
    auto page = db.get_resource(Subject::from_raw(subject));
    if (!page || !hierarchy::is_chat_log(*page)) continue;
    auto cert = GenesisCert::decode(agents::decode_base64(page->get(urls::GENESIS)->get().to_string()).value());
    pages.push_back(Page{page->subject().pure_id(), cert->created_at, page->build_state_doc()->entries()});
  }
  std::sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.cert_created_at < b.cert_created_at; });
  return pages;
}

struct ChatMigration : DbFixture {
  // Kept beside the Db so that a test can arm a failure after the store was built over it. It also
  // keeps the file's store alive, so it has to be let go before the file is opened again.
  std::shared_ptr<FailingKv> faulty;

  // Four digits, so that the subjects sort in the same order as the times for up to 10,000
  // messages.
  static std::string message_subject(std::string_view chat, int i) { return fmt::format("{}/m{:04}", chat, i); }

  // Old messages of the chat, written as older versions wrote them: one
  // indexed resource each, times from `first_time` on.
  void store_chat(const std::string& chat, int count, std::int64_t first_time) {
    db->begin_batch();
    Resource room(chat);
    ASSERT_TRUE(room.set_unsafe(vocab("/properties/name"), Value::string("room")).has_value());
    ASSERT_TRUE(db->add_resource_opts(room, false, true, true).has_value());
    for (int i = 0; i < count; ++i) {
      Resource m(message_subject(chat, i));
      ASSERT_TRUE(m.set_unsafe(std::string(urls::IS_A), Value::from_texts({kMessage})).has_value());
      ASSERT_TRUE(m.set_unsafe(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(chat))).has_value());
      ASSERT_TRUE(m.set_unsafe(std::string(urls::CREATED_AT), Value::timestamp(first_time + i)).has_value());
      ASSERT_TRUE(m.set_unsafe(std::string(urls::DESCRIPTION), Value::string(fmt::format("text {}", i))).has_value());
      // Only even messages name their author; for the odd ones the migration has to put its own
      // agent there.
      if (i % 2 == 0) {
        auto by = m.set_unsafe(std::string(urls::CREATED_BY), Value::quillet_url(Subject::from_raw("quillet:agent:alice")));
        ASSERT_TRUE(by.has_value());
      }
      ASSERT_TRUE(db->add_resource_opts(m, false, true, true).has_value());
    }
    ASSERT_TRUE(db->commit_batch().has_value());
  }
  void set_reply(const std::string& from, const std::string& to) {
    Resource m = db->get_resource(Subject::from_raw(from)).value();
    ASSERT_TRUE(m.set_unsafe(vocab("/properties/replyTo"), Value::quillet_url(Subject::from_raw(to))).has_value());
    ASSERT_TRUE(db->add_resource_opts(m, false, true, true).has_value());
  }
  // The store over the file with a fault-injecting layer under the codec.
  std::unique_ptr<Db> build_faulty() {
    auto opened = db::FileKvStore::new_file_with_policy(file(), db::CompactionPolicy{0, 0.3, false});
    EXPECT_TRUE(opened.has_value());
    faulty = std::make_shared<FailingKv>(opened->store);
    // Not opened yet: the move runs in Db::open, which leaves time to arm the failure first.
    return Db::from_kv(dir.path() / "store", faulty, std::nullopt);
  }
  static std::optional<std::string> meta(Db& store, std::string_view key) {
    return store.kv()->get(db::Tree::PluginMeta, key).value();
  }
  static std::size_t lines_starting(const logging::CaptureSink& capture, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : capture.lines()) n += line.message.starts_with(prefix);
    return n;
  }
};

TEST_F(ChatMigration, SixHundredMessagesBecomeThreePagesOnce) {
  const std::string chat = "internal:/chats/room";
  store_chat(chat, 600, 1'000);
  set_reply(message_subject(chat, 300), message_subject(chat, 10));
  db.reset();

  logging::CaptureSink capture;
  auto opened = open_db();
  ASSERT_TRUE(opened);
  EXPECT_EQ(capture.find("Chat messages moved into chat logs (600)").size(), 1u);
  // A progress line appears only when a step ends with messages left, and 600 fit into one step.
  EXPECT_EQ(lines_starting(capture, "Moving chat messages"), 0u);
  EXPECT_EQ(meta(*opened, "chat-log-migration-v1"), std::optional<std::string>("1"));
  EXPECT_EQ(meta(*opened, "chat-log-migration-v1-state"), std::nullopt);

  const std::vector<Page> pages = pages_of(*opened, chat);
  ASSERT_EQ(pages.size(), 3u);
  const std::string agent_key = meta(*opened, "chat-log-migration-agent").value();
  const std::string agent = Agent::new_from_private_key(std::nullopt, agent_key)->subject.to_string();
  // An entry's key can be worked out from the old message's time and subject alone, so each entry
  // is looked up directly, without relying on the order within a page.
  auto key_of = [&](int i) { return chat_log::migrated_entry_key(1'000 + i, message_subject(chat, i)); };
  for (std::size_t p = 0; p < pages.size(); ++p) {
    // A page holds up to 256 entries: messages 0 to 255, 256 to 511, and then the last 88.
    const int first = static_cast<int>(p) * 256;
    const int last = std::min(600, first + 256);
    EXPECT_EQ(pages[p].entries.size(), static_cast<std::size_t>(last - first));
    // Each certificate is dated by the first message on its page: 1000, 1256 and 1512.
    EXPECT_EQ(pages[p].cert_created_at, static_cast<std::uint64_t>(1'000 + first));
    for (int i = first; i < last; ++i) {
      auto entry = pages[p].entries.find(key_of(i));
      ASSERT_NE(entry, pages[p].entries.end()) << i;
      EXPECT_EQ(text_field(entry->second, "t"), fmt::format("text {}", i));
      EXPECT_EQ(text_field(entry->second, "a"), i % 2 == 0 ? "quillet:agent:alice" : agent) << i;
      EXPECT_FALSE(opened->has_stored_resource(Subject::from_raw(message_subject(chat, i))));
    }
  }
  // Message 300 lies on the second page and 10 on the first. The reference names the page that
  // holds the answered entry and then that entry's key, since the old message it pointed to is
  // deleted.
  EXPECT_EQ(text_field(pages[1].entries.at(key_of(300)), "r"), pages[0].id + "#" + key_of(10));
  EXPECT_EQ(text_field(pages[0].entries.at(key_of(10)), "r"), "<none>");

  // The agent's key stays in the store file: it is never logged.
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find(agent_key), std::string::npos);
    for (const auto& [name, value] : line.fields) EXPECT_EQ(value.find(agent_key), std::string::npos);
  }

  // Compared row by row with the state after a second opening, which must find the marker and
  // change nothing.
  const FileRows before = all_rows(*opened->kv());
  opened.reset();
  capture.clear();
  auto again = open_db();
  ASSERT_TRUE(again);
  EXPECT_EQ(lines_starting(capture, "Chat messages"), 0u);
  EXPECT_EQ(all_rows(*again->kv()), before);
}

TEST_F(ChatMigration, BudgetStoresProgressAndAFailedGroupResumes) {
  store_chat("internal:/chats/a", 2000, 10'000);
  store_chat("internal:/chats/b", 450, 20'000);
  db.reset();

  // The second group's pages are written, then deleting its first message fails.
  auto built = build_faulty();
  bool armed = false;
  // The first chat's deletions write tombstones too. Failing starts only once the progress row has
  // been written, after that chat is done, so the failure hits the second one; the write of the
  // progress row itself goes through.
  faulty->fail_when([&](db::Tree tree, std::string_view key) {
    if (tree != db::Tree::PluginMeta) return false;
    if (key == "chat-log-migration-v1-state") armed = true;
    return armed && key.starts_with("tombstone:");
  });
  logging::CaptureSink capture;
  auto refused = Db::open(std::move(built));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "injected failure");
  EXPECT_EQ(capture.find("Moving chat messages into chat logs: 2000/2450").size(), 1u);
  EXPECT_EQ(lines_starting(capture, "Chat messages moved"), 0u);
  // The test's own handle would keep the file's store alive past the failed opening.
  faulty.reset();
  auto stopped = build();
  // The second chat isn't counted although its pages were written: done stays at 2000 and next
  // still points to it, so the next opening goes through the whole chat again.
  EXPECT_EQ(meta(*stopped, "chat-log-migration-v1-state"),
            std::optional<std::string>(R"({"done":2000,"total":2450,"next":1,"groups":[)"
                                       R"({"parent":"internal:/chats/a","about":null,"count":2000},)"
                                       R"({"parent":"internal:/chats/b","about":null,"count":450}]})"));
  EXPECT_EQ(meta(*stopped, "chat-log-migration-v1"), std::nullopt);
  stopped.reset();

  capture.clear();
  auto opened = open_db();
  ASSERT_TRUE(opened);
  EXPECT_EQ(lines_starting(capture, "Moving chat messages"), 0u);
  EXPECT_EQ(capture.find("Chat messages moved into chat logs (2450)").size(), 1u);
  EXPECT_EQ(meta(*opened, "chat-log-migration-v1"), std::optional<std::string>("1"));
  EXPECT_EQ(meta(*opened, "chat-log-migration-v1-state"), std::nullopt);
  // The pages written before the failure are found again, not written twice.
  for (const auto& [chat, count, page_count] :
       {std::tuple{"internal:/chats/a", 2000u, 8u}, std::tuple{"internal:/chats/b", 450u, 2u}}) {
    const auto pages = pages_of(*opened, chat);
    std::size_t entries = 0;
    for (const auto& page : pages) entries += page.entries.size();
    // 2000 messages fill seven pages of 256 and part of an eighth, and 450 take two; pages written
    // twice would show as more.
    EXPECT_EQ(pages.size(), page_count) << chat;
    EXPECT_EQ(entries, count) << chat;
  }
  EXPECT_FALSE(chat_migration::any_of_class(*opened, kMessage));
}

TEST_F(ChatMigration, UnreadableProgressFailsEveryOpening) {
  store_chat("internal:/chats/a", 1, 5);
  ASSERT_TRUE(db->kv()->insert(db::Tree::PluginMeta, "chat-log-migration-v1-state",
                               R"({"done":0,"total":1,"groups":[]})").has_value());
  db.reset();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = Db::open(build());
    ASSERT_FALSE(refused.has_value());
    // The record has 32 characters, and the missing field is noticed at its closing brace. The
    // second attempt gives the same error, so the failed opening left the record in place.
    EXPECT_EQ(refused.error().message, "Unreadable chat migration state: missing field `next` at line 1 column 32");
  }
}

TEST_F(ChatMigration, AgentIsMadeOnceAndAnUnreadableKeyIsNeverQuoted) {
  auto made = chat_migration::page_signer(*db);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->agent.name, std::optional<std::string>("Chat log migration"));
  EXPECT_EQ(meta(*db, "chat-log-migration-agent"), made->agent.private_key);
  // The second call reads the stored key and gives the same agent, so entries moved at different
  // openings name one agent.
  EXPECT_EQ(chat_migration::page_signer(*db)->agent.subject, made->agent.subject);

  // The first text isn't valid UTF-8; the second is, but it is no key. The whole message is
  // compared, so any piece of the stored text in it would fail the test.
  for (const auto& [stored, message] :
       {std::pair{"\xffsecret", "Unreadable chat migration agent: invalid utf-8 sequence of 1 bytes from index 0"},
        std::pair{"secret*key", "Unreadable chat migration agent: not a private key"}}) {
    ASSERT_TRUE(db->kv()->insert(db::Tree::PluginMeta, "chat-log-migration-agent", stored).has_value());
    auto refused = chat_migration::page_signer(*db);
    // An unreadable key is an error, not a reason to make a new agent in its place.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, message);
  }
}

TEST(ChatMigrationState, WrittenCompactAndReadInEveryAcceptedForm) {
  using chat_migration::Group;
  using chat_migration::State;
  const State state{1, 3, 1, {Group{"p", std::nullopt, 1}, Group{"p", "x", 2}}};
  const std::string text = chat_migration::to_json(state);
  EXPECT_EQ(text, R"({"done":1,"total":3,"next":1,"groups":[{"parent":"p","about":null,"count":1},)"
                  R"({"parent":"p","about":"x","count":2}]})");
  EXPECT_EQ(chat_migration::from_json(text).value(), state);
  // Arrays are read by position, and an object may list its keys in any order and hold unknown
  // ones.
  EXPECT_EQ(chat_migration::from_json(R"([1,3,1,[["p",null,1],{"count":2,"about":"x","parent":"p","more":0}]])").value(),
            state);
  // A missing about means the same as null, unlike a missing next, which is an error.
  EXPECT_EQ(chat_migration::from_json(R"({"done":1,"total":3,"next":1,"groups":[{"parent":"p","count":1},)"
                                      R"({"parent":"p","about":"x","count":2}]})")
                .value(),
            state);
  // A key given twice is refused rather than letting one of the two win.
  EXPECT_FALSE(chat_migration::from_json(R"({"done":1,"done":1,"total":3,"next":1,"groups":[]})").has_value());
}

}  // namespace
}  // namespace quillet::testing
