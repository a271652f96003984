// Watched queries sorted by a property, kept current through random signed
// commits on a real store: after every commit the members, their order, a
// page and the counts equal what a brute-force pass over the stored
// resources gives.
#include <algorithm>
#include <random>

#include "db_support.hpp"
#include "quillet/query/index_keys.hpp"

namespace quillet::testing {
namespace {

const std::string kKind = vocab("/properties/mimetype");
const std::string kRank = vocab("/properties/filesize");

// The fixture starts from a store that has been closed and opened again, with a private drive to
// hold the resources. The steps share one random source, so adding or dropping a draw changes the
// steps after it.
struct SortedUpkeep : DbFixture {
  std::string drive;
  // A fixed seed and a plain remainder give the same sequence on every run, so a failing step
  // number can be reproduced.
  std::mt19937 random{41};

  void SetUp() override {
    DbFixture::SetUp();
    // Held by value before the store closes, then given to the reopened one ahead of the drive
    // request.
    const Agent agent = db->get_default_agent().value();
    db.reset();
    db = open_db();
    ASSERT_TRUE(db);
    db->set_default_agent(agent);
    auto made = db->ensure_private_drive();
    ASSERT_TRUE(made.has_value()) << made.error().message;
    drive = *made;
  }

  // n must not be zero. Calls with live.size() meet this because a list shorter than six forces a
  // creation.
  std::size_t pick(std::size_t n) { return random() % n; }

  // kind = `kind` in the drive, sorted by rank.
  Query sorted(std::string kind, std::optional<std::size_t> limit = std::nullopt, std::size_t offset = 0) const {
    Query q;
    q.property = kKind;
    q.value = Value::string(std::move(kind));
    q.sort_by = kRank;
    q.drive = Subject::from_raw(drive);
    q.limit = limit;
    q.offset = offset;
    return q;
  }

  // One commit setting each property to its value, or removing it.
  void edit(const std::string& subject, std::vector<std::pair<std::string, std::optional<Value>>> changes) {
    // The resource is read fresh and saved once, so the changes land in one commit.
    auto read = db->get_resource(Subject::from_raw(subject));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // Removing a property the resource does not hold must succeed too, since the random steps do
    // not look first.
    for (auto& [property, value] : changes) {
      if (value)
        ASSERT_TRUE(read->set_unsafe(property, std::move(*value)).has_value());
      else
        ASSERT_TRUE(read->remove_propval(property).has_value());
    }
    auto saved = read->save(*db);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
  }

