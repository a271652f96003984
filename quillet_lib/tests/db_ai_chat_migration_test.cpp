// The move of old AI conversations into chat-log pages at opening: the
// conversion of messages and parts, the created-at order, the deletion of
// what a message owns, the chat saved by the migration agent, and the step
// budget with its stored progress.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <set>

#include "db_support.hpp"
#include "log/capture.hpp"
#include "quillet/db/ai_chat_migration.hpp"
#include "quillet/db/chat_migration.hpp"
#include "quillet/commits/envelopes.hpp"
#include "quillet/base/identifiers.hpp"
#include "json/read.hpp"
#include "quillet/identity/genesis.hpp"
#include "quillet/rights/hierarchy.hpp"

namespace quillet::testing {
namespace {

std::string ai(std::string_view path) { return vocab("/01jtjxtsa9syxmfca2zx5gcnmj" + std::string(path)); }

using Props = std::vector<std::pair<std::string, Value>>;

// Builds the resource in memory only; a test stores it or converts it directly. Failures are
// reported with EXPECT, because ASSERT can't be used in a function that returns a value.
Resource make(std::string_view subject, std::vector<std::string> classes, Props props) {
  Resource r(subject);
  EXPECT_TRUE(r.set_unsafe(std::string(urls::IS_A), Value::from_texts(classes)).has_value());
  for (auto& [property, value] : props) EXPECT_TRUE(r.set_unsafe(property, std::move(value)).has_value());
  return r;
}

Value link(std::string_view subject) { return Value::quillet_url(Subject::from_raw(subject)); }

TEST(AiChatConversion, PartsBecomeSortedJsonObjects) {
  // The same object is the result of two tool calls below. The one flagged as an error drops it
  // for a fixed error text, the other passes it on as its output.
  const json::Value object = json::Value(json::Object{{"k", 1}});
  struct Case {
    std::vector<std::string> classes;
    Props props;
    std::optional<std::string> json;
  };
  // Each row fixes one choice. With both the text and the file class, text wins. A file part
  // without values still gets empty strings for its media type and url. A tool call takes its
  // state from what it holds: an error flag gives output-error, a result without one gives
  // output-available, and no result gives input-available. NaN arguments have no JSON form and
  // become null. A tool call without a name, and a class that is no part, convert to nothing.
  const std::vector<Case> cases = {
      {{ai("/class/text-part"), ai("/class/file-part")}, {{std::string(urls::DESCRIPTION), Value::string("hi")}},
       R"({"text":"hi","type":"text"})"},
      {{ai("/class/file-part")}, {}, R"({"mediaType":"","type":"file","url":""})"},
      {{ai("/class/source-url-part")}, {{vocab("/property/url"), Value::string("u")}, {vocab("/properties/name"), Value::string("n")}},
       R"({"title":"n","type":"source-url","url":"u"})"},
      {{ai("/class/tool-call-part")},
       {{ai("/property/tool-name"), Value::string("find")}, {ai("/property/tool-result"), Value::json(object)},
        {ai("/property/tool-result-is-error"), Value::boolean(true)}},
       R"({"errorText":"Tool failed; no error details were recorded.","state":"output-error","toolCallId":"","type":"tool-find"})"},
      {{ai("/class/tool-call-part")},
       {{ai("/property/tool-name"), Value::string("find")}, {ai("/property/tool-arguments"), Value::float_value(NAN)}},
       R"({"input":null,"state":"input-available","toolCallId":"","type":"tool-find"})"},
      {{ai("/class/tool-call-part")},
       {{ai("/property/tool-name"), Value::string("find")}, {ai("/property/tool-id"), Value::string("t")},
        {ai("/property/tool-arguments"), Value::integer(2)}, {ai("/property/tool-result"), Value::json(object)}},
       R"({"input":2,"output":{"k":1},"state":"output-available","toolCallId":"t","type":"tool-find"})"},
      {{ai("/class/tool-call-part")}, {}, std::nullopt},
      {{ai("/class/ai-message")}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto converted = ai_chat_migration::part_json(make("internal:/part", c.classes, c.props));
    ASSERT_EQ(converted.has_value(), c.json.has_value()) << c.classes.front();
    if (converted) {
      EXPECT_EQ(json::to_compact(*converted), *c.json);
    }
  }
  // The role is the text after the last slash: an address gives its last segment, one that ends in
  // a slash gives an empty word, and a text without a slash is returned whole.
  EXPECT_EQ(ai_chat_migration::role_word("https://x.test/role/user"), "user");
  EXPECT_EQ(ai_chat_migration::role_word("ends/"), "");
  EXPECT_EQ(ai_chat_migration::role_word("system"), "system");
}

TEST(AiChatConversion, CreatedAtKeepsPageTimesAndSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Runs the settling on messages keyed k0, k1 and so on in list order, so that a case can name
  // one of them in the existing entries, which map a key to its page and its time there.
  auto settled = [](std::vector<std::int64_t> times, std::map<std::string, std::pair<std::string, std::int64_t>> existing) {
    std::vector<ai_chat_migration::OldAi> messages;
    for (std::size_t i = 0; i < times.size(); ++i) messages.push_back({{}, "", fmt::format("k{}", i), times[i]});
    ai_chat_migration::settle_created_at(messages, existing);
    std::vector<std::int64_t> out;
    for (const auto& m : messages) out.push_back(m.entry.created_at);
    return out;
  };
  // Times must rise along the list, whatever the messages say. 5 stands; 3 isn't later, so it
  // becomes 5 + 1 = 6; 0 becomes 7; 9 is already later than 7 and stands.
  EXPECT_EQ(settled({5, 3, 0, 9}, {}), (std::vector<std::int64_t>{5, 6, 7, 9}));
  // There is no room above the largest value, so the next entry repeats it instead of overflowing.
  EXPECT_EQ(settled({kMax, 0}, {}), (std::vector<std::int64_t>{kMax, kMax}));
  // An entry already on a page keeps its time there, and the next one follows it.
  EXPECT_EQ(settled({1, 2, 3}, {{"k1", {"quillet:page", 50}}}), (std::vector<std::int64_t>{1, 50, 51}));
}

struct AiChatMigration : DbFixture {
  const std::string chat = "internal:/ai/chat";

  void store(const Resource& r) { ASSERT_TRUE(db->add_resource_opts(r, false, true, true).has_value()); }
  void store_chat(const std::string& subject, const std::vector<std::string>& messages) {
    store(make(subject, {ai("/class/ai-chat")},
               {{vocab("/properties/name"), Value::string("talk")}, {ai("/property/messages"), Value::from_texts(messages)}}));
  }
  // A message with its time (a text that is no time when negative) and
  // further values.
  void store_message(const std::string& subject, std::int64_t time, Props props) {
    // The property is there in both cases. A value that isn't a timestamp is later read as time 0,
    // which the expected key of m3 shows.
    props.emplace_back(std::string(urls::CREATED_AT), time >= 0 ? Value::timestamp(time) : Value::string("unknown"));
    store(make(subject, {ai("/class/ai-message")}, std::move(props)));
  }
  static std::optional<std::string> meta(Db& store, std::string_view key) {
    return store.kv()->get(db::Tree::PluginMeta, key).value();
  }
};

TEST_F(AiChatMigration, MessagesBecomeOrderedEntriesAndTheChatIsSavedByTheAgent) {
  const std::string m1 = chat + "/m1", m2 = chat + "/m2", m3 = chat + "/m3", m4 = chat + "/m4";
  store_chat(chat, {m1, chat + "/gone", m2, m3, m4});
  store(make("internal:/docs/x", {vocab("/classes/Document")}, {}));
  // The part belongs to m1 as its child, while the document is only referred to as context; the
  // deletion has to tell these two apart.
  store(make(m1 + "/p", {ai("/class/text-part")},
             {{std::string(urls::DESCRIPTION), Value::string("hello")}, {std::string(urls::PARENT), link(m1)}}));
  store_message(m1, 5,
                {{ai("/property/role"), Value::string("https://x.test/role/user")},
                 {ai("/property/content"), Value::from_texts({m1 + "/p"})},
                 {ai("/property/provided-context"), Value::from_texts({"internal:/docs/x"})}});
  store_message(m2, 3, {});
  store_message(m3, -1, {{ai("/property/role"), Value::string("system")}, {std::string(urls::DESCRIPTION), Value::string("boom")}});
  store_message(m4, 9, {{vocab("/properties/serverProvidedContext"), Value::string("ctx")}});
  // The file has to be closed before it is opened again, since the move runs while the store
  // opens.
  db.reset();

  logging::CaptureSink capture;
  auto opened = open_db();
  ASSERT_TRUE(opened);
  // All five listed subjects are counted, though one was never stored and only four entries are
  // made.
  EXPECT_EQ(capture.find("AI chat messages moved into chat logs (5)").size(), 1u);
  EXPECT_EQ(meta(*opened, "ai-chat-log-migration-v1"), std::optional<std::string>("1"));

  std::vector<Resource> pages;
  for (const auto& subject : chat_migration::referring(*opened, urls::PARENT, chat))
    if (auto page = opened->get_resource(Subject::from_raw(subject)); page && hierarchy::is_chat_log(*page))
      pages.push_back(*page);
  ASSERT_EQ(pages.size(), 1u);
  auto cert = GenesisCert::decode(agents::decode_base64(pages[0].get(urls::GENESIS)->get().to_string()).value());
  EXPECT_EQ(cert->created_at, 5u);
  const crdt::ValueMap entries = pages[0].build_state_doc()->entries();
  const Agent agent =
      Agent::new_from_private_key(std::nullopt, meta(*opened, "chat-log-migration-agent").value()).value();

  struct Expected {
    std::string id;
    std::int64_t own_time, created_at;
    std::map<std::string, std::string> texts;
  };
  // Own times 5, 3, 0 and 9 settle to 5, 6, 7 and 9. A message without a role counts as the
  // assistant's, and parts is written even when there are none.
  const std::vector<Expected> expected = {
      {m1, 5, 5, {{"role", "user"}, {"parts", R"([{"text":"hello","type":"text"}])"},
                  {"ctx", R"([{"subject":"internal:/docs/x","type":"quillet-resource"}])"}}},
      {m2, 3, 6, {{"role", "assistant"}, {"parts", "[]"}}},
      {m3, 0, 7, {{"role", "system"}, {"parts", "[]"}, {"err", "boom"}}},
      {m4, 9, 9, {{"role", "assistant"}, {"parts", "[]"}, {"sc", "ctx"}}},
  };
  ASSERT_EQ(entries.size(), expected.size());
  for (const auto& e : expected) {
    // The key comes from the message's own time and subject, not from the settled time: m2 is
    // found under 3 while its entry says 6. So the key doesn't depend on the messages around it.
    auto entry = entries.find(chat_log::migrated_entry_key(e.own_time, e.id));
    ASSERT_NE(entry, entries.end()) << e.id;
    crdt::ValueMap fields = *entry->second.as_map();
    EXPECT_EQ(*fields.at("c").as_i64(), e.created_at) << e.id;
    EXPECT_EQ(*fields.at("a").as_string(), agent.subject.to_string());
    fields.erase("a"), fields.erase("c"), fields.erase("t");
    std::map<std::string, std::string> texts;
    for (const auto& [name, value] : fields) texts.emplace(name, *value.as_string());
    EXPECT_EQ(texts, e.texts) << e.id;
    EXPECT_FALSE(opened->has_stored_resource(Subject::from_raw(e.id)));
  }
  EXPECT_FALSE(opened->has_stored_resource(Subject::from_raw(m1 + "/p")));
  EXPECT_TRUE(opened->has_stored_resource(Subject::from_raw("internal:/docs/x")));

  Resource saved = opened->get_resource(Subject::from_raw(chat)).value();
  EXPECT_FALSE(saved.get(ai("/property/messages")).has_value());
  // Its last commit is signed by the migration agent.
  const std::string last = saved.get(vocab("/properties/lastCommit"))->get().to_string();
  auto envelope = envelopes::latest_envelope(*opened, chat);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(identifiers::commit_subject(envelope->signature), last);
  const json::Value signed_commit = json::parse(envelope->json).value();
  EXPECT_EQ(signed_commit.find(vocab("/properties/signer"))->as_string(), agent.subject.to_string());
}

TEST_F(AiChatMigration, BudgetIsTestedBeforeEachChatAndProgressIsStored) {
  for (const auto& [name, count] : {std::pair{"a", 2}, std::pair{"b", 1}, std::pair{"c", 1}}) {
    const std::string subject = fmt::format("internal:/ai/{}", name);
    std::vector<std::string> messages;
    for (int i = 0; i < count; ++i) {
      messages.push_back(fmt::format("{}/m{}", subject, i));
      store_message(messages.back(), 100 + i, {});
    }
    store_chat(subject, messages);
  }
  ASSERT_TRUE(populate::bootstrap(*db).has_value());

  // The budget is looked at before a chat is begun: the two messages of the first chat use it up,
  // so the second is left for the next step.
  auto first = ai_chat_migration::migrate_step(*db, 2);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ((std::tuple{first->done, first->total, first->finished}), (std::tuple{2u, 4u, false}));
  // Here next is the index of the first chat still to do. The list keeps the finished chat as
  // well, so that the index and the total stay right.
  EXPECT_EQ(meta(*db, "ai-chat-log-migration-v1-state"),
            std::optional<std::string>(R"({"done":2,"total":4,"next":1,"chats":[{"chat":"internal:/ai/a","count":2},)"
                                       R"({"chat":"internal:/ai/b","count":1},{"chat":"internal:/ai/c","count":1}]})"));
  // The reader also takes arrays in place of objects, keys in another order, and an unknown key
  // such as x.
  EXPECT_EQ(ai_chat_migration::from_json(R"([2,4,1,[["internal:/ai/a",2],{"count":1,"chat":"internal:/ai/b","x":0}]])")
                ->chats.size(),
            2u);

  // One chat of the budget was done; the next step takes both of the rest.
  auto second = ai_chat_migration::migrate_step(*db, 2);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  // The second chat brings this step to one message, still below two, so the third is begun as
  // well.
  EXPECT_EQ((std::tuple{second->done, second->total, second->finished}), (std::tuple{4u, 4u, true}));
  EXPECT_EQ(meta(*db, "ai-chat-log-migration-v1"), std::optional<std::string>("1"));
  EXPECT_EQ(meta(*db, "ai-chat-log-migration-v1-state"), std::nullopt);
  EXPECT_FALSE(ai_chat_migration::pending(*db).value());

  ASSERT_TRUE(db->kv()->remove(db::Tree::PluginMeta, "ai-chat-log-migration-v1").has_value());
  ASSERT_TRUE(db->kv()->insert(db::Tree::PluginMeta, "ai-chat-log-migration-v1-state", R"({"done":1})").has_value());
  store_message("internal:/ai/late", 1, {});
  auto unreadable = ai_chat_migration::migrate_step(*db, 2);
  ASSERT_FALSE(unreadable.has_value());
  // A progress row that can't be read ends the step with an error instead of starting the count
  // afresh. Column 10 is the closing brace of the ten characters stored, where the missing field
  // is noticed.
  EXPECT_EQ(unreadable.error().message, "Unreadable AI chat migration state: missing field `total` at line 1 column 10");
}

TEST_F(AiChatMigration, ARunAgainWritesNoSecondPage) {
  const std::string m0 = chat + "/m0", m1 = chat + "/m1";
  store_message(m0, 100, {});
  store_message(m1, 101, {});
  store_chat(chat, {m0, m1});
  ASSERT_TRUE(populate::bootstrap(*db).has_value());
  ASSERT_TRUE(ai_chat_migration::migrate_step(*db, 2000).has_value());

  // As after a run stopped before its deletions: the marker unset, the chat's
  // list and one of its messages back.
  ASSERT_TRUE(db->kv()->remove(db::Tree::PluginMeta, "ai-chat-log-migration-v1").has_value());
  // m0 comes back with the same subject and time, which gives it the same key as the entry already
  // on the page. m1 is only listed again; its message stays deleted.
  store_message(m0, 100, {});
  store_chat(chat, {m0, m1});
  auto again = ai_chat_migration::migrate_step(*db, 2000);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // Both listed messages count as done again, though one is gone and the other is already on a
  // page.
  EXPECT_EQ((std::tuple{again->done, again->finished}), (std::tuple{2u, true}));

  const auto existing = ai_chat_migration::existing_entries(*db, chat);
  std::set<std::string> pages;
  for (const auto& [key, held] : existing) pages.insert(held.first);
  EXPECT_EQ(pages.size(), 1u);
  EXPECT_EQ(existing.at(chat_log::migrated_entry_key(100, m0)).second, 100);
  EXPECT_EQ(existing.size(), 2u);
  // The run still finishes what the stopped one left: the message and the list are deleted even
  // though no entry had to be added.
  EXPECT_FALSE(db->has_stored_resource(Subject::from_raw(m0)));
  EXPECT_FALSE(db->get_resource(Subject::from_raw(chat))->get(ai("/property/messages")).has_value());
}

}  // namespace
}  // namespace quillet::testing
