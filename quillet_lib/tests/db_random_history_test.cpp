// A random history on a real store file, held against a model of what the
// store must hold: creates, edits, destroys and re-creations, moves inside a
// drive and between two drives (folders with everything below them),
// replays of older commits, commits that arrive in shuffled order (among
// them edits of a new life, from one device or two, before the genesis that
// begins it), and a reopening of the store halfway. After every step each
// live resource holds what the model says and lies in the drive its parent
// chain gives, and every watched query, a page of it, a collection and the
// children of both drives equal a brute force over the live resources.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "commit_support.hpp"
#include "db_support.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/query/index_keys.hpp"
#include "quillet/base/utils.hpp"

namespace quillet::testing {
namespace {

const std::string kKind = vocab("/properties/mimetype");
const std::string kRank = vocab("/properties/filesize");
const std::string kFolder = vocab("/classes/Folder");

struct Entry {
  std::string parent;
  std::optional<std::string> kind;
  std::optional<std::int64_t> rank;
  bool operator==(const Entry&) const = default;
};

struct RandomHistory : OpenedDbFixture, ::testing::WithParamInterface<unsigned> {
  std::vector<std::string> drives;
  std::string collection;
  std::mt19937 random;
  std::map<std::string, Entry> live;
  // The fields each resource was born with, and the time of its last destroy.
  std::map<std::string, std::pair<Entry, Commit>> born;
  std::map<std::string, std::int64_t> destroyed_at;
  std::vector<Commit> history;
  // The latest time a commit was signed at ahead of the clock: the next
  // step waits for the clock to pass it, so what it signs comes after.
  std::int64_t dated_until = 0;
  std::size_t comparisons = 0;

  void SetUp() override {
    OpenedDbFixture::SetUp();
    auto made = db->ensure_private_drive();
    ASSERT_TRUE(made.has_value()) << made.error().message;
    drives.push_back(*made);
    CommitBuilder builder(Subject::from_raw("placeholder"));
    builder.set_value(std::string(urls::IS_A), Value::from_texts({std::string(urls::DRIVE_CLASS)}));
    builder.set_value(std::string(urls::WRITE), Value::from_texts({alice->subject.to_string()}));
    auto genesis = commit::create_did_with_cert(std::move(builder), *alice, *db, std::nullopt).value();
    ASSERT_TRUE(db->apply_commit(genesis, CommitFixture::strict()).has_value());
    drives.push_back(genesis.subject.to_string());
    // The alpha members of the first drive, three to a page.
    auto made_collection = db->create_resource(
        std::string(urls::COLLECTION_CLASS), drives[0], "alphas",
        {{vocab("/properties/collection/property"), Value::quillet_url(Subject::from_raw(kKind))},
         {vocab("/properties/collection/value"), Value::string("alpha")},
         {vocab("/properties/collection/pageSize"), Value::integer(3)}});
    ASSERT_TRUE(made_collection.has_value()) << made_collection.error().message;
    collection = *made_collection;
  }

  std::size_t pick(std::size_t n) { return random() % n; }
  template <typename T>
  const T& any(const std::vector<T>& items) { return items[pick(items.size())]; }
  std::vector<std::string> live_subjects() const {
    std::vector<std::string> out;
    for (const auto& [subject, entry] : live) out.push_back(subject);
    return out;
  }
  std::optional<std::string> random_kind() {
    static const std::vector<std::optional<std::string>> kinds{std::nullopt, "alpha", "beta"};
    return any(kinds);
  }
  std::optional<std::int64_t> random_rank() {
    if (pick(3) == 0) return std::nullopt;
    return static_cast<std::int64_t>(pick(5));
  }

  // The drive the model's parent chain gives.
  std::string drive_of(std::string subject) const {
    while (live.contains(subject)) subject = live.at(subject).parent;
    return subject;
  }
  bool below(std::string subject, const std::string& ancestor) const {
    while (live.contains(subject)) {
      if (subject == ancestor) return true;
      subject = live.at(subject).parent;
    }
    return false;
  }

  Result<CommitResponse> apply(const Commit& commit) {
    auto applied = db->apply_commit(commit, CommitFixture::strict());
    if (applied) history.push_back(commit);
    return applied;
  }

