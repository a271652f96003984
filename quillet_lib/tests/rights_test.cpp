// The rights walk and the append and chat-log rules.
#include <gtest/gtest.h>

#include "commit_support.hpp"
#include "quillet/rights/hierarchy.hpp"
#include "quillet/base/utils.hpp"

namespace quillet {
namespace {

// The two parts are joined as they stand, so the path needs its leading slash.
std::string vocab(std::string_view path) { return std::string(urls::VOCABULARY_ORIGIN) + std::string(path); }

// Fixture with a fresh fake store and newly generated agents for each test. Since the keys are new
// on each run, expected texts are built from the agents' subjects and not written out.
struct Rights : ::testing::Test {
  testing::FakeStore store;
  Agent node = Agent::generate("node");
  Agent ann = Agent::generate("ann");
  Agent bob = Agent::generate("bob");
  const std::string public_agent = vocab("/agents/publicAgent");

  // Makes node the store's own agent. The cases that expect server access or the right to create
  // top-level Drives rest on this, while ann and bob stay ordinary agents.
  void SetUp() override { store.default_agent = node; }

  // Builds a resource, stores it and keeps a copy in resources_. The store gets it before the
  // move, as r is emptied afterwards. The returned reference points into a vector, so it holds
  // only until the next add, which may move the elements; copy the resource to keep it longer.
  Resource& add(std::string subject, std::vector<std::pair<std::string_view, Value>> values) {
    Resource r(subject);
    for (auto& [property, value] : values) EXPECT_TRUE(r.set_unsafe(std::string(property), value).has_value());
    store.put(r);
    resources_.push_back(std::move(r));
    return resources_.back();
  }
  // Calls value() without a check, so the subject must have been added before.
  Resource get(std::string_view subject) { return store.get_resource(Subject::from_raw(subject)).value(); }
  static Value refs(std::vector<std::string> texts) { return Value::from_texts(texts); }
  static Value ref(std::string_view text) { return Value::quillet_url(Subject::from_raw(text)); }