  // The members of `sorted(kind)` worked out from the stored resources.
  std::vector<std::string> brute_force(const std::vector<std::string>& live, const std::string& kind) {
    std::vector<std::pair<std::string, std::string>> keyed;
    for (const auto& subject : live) {
      auto resource = db->get_resource(Subject::from_raw(subject));
      // An ASSERT needs a void function, so a failed read is recorded and its subject skipped.
      EXPECT_TRUE(resource.has_value()) << resource.error().message;
      if (!resource) continue;
      auto held = resource->get(kKind);
      if (!held || held->get().to_string() != kind) continue;
      auto rank = resource->get(kRank);
      // A member without a rank still belongs to the query and gets the encoder's form for no
      // value. The encoder is the query machinery's own, so this pass checks membership and order
      // but not the encoding itself.
      keyed.emplace_back(query_index::encode_sort_value(rank ? &rank->get() : nullptr), subject);
    }
    // Pairs compare by encoded rank first and subject text second, which settles ties: ranks 2, 0,
    // 2 for subjects c, b, a give b, a, c.
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> out;
    for (auto& [key, subject] : keyed) out.push_back(std::move(subject));
    return out;
  }
};

TEST_F(SortedUpkeep, RandomCommitsKeepSortedWatchedQueriesExact) {
  const std::vector<std::string> kinds{"alpha", "beta"};
  std::vector<std::string> live;
  // Watched before the first member exists, so every member comes through upkeep.
  for (const auto& kind : kinds) {
    std::size_t count = 0;
    EXPECT_TRUE(listed(*db, sorted(kind), count).empty());
  }
  // A collection of the alpha members, three to a page.
  auto collection = db->create_resource(
      std::string(urls::COLLECTION_CLASS), drive, "sorted",
      {{vocab("/properties/collection/property"), Value::quillet_url(Subject::from_raw(kKind))},
       {vocab("/properties/collection/value"), Value::string("alpha")},
       {vocab("/properties/collection/pageSize"), Value::integer(3)}});
  ASSERT_TRUE(collection.has_value()) << collection.error().message;
  for (int step = 0; step < 240; ++step) {
    // With fewer than six live resources the step creates one; otherwise a draw from 0 to 8
    // decides. At 30 a draw of 0 destroys instead, so the set stays small while it keeps changing.
    const std::size_t op = live.size() < 6 ? 0 : pick(9);
    std::string what;
    if (op == 0 && live.size() < 30) {
      std::vector<std::pair<std::string, Value>> further;
      if (pick(3) != 0) further.emplace_back(kKind, Value::string(kinds[pick(2)]));
      // Five possible ranks over up to 30 resources make ties common. A resource left without a
      // kind belongs to neither query.
      if (pick(2) != 0) further.emplace_back(kRank, Value::integer(static_cast<std::int64_t>(pick(5))));
      auto made = db->create_resource(vocab("/classes/Folder"), drive, "r" + std::to_string(step), std::move(further));
      ASSERT_TRUE(made.has_value()) << made.error().message;
      live.push_back(*made);
      what = "create";
    } else if (op == 0 || op == 8) {
      const std::size_t at = pick(live.size());
      auto read = db->get_resource(Subject::from_raw(live[at]));
      ASSERT_TRUE(read.has_value()) << read.error().message;
      auto destroyed = read->destroy(*db);
      ASSERT_TRUE(destroyed.has_value()) << destroyed.error().message;
      // The list has to mirror the store, or brute_force would fail to read the destroyed subject.
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      what = "destroy";
    } else {
      const std::string& subject = live[pick(live.size())];
      // Draws 1 to 7 arrive here, and 7 falls to the default branch.
      switch (op) {
        case 1: case 2: case 3:
          edit(subject, {{kRank, Value::integer(static_cast<std::int64_t>(pick(5)))}});
          what = "set rank";
          break;
        case 4:
          edit(subject, {{kRank, std::nullopt}});
          what = "remove rank";
          break;
        case 5:
          edit(subject, {{kKind, Value::string(kinds[pick(2)])}});
          what = "set kind";
          break;
        case 6:
          edit(subject, {{kKind, std::nullopt}});
          what = "remove kind";
          break;
        default: {
          // Both in one commit: the member can enter, leave or stay while
          // its sort value comes, goes or changes.
          std::optional<Value> kind, rank;
          // An empty optional makes edit remove the property: kind goes in one draw of three, rank
          // in one of two.
          if (pick(3) != 0) kind = Value::string(kinds[pick(2)]);
          if (pick(2) != 0) rank = Value::integer(static_cast<std::int64_t>(pick(5)));
          what = std::string(kind ? "set" : "remove") + " kind and " + (rank ? "set" : "remove") + " rank";
          edit(subject, {{kKind, std::move(kind)}, {kRank, std::move(rank)}});
          break;
        }
      }
    }
    // A failed assertion inside edit returns from edit alone, so without this the loop would go on
    // comparing after a failed commit.
    if (HasFatalFailure()) return;
    for (const auto& kind : kinds) {
      const auto expected = brute_force(live, kind);
      std::size_t count = 0;
      ASSERT_EQ(listed(*db, sorted(kind), count), expected) << "step " << step << " (" << what << "), kind " << kind;
      ASSERT_EQ(count, expected.size()) << "step " << step << " (" << what << ")";
      // Offset 1 and limit 2 select positions 1 and 2. The bounds are clamped because stepping
      // past the end is undefined: with one member both iterators sit at the end and the page is
      // empty.
      const std::vector<std::string> page(expected.begin() + std::min<std::size_t>(1, expected.size()),
                                          expected.begin() + std::min<std::size_t>(3, expected.size()));
      std::size_t page_count = 0;
      ASSERT_EQ(listed(*db, sorted(kind, 2, 1), page_count), page) << "step " << step << " (" << what << ")";
      // The count covers the whole membership, not the page: five members give a page of two and a
      // count of five.
      ASSERT_EQ(page_count, expected.size()) << "step " << step << " (" << what << ")";
      if (kind != "alpha") continue;
      // Starts at a value no size can equal, so a total left unset fails.
      std::int64_t total = -1;
      const std::vector<std::string> first(expected.begin(),
                                           expected.begin() + std::min<std::size_t>(3, expected.size()));
      ASSERT_EQ(collection_page(*db, *collection, kRank, total), first) << "step " << step << " (" << what << ")";
      ASSERT_EQ(total, static_cast<std::int64_t>(expected.size())) << "step " << step << " (" << what << ")";
    }
  }
}

}  // namespace
}  // namespace quillet::testing