  // The builder of a change from `was` to `to`.
  static CommitBuilder change(const Subject& subject, const Entry& was, const Entry& to) {
    CommitBuilder builder(subject);
    if (to.parent != was.parent)
      builder.set_value(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(to.parent)));
    if (to.kind != was.kind) {
      if (to.kind) builder.set_value(kKind, Value::string(*to.kind));
      else builder.remove.insert(kKind);
    }
    if (to.rank != was.rank) {
      if (to.rank) builder.set_value(kRank, Value::integer(*to.rank));
      else builder.remove.insert(kRank);
    }
    return builder;
  }

  // Writes a change of a live resource by a signed commit with every check
  // on, or by a local save; one that must be refused changes nothing.
  void write(const std::string& subject, Entry to, bool refused = false) {
    Resource current = db->get_resource(Subject::from_raw(subject)).value();
    const Entry was = live.at(subject);
    if (pick(2) == 0) {
      auto signed_commit = commit::sign(change(current.subject(), was, to), *alice, *db, current);
      ASSERT_TRUE(signed_commit.has_value()) << signed_commit.error().message;
      auto applied = apply(*signed_commit);
      ASSERT_EQ(applied.has_value(), !refused) << (applied ? "accepted" : applied.error().message);
    } else {
      CommitBuilder builder = change(current.subject(), was, to);
      for (auto& [property, value] : builder.set) ASSERT_TRUE(current.set_unsafe(property, value).has_value());
      for (const auto& property : builder.remove) ASSERT_TRUE(current.remove_propval(property).has_value());
      auto saved = current.save(*db);
      ASSERT_EQ(saved.has_value(), !refused) << (saved ? "accepted" : saved.error().message);
      if (saved) history.push_back(saved->commit);
    }
    if (!refused) live[subject] = std::move(to);
  }

