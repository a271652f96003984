// Plugin-trigger rows, queued plugin events, and the events a change of a
// watched query's members queues in its own batch.
#include <regex>
#include <set>

#include "db_support.hpp"
#include "log/capture.hpp"
#include "quillet/serialize/msgpack.hpp"

namespace quillet::testing {
namespace {

// MessagePack built by hand: each element is the bytes of one value.
std::string bytes_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Returns the encoded bytes as a string, so the result can stand as an item, a key or a value in
// the two helpers below.
std::string str(std::string_view s) {
  Bytes out;
  msgpack::Writer(out).str(s);
  return bytes_of(out);
}
// Only the header is written by the Writer; the items are appended as they are. Each must hold the
// bytes of exactly one value, or the count in the header no longer fits what follows.
std::string array(std::initializer_list<std::string> items) {
  Bytes out;
  msgpack::Writer(out).array_header(static_cast<std::uint32_t>(items.size()));
  std::string text = bytes_of(out);
  for (const auto& i : items) text += i;
  return text;
}
// Keys are raw bytes too and are not checked, so a case can use a number as a key, a byte that is
// no field name, or the same key twice.
std::string map(std::initializer_list<std::pair<std::string, std::string>> entries) {
  Bytes out;
  msgpack::Writer(out).map_header(static_cast<std::uint32_t>(entries.size()));
  std::string text = bytes_of(out);
  for (const auto& [k, v] : entries) text += k + v;
  return text;
}
const std::string kNil = "\xc0", kTrue = "\xc3", kFalse = "\xc2";
// A stand-in watched-query record; its "id" is its text padded to 16 bytes.
std::string query(std::string_view drive) { return array({array({}), kNil, str(drive)}); }

TEST(PluginTriggerRecords, KeysAndRecordShapes) {
  // The length is passed because a plain literal would end at the zero byte that parts the drive
  // from the plugin.
  EXPECT_EQ(PluginTriggerKey::from_bytes(std::string("d\0p", 3))->plugin, "p");
  auto nested = PluginTriggerKey::from_bytes(std::string("d\0p\0q", 5));
  EXPECT_EQ(nested->drive, "d");
  // Only the first zero byte splits the key; a later one belongs to the plugin.
  EXPECT_EQ(nested->plugin, std::string("p\0q", 3));
  EXPECT_EQ(PluginTriggerKey::from_bytes("dp").error().message, "Malformed plugin trigger key");
  // A byte that is not UTF-8 does not fail the key: it is read as the replacement character
  // U+FFFD, whose three bytes are expected here.
  EXPECT_EQ(PluginTriggerKey::from_bytes(std::string("\xff\0p", 3))->drive, "\xef\xbf\xbd");

  const std::string q = query("quillet:d");
  // The smallest map that decodes: the query and both edges. The other fields may be left out and
  // then read as unset.
  auto minimal = PluginTrigger::from_bytes(map({{str("query"), q}, {str("on_enter"), kTrue}, {str("on_leave"), kFalse}}));
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
  EXPECT_EQ(minimal->query, q);
  EXPECT_TRUE(minimal->on_enter && !minimal->on_leave);
  EXPECT_FALSE(minimal->auto_apply || minimal->last_error || minimal->run_as || minimal->pending_verdict);

  const struct {
    std::string bytes;
    std::optional<std::string> error;  // a part of the message; none: decodes
  } cases[] = {
      {map({{str("query"), q}, {str("on_enter"), kTrue}}), "missing field `on_leave`"},
      {map({{str("query"), q}, {str("on_enter"), kTrue}, {str("on_leave"), kTrue}, {str("owner"), str("x")},
            {"\x09", kNil}}),
       std::nullopt},
      {map({{str("query"), q}, {str("on_enter"), kTrue}, {str("on_leave"), kTrue}, {"\xff", kNil}}),
       "field identifier"},
      {map({{str("query"), q}, {str("on_enter"), kTrue}, {str("on_enter"), kTrue}, {str("on_leave"), kTrue}}),
       "duplicate field `on_enter`"},
      {map({{std::string(1, '\0'), q}, {"\x01", kTrue}, {"\x02", kFalse}}), std::nullopt},
      {array({q, kTrue, kFalse, kNil, kNil}), std::nullopt},
      {array({q, kTrue, kFalse, kNil}), "invalid length 4"},
      {array({q, kTrue, kFalse, kNil, kNil, kNil, kNil, kNil}), "invalid length 8"},
      {array({q, kTrue, kFalse, map({{str("agent"), str("a")}}), kNil}), "missing field `grantedAt`"},
      {array({q, kTrue, kFalse, array({str("a"), "\xd0\x85", kNil}), str("boom"), str("me")}), std::nullopt},
      {str("not a record"), "invalid type"},
  };
  // The table shows both shapes. A map may name its fields or number them from 0, and unknown
  // names or numbers are passed over, but a repeated field is refused. An array goes by position:
  // 5 or 6 items decode, while 4 or 8 do not.
  for (const auto& c : cases) {
    auto decoded = PluginTrigger::from_bytes(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(decoded.has_value()) << decoded.error().message;
      continue;
    }
    // Stops the test here, because error() is read on the next lines.
    ASSERT_FALSE(decoded.has_value()) << *c.error;
    EXPECT_TRUE(decoded.error().message.starts_with("Failed to decode PluginTrigger: ")) << decoded.error().message;
    EXPECT_NE(decoded.error().message.find(*c.error), std::string::npos) << decoded.error().message;
  }
  auto granted = PluginTrigger::from_bytes(array({q, kTrue, kFalse, array({str("a"), "\xd0\x85", kNil}),
                                                  str("boom"), str("me")}));
  // The two bytes d0 85 are a signed 8-bit integer: 0x85 is 133, and 133 - 256 gives -123. The
  // grant is itself an array, so its time is found by position.
  EXPECT_EQ(granted->auto_apply->granted_at, -123);
  EXPECT_EQ(granted->last_error, "boom");
  EXPECT_EQ(granted->run_as, "me");
}

TEST(PluginTriggerRecords, QueuedEventJson) {
  QueuedEvent event{QueuedEvent::new_id(1700000000000), {"quillet:d", "p"}, "quillet:s", Edge::Leave, 1700000000001};
  // The 13 digits of the time are padded with seven zeros to 20, so ids sort as text in the order
  // of their times. The 24 characters after the dash differ from run to run, hence a pattern.
  EXPECT_TRUE(std::regex_match(event.id, std::regex("0{7}1700000000000-[a-z0-9]{24}"))) << event.id;
  // Compared as exact text, so the order of the fields counts, and unset ones must appear as null.
  // The time in "at" is one more than the time in the id, so mixing them up would show.
  EXPECT_EQ(event.to_json(), "{\"id\":\"" + event.id +
                                 "\",\"key\":{\"drive\":\"quillet:d\",\"plugin\":\"p\"},\"subject\":\"quillet:s\","
                                 "\"edge\":\"leave\",\"at\":1700000000001,\"verdict\":null,"
                                 "\"waiting_for_review\":false,\"authorization\":null}");
}

// Members keys as "<16-byte id><subject>"; query ids as the record padded.
class MembersIndexer : public DbIndexer {
 public:
  std::optional<std::pair<std::string, std::string>> parse_members_key(std::string_view key) override {
    // With 16 bytes or fewer there is an id at most and no subject, so the key is not taken as a
    // members key.
    if (key.size() <= 16) return std::nullopt;
    return std::pair{std::string(key.substr(0, 16)), std::string(key.substr(16))};
  }
  Result<std::string> watched_query_id(std::string_view record) override {
    // The end of the record is taken because the drive stands there, while the head is alike in
    // all these records. For "quillet:d" the record has 4 + 9 = 13 bytes and gets three
    // underscores; for "quillet:other-drive" it has 23 and loses its first 7.
    std::string id(record.substr(record.size() > 16 ? record.size() - 16 : 0));
    id.resize(16, '_');
    return id;
  }
};

struct Triggers : DbFixture {
  std::shared_ptr<MembersIndexer> indexer = std::make_shared<MembersIndexer>();
  void SetUp() override {
    // The base set-up comes first, because the indexer is set on the db it makes.
    DbFixture::SetUp();
    db->set_indexer(indexer);
  }
  // Writes the row straight into the tree, so the record is not checked on the way in. A failed
  // ASSERT leaves only this helper, not the test that called it.
  void add_trigger(std::string_view drive, std::string_view plugin, const std::string& record) {
    ASSERT_TRUE(db->kv()->insert(db::Tree::PluginTrigger, PluginTriggerKey{std::string(drive), std::string(plugin)}.to_bytes(),
                                 record)
                    .has_value());
  }
  // Returns the stored JSON of each queued event, in key order. Reading does not remove the rows,
  // so counts add up over a test.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    auto rows = db->kv()->scan_prefix(db::Tree::PluginMeta, kPluginEventPrefix);
    while (auto row = rows.next()) out.push_back((*row)->second);
    return out;
  }
};

TEST_F(Triggers, MembershipChangesQueueEventsInTheirBatch) {
  const std::string q = query("quillet:d");
  const std::string id = *indexer->watched_query_id(q);
  add_trigger("quillet:d", "leaver", array({q, kFalse, kTrue, kNil, kNil}));
  add_trigger("quillet:d", "both", array({q, kTrue, kTrue, kNil, kNil}));
  add_trigger("quillet:other", "elsewhere", array({query("quillet:other-drive"), kTrue, kTrue, kNil, kNil}));
  // A row that does not decode is skipped with a warning, not fatal to every write.
  ASSERT_TRUE(db->kv()->insert(db::Tree::PluginTrigger, std::string("x\0broken", 8), "\xc1").has_value());
  // An id one byte short finds nothing and is no error: the lookup wants the whole id, not a
  // prefix.
  EXPECT_EQ(db->plugin_triggers_for_query(id.substr(0, 15))->size(), 0u);
  auto listed = db->plugin_triggers_for_query(id);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // "both" was added after "leaver" but is listed first, as rows come in key order.
  EXPECT_EQ((*listed)[0].first.plugin, "both");

  // Subscribed before the transaction, so that its announcements reach this receiver.
  auto events = db->subscribe();
  logging::CaptureSink capture;
  std::vector<db::Operation> enter{db::Operation::insert(db::Tree::MembersIndexV6, id + "quillet:b", ""),
                                   db::Operation::insert(db::Tree::MembersIndexV6, id + "quillet:a", "")};
  ASSERT_TRUE(db->apply_transaction_with_source(enter, "sync").has_value());
  EXPECT_FALSE(capture.find("Skipping a plugin trigger that does not decode").empty());
  auto after_enter = queued();
  // Only the trigger with on_enter fires, once per member.
  ASSERT_EQ(after_enter.size(), 2u);
  std::set<std::string> members;
  for (const auto& event : after_enter) {
    EXPECT_NE(event.find("\"plugin\":\"both\""), std::string::npos) << event;
    EXPECT_NE(event.find("\"edge\":\"enter\""), std::string::npos) << event;
    members.insert(event.substr(event.find("\"subject\":")));
  }
  EXPECT_EQ(members.size(), 2u);
  int announced = 0;
  while (auto e = events.try_recv()) {
    // std::get throws on another kind of event, so the loop also checks that nothing but member
    // changes was announced.
    const auto& changed = std::get<MembersChanged>(*e);
    EXPECT_TRUE(changed.entered);
    EXPECT_EQ(changed.source, "sync");
    ++announced;
  }
  // One announcement for each member that entered, whatever the number of triggers.
  EXPECT_EQ(announced, 2);

  // A leave fires both triggers; a member in and out in one batch nets to nothing.
  std::vector<db::Operation> leave{db::Operation::remove(db::Tree::MembersIndexV6, id + "quillet:a"),
                                   db::Operation::insert(db::Tree::MembersIndexV6, id + "quillet:c", ""),
                                   db::Operation::remove(db::Tree::MembersIndexV6, id + "quillet:c")};
  ASSERT_TRUE(db->apply_transaction(leave).has_value());
  // The two enter events are still queued. The leave of "quillet:a" adds one for "both" and one
  // for "leaver", and "quillet:c" adds none: 2 + 2 = 4.
  EXPECT_EQ(queued().size(), 4u);
}

}  // namespace
}  // namespace quillet::testing