  std::vector<Resource> resources_;
};

// Runs check_rights over one small tree and compares the full text of each answer, so a right
// granted for the wrong reason fails as well. The walk goes from /folder/doc to /folder to /drive.
TEST_F(Rights, ReasonsAndRefusals) {
  const std::string a = ann.subject.to_string();
  // Only ann may write here, and the grant sits two levels above /folder/doc, so her case proves
  // that the walk passes /folder, which has no write grant.
  add("/drive", {{urls::WRITE, refs({a})}});
  add("/folder", {{urls::PARENT, ref("/drive")}, {urls::READ, refs({public_agent})}});
  add("/folder/doc", {{urls::PARENT, ref("/folder")}});
  // Grants append and nothing else. The table asks for both append and read here, to show that
  // append does not bring read with it.
  add("/append-only", {{vocab("/properties/append"), refs({public_agent})}});
  // Has no parent and no class, only the subject property. That is enough for write and append to
  // be refused as on a commit, while read follows the subject: /folder/doc has no grant, its
  // parent /folder has the public one.
  add("/commitlike", {{vocab("/properties/subject"), ref("/folder/doc")}});
  // No parent and no grants, so a right on it can come only from who the agent is.
  add("/orphan", {});
  // Ann's own resource lists no rights, so her write access and the public read access come from
  // the rules for agents.
  add(a, {{urls::IS_A, refs({vocab("/classes/Agent")})}});
  add("/below-ann", {{urls::PARENT, ref(a)}});

  struct Case {
    std::string subject;
    ForAgent agent;
    Right right;
    std::string outcome;  // reason text, or "!" + refusal message
  };
  // Bob's walk passes /folder/doc, /folder and /drive without meeting his subject, and the refusal
  // names the right and the agent, not the place where the walk ended.
  const std::string none_for_bob = "!Unauthorized. No " + vocab("/properties/write") + " right has been found for " +
                                   bob.subject.to_string() + " in this resource or its parents";
  std::vector<Case> cases = {
      {"/orphan", ForAgent::sudo(), Right::Write, "Sudo has root access, and can edit anything."},
      {"/orphan", ForAgent::agent_subject(node.subject), Right::Write,
       "Server agent has root access, and can edit anything."},
      {a, ForAgent::agent_subject(ann.subject), Right::Write, "Agents can always edit themselves or their children."},
      {"/below-ann", ForAgent::agent_subject(ann.subject), Right::Append,
       "Agents can always edit themselves or their children."},
      {a, ForAgent::public_agent(), Right::Read, "Agents are publicly readable."},
      // Only the agent resource itself is readable by everybody, not what lies below it.
      {"/below-ann", ForAgent::public_agent(), Right::Read,
       "!Unauthorized. This resource is not publicly readable. Try signing in"},
      {"/folder/doc", ForAgent::agent_subject(ann.subject), Right::Write, "Right has been explicitly set in internal:/drive"},
      {"/folder/doc", ForAgent::public_agent(), Right::Read, "PublicAgent has been granted rights in internal:/folder"},
      {"/folder/doc", ForAgent::agent_subject(bob.subject), Right::Write, none_for_bob},
      {"/append-only", ForAgent::public_agent(), Right::Append,
       "PublicAgent has been granted rights in internal:/append-only"},
      {"/append-only", ForAgent::public_agent(), Right::Read,
       "!Unauthorized. This resource is not publicly readable. Try signing in"},
      {"/commitlike", ForAgent::agent_subject(bob.subject), Right::Write, "!Commits cannot be edited."},
      {"/commitlike", ForAgent::agent_subject(bob.subject), Right::Append,
       "!Commits cannot have children, you cannot Append to them."},
      {"/commitlike", ForAgent::public_agent(), Right::Read, "PublicAgent has been granted rights in internal:/folder"},
  };
  for (const auto& c : cases) {
    auto result = hierarchy::check_rights(store, get(c.subject), c.agent, c.right);
    if (c.outcome.starts_with("!")) {
      // The streamed part is evaluated only when the assertion fails, which is when the result
      // does hold a value, so reading it here is valid. The opposite branch reads error() on the
      // same ground.
      ASSERT_FALSE(result.has_value()) << c.subject << " " << *result;
      // Drops the leading "!" that marks a refusal in the table.
      EXPECT_EQ(result.error().message, c.outcome.substr(1)) << c.subject;
    } else {
      ASSERT_TRUE(result.has_value()) << c.subject << " " << result.error().message;
      EXPECT_EQ(*result, c.outcome) << c.subject;
    }
  }
  // A grant of the wrong value kind, plain text in place of a list of agents, must end in a
  // refusal and must not count as a right.
  auto wrong_kind = add("/plain-grant", {{urls::WRITE, Value::string("just text")}});
  EXPECT_FALSE(hierarchy::check_write(store, wrong_kind, ForAgent::agent_subject(bob.subject)).has_value());
}

// One cache is shared by several checks. Two siblings without rights show that a refusal found on
// the parent is reused, and a granted pair shows the same for a permission.
TEST_F(Rights, CachedOutcomesAndTheirTexts) {
  add("/top", {});
  add("/top/a", {{urls::PARENT, ref("/top")}});
  add("/top/b", {{urls::PARENT, ref("/top")}});
  RightsCache cache;
  ForAgent bob_agent = ForAgent::agent_subject(bob.subject);
  auto first = hierarchy::check_rights_cached(store, get("/top/a"), bob_agent, Right::Write, &cache);
  ASSERT_FALSE(first.has_value());
  // Taken after the first walk, so that the reads of that walk and of fetching /top/a are not
  // counted below.
  const int reads = store.get_calls;
  auto second = hierarchy::check_rights_cached(store, get("/top/b"), bob_agent, Right::Write, &cache);
  ASSERT_FALSE(second.has_value());
  // The wording differs from an uncached refusal: "right found" instead of "right has been found",
  // with the cache note in place of the parents.
  EXPECT_EQ(second.error().message, "Unauthorized. No " + vocab("/properties/write") + " right found for " +
                                        bob.subject.to_string() + " (cached for this request)");
  EXPECT_EQ(store.get_calls, reads + 1);  // only /top/b itself, fetched by the test
  // check_rights never fills a cache.
  EXPECT_EQ(cache.size(), 3u);
  add("/granted", {{urls::WRITE, refs({bob.subject.to_string()})}});
  add("/granted/c", {{urls::PARENT, ref("/granted")}});
  // Checking the child goes up to /granted, where bob is listed. This call has to come first,
  // because it is what leaves the parent's outcome in the cache.
  ASSERT_TRUE(hierarchy::check_rights_cached(store, get("/granted/c"), bob_agent, Right::Write, &cache));
  // The parent was not asked about before, yet its answer is the cached text and not the one
  // naming where the right was set.
  EXPECT_EQ(*hierarchy::check_rights_cached(store, get("/granted"), bob_agent, Right::Write, &cache),
            "Allowed (cached for this request)");
}

// A walk that did not notice a repeated resource would never return here, so a break shows up as a
// hanging test and not as a failed expectation.
TEST_F(Rights, LoopsOfParentsAndDrivesEndInTheRefusal) {
  add("/x", {{urls::PARENT, ref("/y")}});
  // The parents run /x, /y, /z and back to /x, while the drives run the other way, /z to /y to /x.
  // Following either link, or switching between them, leads back to a resource already seen.
  add("/y", {{urls::PARENT, ref("/z")}, {urls::DRIVE, ref("/x")}});
  add("/z", {{urls::PARENT, ref("/x")}, {urls::DRIVE, ref("/y")}});
  // The shortest loop, a resource that is its own parent.
  add("/self", {{urls::PARENT, ref("/self")}});
  for (const char* subject : {"/x", "/self"}) {
    auto result = hierarchy::check_write(store, get(subject), ForAgent::agent_subject(bob.subject));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, QuilletErrorType::UnauthorizedError);
  }
}

// Rules for creating resources that have no parent to take rights from. The resources checked are
// built here and not stored, as they would be before their first commit.
TEST_F(Rights, AppendRuleAnswers) {
  const std::string s_agent = ann.subject.to_string();
  ForAgent as_ann = ForAgent::agent_subject(ann.subject);
  ForAgent as_bob = ForAgent::agent_subject(bob.subject);
  EXPECT_EQ(*hierarchy::check_append(store, Resource(s_agent), as_ann), "An agent may create its own Agent resource");
  // Same resource, other signer: the subject of an agent resource must be that of the agent who
  // signs.
  EXPECT_EQ(hierarchy::check_append(store, Resource(s_agent), as_bob).error().message,
            "Unauthorized. Only " + s_agent + " itself may create its Agent resource; the commit was signed by " +
                bob.subject.to_string());
  // Bob has no grants at all, so the permission comes from the form of the subject alone.
  EXPECT_EQ(*hierarchy::check_append(store, Resource("quillet:" + std::string(86, 'a')), as_bob),
            "DID without a parent can be created");
  // A top-level Drive is one with the Drive class and no parent. The three checks that follow
  // differ only in the signer: sudo and node pass, bob is refused.
  Resource drive("/new-drive");
  ASSERT_TRUE(drive.set_unsafe(std::string(urls::IS_A), refs({std::string(urls::DRIVE_CLASS)})));
  store.put(*Class{{}, {}, "drive", "d", std::string(urls::DRIVE_CLASS)}.to_resource());
  EXPECT_EQ(*hierarchy::check_append(store, drive, ForAgent::sudo()), "Sudo may create top-level Drives");
  EXPECT_EQ(*hierarchy::check_append(store, drive, ForAgent::agent_subject(node.subject)),
            "The node's own agent may create top-level Drives");
  EXPECT_EQ(hierarchy::check_append(store, drive, as_bob).error().message,
            "Unauthorized. Only this node's own agent may create the top-level Drive internal:/new-drive; the commit "
            "was signed by " + bob.subject.to_string());
}

// Covers what an agent without write rights may change on a chat log page, then the limit on entry
// times.
TEST_F(Rights, ChatLogMembersChangeOnlyTheirOwnEntries) {
  ForAgent as_ann = ForAgent::agent_subject(ann.subject);
  // Builds a stored entry from its author and its time c; the text does not matter to these
  // checks.
  auto entry = [](std::string author, std::int64_t c) {
    return chat_log::Entry{std::move(author), "hi", c}.to_crdt_value();
  };
  const std::string a = ann.subject.to_string();
  // An EntryChange holds the key, the value before and the value after. No earlier value means
  // that k1 is added, and with no later value k2 is removed.
  std::vector<chat_log::EntryChange> mine{{"k1", std::nullopt, entry(a, 1)}};
  std::vector<chat_log::EntryChange> theirs{{"k2", entry(bob.subject.to_string(), 1), std::nullopt}};
  // The set lists the properties the commit touches, and the flag says whether it changes
  // datatypes. The creation time is let through although it is not an entry.
  EXPECT_TRUE(hierarchy::check_chat_log_member_commit(store, as_ann, {std::string(urls::CREATED_AT)}, false, mine));
  EXPECT_EQ(hierarchy::check_chat_log_member_commit(store, as_ann, {testing::kName}, false, mine).error().message,
            "Unauthorized. Without write rights on a chat log page you can only change its entries, not the property " +
                testing::kName);
  EXPECT_EQ(hierarchy::check_chat_log_member_commit(store, as_ann, {}, true, mine).error().message,
            "Unauthorized. Without write rights on a chat log page you can only change its entries, not its datatypes");
  // The removal leaves no new value, so the author has to be read from the old one, which is
  // bob's.
  EXPECT_EQ(hierarchy::check_chat_log_member_commit(store, as_ann, {}, false, theirs).error().message,
            "Unauthorized. Chat log entry k2 is not yours: only its author or a writer of the chat may change or "
            "remove it");

  // Times are in milliseconds, so the limit of 10 minutes is 600000. An entry at 590000 ahead
  // passes with 10 seconds to spare even if the clock moves on a little, and one at 700000 is well
  // past it.
  const std::int64_t now = utils::now();
  EXPECT_TRUE(hierarchy::check_chat_log_entry_times({{"ok", std::nullopt, entry(a, now + 590000)}}));
  auto ahead = hierarchy::check_chat_log_entry_times({{"far", std::nullopt, entry(a, now + 700000)}});
  EXPECT_TRUE(ahead.error().message.starts_with("Chat log entry far lies more than 10 minutes in the future (c = "));
  // The old entry lies 900000 ahead, past the limit, but a removal brings no new value to judge.
  // Otherwise an entry with a bad time could not be taken out.
  EXPECT_TRUE(hierarchy::check_chat_log_entry_times({{"gone", entry(a, now + 900000), std::nullopt}}));
}

// AuthImpact is compared by position: the write property sets the third flag alone, and the last
// argument sets the sixth alone.
TEST(RightsImpact, ClassifiesTheAccessStructure) {
  auto impact = hierarchy::classify_auth_impact({std::string(urls::WRITE)}, false, false);
  EXPECT_EQ(impact, (AuthImpact{false, false, true, false, false, false}));
  EXPECT_EQ(hierarchy::classify_auth_impact({}, false, true), (AuthImpact{false, false, false, false, false, true}));
  EXPECT_TRUE(hierarchy::same_agent_key("quillet:agent:" + std::string(43, 'A'), "quillet:agent:" + std::string(43, 'A')));
  // Two subjects that are not agents do not count as having the same key.
  EXPECT_FALSE(hierarchy::same_agent_key("/a", "/b"));
}

}  // namespace
}  // namespace quillet