  // A new folder; sometimes its genesis and two edits signed on it arrive
  // in shuffled order, each refused one sent once more after the others.
  void create(const std::string& parent) {
    Entry entry{parent, random_kind(), random_rank()};
    CommitBuilder builder(Subject::from_raw("placeholder"));
    builder.set_value(std::string(urls::IS_A), Value::from_texts({kFolder}));
    builder.set_value(vocab("/properties/name"), Value::string("folder"));
    builder.set_value(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent)));
    if (entry.kind) builder.set_value(kKind, Value::string(*entry.kind));
    if (entry.rank) builder.set_value(kRank, Value::integer(*entry.rank));
    auto genesis = commit::create_did_with_cert(std::move(builder), *alice, *db, std::nullopt);
    ASSERT_TRUE(genesis.has_value()) << genesis.error().message;
    const std::string subject = genesis->subject.to_string();
    born.insert_or_assign(subject, std::pair{entry, *genesis});
    std::vector<Commit> pending{*genesis};
    if (pick(3) == 0) {
      for (int edits = 0; edits < 2; ++edits) {
        Entry next{parent, random_kind(), random_rank()};
        if (next == entry) continue;
        auto edit = commit::sign_at(change(genesis->subject, entry, next), *alice, *db, utils::now(),
                                    *pending.back().crdt_update);
        ASSERT_TRUE(edit.has_value()) << edit.error().message;
        pending.push_back(std::move(*edit));
        entry = next;
      }
    }
    deliver(std::move(pending));
    live[subject] = entry;
  }

  // Shuffled commits: each refused one is sent once more after the others.
  void deliver(std::vector<Commit> pending) {
    std::shuffle(pending.begin(), pending.end(), random);
    std::vector<Commit> refused;
    for (const auto& commit : pending)
      if (!apply(commit)) refused.push_back(commit);
    for (const auto& commit : refused) (void)apply(commit);
  }

  void destroy(const std::string& subject) {
    auto read = db->get_resource(Subject::from_raw(subject)).value();
    CommitBuilder builder(read.subject());
    builder.destroy = true;
    auto signed_commit = commit::sign(std::move(builder), *alice, *db, read);
    ASSERT_TRUE(signed_commit.has_value()) << signed_commit.error().message;
    auto destroyed = apply(*signed_commit);
    ASSERT_TRUE(destroyed.has_value()) << destroyed.error().message;
    std::vector<std::string> subtree;
    for (const auto& gone : live_subjects())
      if (below(gone, subject)) subtree.push_back(gone);
    for (const auto& gone : subtree) {
      destroyed_at[gone] = signed_commit->created_at;
      live.erase(gone);
    }
  }

  // The first genesis of the subject, signed again after `after`.
  Commit born_again(const std::string& subject, std::int64_t after) {
    Commit again = born.at(subject).second;
    again.created_at = std::max(utils::now(), after + 1);
    dated_until = std::max(dated_until, again.created_at);
    again.signature.reset();
    auto text = commit::serialize_deterministically_json_qd(again, *db).value();
    again.signature = commit::sign_message(text, *alice->private_key, alice->public_key).value();
    return again;
  }

  // A resource destroyed on another node, with everything below it, made
  // anew there from its first genesis and edited in that new life (and
  // maybe given another resource as a child): the destroy, the genesis and
  // the edits reach this node in shuffled order, an edit maybe before the
  // genesis, into the life the destroy ends. Whatever the order, the
  // resource ends as the new life made it, and what lay below it when it was
  // destroyed is gone (a destroy after the genesis still removes it).
  bool recreate_elsewhere() {
    std::vector<std::string> candidates;
    for (const auto& [subject, entry] : live) {
      const auto& parent = born.at(subject).first.parent;
      if (!below(parent, subject) && (live.contains(parent) || std::ranges::count(drives, parent)))
        candidates.push_back(subject);
    }
    if (candidates.empty()) return false;
    const std::string subject = any(candidates);
    auto read = db->get_resource(Subject::from_raw(subject)).value();
    CommitBuilder builder(read.subject());
    builder.destroy = true;
    auto destroy = commit::sign(std::move(builder), *alice, *db, read);
    EXPECT_TRUE(destroy.has_value()) << destroy.error().message;
    if (!destroy) return true;
    const Commit again = born_again(subject, destroy->created_at);
    std::vector<Commit> pending{*destroy, again};
    const Entry first = born.at(subject).first;
    Entry entry = first;
    Entry next = entry;
    next.kind = random_kind();
    next.rank = random_rank();
    // Sometimes the two fields are edited apart, each on the new genesis
    // alone (as on two devices): the new life holds both edits.
    const bool apart = pick(2) == 0;
    std::vector<Entry> edits{next};
    if (apart) {
      edits = {first, first};
      edits[0].kind = next.kind;
      edits[1].rank = next.rank;
    }
    for (std::size_t at = 0; at < edits.size(); ++at) {
      if (edits[at] == first) continue;
      auto edit = commit::sign_at(change(again.subject, first, edits[at]), *alice, *db,
                                  again.created_at + 1 + static_cast<std::int64_t>(at), *again.crdt_update);
      EXPECT_TRUE(edit.has_value()) << edit.error().message;
      if (!edit) return true;
      pending.push_back(std::move(*edit));
      entry = next;
    }
    std::vector<std::string> subtree, outside;
    for (const auto& other : live_subjects()) {
      if (other != subject && below(other, subject)) subtree.push_back(other);
      else if (!below(subject, other) && !below(first.parent, other)) outside.push_back(other);
    }
    // Sometimes a resource made before the destroy, outside what it removes
    // and above the resource in neither life, is moved under the resource in
    // its new life: it stays there.
    std::optional<std::string> moved_in;
    if (!outside.empty() && pick(2) == 0) {
      moved_in = any(outside);
      Entry to = live.at(*moved_in);
      to.parent = subject;
      const Bytes base = db->get_crdt_snapshot_bytes(*moved_in).value();
      auto move = commit::sign_at(change(Subject::from_raw(*moved_in), live.at(*moved_in), to), *alice, *db,
                                  again.created_at + 3, base);
      EXPECT_TRUE(move.has_value()) << move.error().message;
      if (!move) return true;
      pending.push_back(std::move(*move));
    }
    dated_until = std::max(dated_until, again.created_at + 3);
    deliver(std::move(pending));
    for (const auto& gone : subtree) {
      destroyed_at[gone] = destroy->created_at;
      live.erase(gone);
    }
    live[subject] = entry;
    if (moved_in) live[*moved_in].parent = subject;
    return true;
  }

  // A destroyed resource made anew from its first genesis, signed again
  // after the destroy; its parent must be there.
  bool recreate() {
    std::vector<std::string> candidates;
    for (const auto& [subject, at] : destroyed_at) {
      const auto& parent = born.at(subject).first.parent;
      if (!live.contains(subject) && (live.contains(parent) || std::ranges::count(drives, parent)))
        candidates.push_back(subject);
    }
    if (candidates.empty()) return false;
    const std::string subject = any(candidates);
    auto made = apply(born_again(subject, destroyed_at.at(subject)));
    EXPECT_TRUE(made.has_value()) << made.error().message;
    if (!made) return true;
    live[subject] = born.at(subject).first;
    destroyed_at.erase(subject);
    return true;
  }

  // Older commits sent again, in shuffled order: none changes anything.
  void replay() {
    std::vector<Commit> chosen;
    for (std::size_t n = 1 + pick(4); n > 0 && !history.empty(); --n) {
      const Commit& commit = any(history);
      chosen.push_back(commit);
    }
    for (const auto& commit : chosen) (void)db->apply_commit(commit, CommitFixture::strict());
  }

  // ---- the checks

  void check_resources(const std::string& step) {
    for (const auto& [subject, entry] : live) {
      auto read = db->get_resource(Subject::from_raw(subject));
      ASSERT_TRUE(read.has_value()) << step << ": " << subject << " is gone: " << read.error().message;
      auto text = [&](std::string_view property) -> std::optional<std::string> {
        auto held = read->get(property);
        return held ? std::optional(held->get().to_string()) : std::nullopt;
      };
      auto rank = read->get(kRank);
      const Entry stored{text(urls::PARENT).value_or("(none)"), text(kKind),
                         rank ? std::optional(rank->get().as_int()) : std::nullopt};
      ASSERT_EQ(stored, entry) << step << ": " << subject;
      ASSERT_EQ(text(urls::DRIVE), drive_of(subject)) << step << ": the drive of " << subject;
      comparisons += 2;
    }
    for (const auto& [subject, at] : destroyed_at) {
      ASSERT_FALSE(db->has_resource_locally(subject)) << step << ": destroyed " << subject << " is back";
      ++comparisons;
    }
  }

  // The live resources the query takes in `drive`, in its order.
  std::vector<std::string> brute_force(const Query& q, const std::string& drive) const {
    std::vector<std::pair<std::string, std::string>> keyed;
    for (const auto& [subject, entry] : live) {
      if (drive_of(subject) != drive) continue;
      std::optional<Value> sort_value;
      if (q.property == kKind) {
        if (entry.kind != q.value->to_string()) continue;
        if (entry.rank) sort_value = Value::integer(*entry.rank);
      } else if (q.property == kRank) {
        if (!entry.rank) continue;
        sort_value = Value::integer(*entry.rank);
      }
      keyed.emplace_back(query_index::encode_sort_value(sort_value ? &*sort_value : nullptr), subject);
    }
    std::sort(keyed.begin(), keyed.end());
    if (q.sort_desc) std::reverse(keyed.begin(), keyed.end());
    std::vector<std::string> out;
    for (auto& [key, subject] : keyed) out.push_back(subject);
    return out;
  }

  void check_queries(const std::string& step) {
    std::vector<Query> queries;
    for (const bool desc : {false, true}) {
      for (const char* kind : {"alpha", "beta"}) {
        Query q;
        q.property = kKind;
        q.value = Value::string(kind);
        q.sort_by = kRank;
        q.sort_desc = desc;
        queries.push_back(q);
      }
      Query ranked;
      ranked.property = kRank;
      ranked.sort_by = kRank;
      ranked.sort_desc = desc;
      queries.push_back(ranked);
    }
    for (const auto& drive : drives) {
      for (Query q : queries) {
        q.drive = Subject::from_raw(drive);
        const auto expected = brute_force(q, drive);
        const std::string what = step + ", " + q.property.value_or("") + "=" +
                                 (q.value ? q.value->to_string() : "") + (q.sort_desc ? " desc" : "") + " in " + drive;
        std::size_t count = 0;
        ASSERT_EQ(listed(*db, q, count), expected) << what;
        ASSERT_EQ(count, expected.size()) << what;
        q.limit = 2;
        q.offset = 1;
        const std::vector<std::string> page(expected.begin() + std::min<std::size_t>(1, expected.size()),
                                            expected.begin() + std::min<std::size_t>(3, expected.size()));
        ASSERT_EQ(listed(*db, q, count), page) << what << ", page";
        ASSERT_EQ(count, expected.size()) << what << ", page";
        comparisons += 4;
      }
      // Its children.
      std::vector<std::string> children;
      for (const auto& [subject, entry] : live)
        if (entry.parent == drive) children.push_back(subject);
      std::size_t count = 0;
      auto got = listed(*db, Query::new_prop_val(std::string(urls::PARENT), drive), count);
      std::erase(got, collection);
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, children) << step << ", children of " << drive;
      ++comparisons;
    }
    // The collection's first page, sorted by rank, and its total.
    Query alphas;
    alphas.property = kKind;
    alphas.value = Value::string("alpha");
    alphas.sort_by = kRank;
    const auto expected = brute_force(alphas, drives[0]);
    std::int64_t total = -1;
    const auto members = collection_page(*db, collection, kRank, total);
    ASSERT_EQ(total, static_cast<std::int64_t>(expected.size())) << step << ", collection";
    ASSERT_EQ(members, std::vector<std::string>(expected.begin(),
                                                expected.begin() + std::min<std::size_t>(3, expected.size())))
        << step << ", collection";
    comparisons += 2;
  }

  void run(unsigned seed, int steps) {
    random.seed(seed);
    for (int step = 0; step < steps; ++step) {
      if (step == steps / 2) reopen();
      while (utils::now() <= dated_until) {
      }
      const std::vector<std::string> subjects = live_subjects();
      std::vector<std::string> parents = drives;
      parents.insert(parents.end(), subjects.begin(), subjects.end());
      std::string what;
      const std::size_t op = subjects.size() < 4 ? 0 : pick(12);
      if (op == 0 && subjects.size() < 36) {
        create(any(parents));
        what = "create";
      } else if (op <= 3) {
        const std::string& subject = any(subjects);
        Entry to = live.at(subject);
        if (pick(2) == 0) to.kind = random_kind();
        if (pick(2) == 0) to.rank = random_rank();
        write(subject, to);
        what = "edit " + subject;
      } else if (op <= 6) {
        // Inside its drive or into the other one, with all that lies below.
        // Under a resource of its own subtree it is refused.
        const std::string& subject = any(subjects);
        std::vector<std::string> targets, inside;
        for (const auto& parent : parents)
          if (below(parent, subject)) {
            if (parent != subject) inside.push_back(parent);
          } else if (parent != live.at(subject).parent) {
            targets.push_back(parent);
          }
        const bool refused = !inside.empty() && pick(4) == 0;
        Entry to = live.at(subject);
        to.parent = any(refused ? inside : targets);
        what = std::string(refused ? "refused move " : "move ") + subject + " from " + drive_of(subject) + " to " +
               drive_of(to.parent);
        write(subject, to, refused);
      } else if (op == 7) {
        const std::string& subject = any(subjects);
        destroy(subject);
        what = "destroy " + subject;
      } else if (op == 8) {
        what = recreate() ? "recreate" : "nothing to recreate";
      } else if (op == 9 && pick(2) == 0) {
        what = recreate_elsewhere() ? "recreate elsewhere" : "nothing to recreate elsewhere";
      } else {
        replay();
        what = "replay";
      }
      if (HasFatalFailure()) return;
      const std::string label = "seed " + std::to_string(seed) + " step " + std::to_string(step) + " (" + what + ")";
      check_resources(label);
      if (HasFatalFailure()) return;
      check_queries(label);
      if (HasFatalFailure()) return;
    }
  }
};

TEST_P(RandomHistory, QueriesAndDrivesStayExact) {
  run(GetParam(), 250);
  RecordProperty("comparisons", static_cast<int>(comparisons));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomHistory, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace quillet::testing
