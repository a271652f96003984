// One random history of three signers with different rights (a private
// drive, a shared drive, an append-only drive; creates, edits, edits from a
// second device on an older state, moves inside and between drives with
// their subtrees, destroys, re-creations with children, grants and
// revocations), delivered to fresh stores in many orders, some reopened
// halfway: every order ends in the same resources and the same watched-query
// answers as creation order.
#include <cstdio>
#include <cstdlib>
#include <random>

#include "delivery_support.hpp"

namespace quillet::testing {
namespace {

struct RandomHistory {
  Agent alice = Agent::generate("alice");
  Agent bob = Agent::generate("bob");
  Agent carol = Agent::generate("carol");
  Node origin;
  History h{origin.db.get()};
  std::mt19937 random;
  std::vector<std::string> drives;
  std::string shared;
  std::vector<std::string> folders;
  // A state each folder had some time ago: a second device edits on it.
  std::map<std::string, Bytes> older;
  std::map<std::string, Commit> born;
  bool carol_writes = false;

  // The origin takes each commit in creation order: one it would hold is
  // left out of the history instead.
  explicit RandomHistory(unsigned seed) : random(seed) {
    origin.db->set_hold_limits(HoldLimits{0, 0, std::chrono::hours(1)});
  }

  std::size_t pick(std::size_t n) { return random() % n; }
  const Agent& anyone() {
    const Agent* agents[] = {&alice, &bob, &carol};
    return *agents[pick(3)];
  }
  std::vector<std::string> live() const {
    std::vector<std::string> out;
    for (const auto& folder : folders)
      if (origin.db->has_resource_locally(folder)) out.push_back(folder);
    return out;
  }
  // Applied on the origin, and kept, only when creation order accepts it.
  bool attempt(const Commit& commit) {
    if (!origin.db->apply_commit(commit, CommitFixture::strict())) return false;
    h.commits.push_back(commit);
    h.subjects.insert(commit.subject.to_string());
    return true;
  }
  std::vector<std::pair<std::string, Value>> random_fields() {
    std::vector<std::pair<std::string, Value>> fields;
    static const char* kinds[] = {"alpha", "beta"};
    if (pick(3) != 0) fields.emplace_back(kKind, Value::string(kinds[pick(2)]));
    if (pick(3) != 0) fields.emplace_back(kRank, Value::integer(static_cast<std::int64_t>(pick(5))));
    return fields;
  }

  void create(const std::string& parent) {
    CommitBuilder builder(Subject::from_raw("placeholder"));
    builder.set_value(std::string(urls::IS_A), Value::from_texts({kFolder}));
    builder.set_value(vocab("/properties/name"), Value::string("folder"));
    builder.set_value(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent)));
    for (auto& [property, value] : random_fields()) builder.set_value(property, value);
    while (utils::now() <= h.last_time) {
    }
    auto genesis = commit::create_did_with_cert(std::move(builder), anyone(), *origin.db, std::nullopt);
    ASSERT_TRUE(genesis.has_value()) << genesis.error().message;
    h.last_time = genesis->created_at;
    if (!attempt(*genesis)) return;
    folders.push_back(genesis->subject.to_string());
    born.emplace(genesis->subject.to_string(), *genesis);
    older[genesis->subject.to_string()] = h.state_of(genesis->subject.to_string());
  }

  void step() {
    const auto subjects = live();
    std::vector<std::string> parents = drives;
    parents.insert(parents.end(), subjects.begin(), subjects.end());
    const std::size_t op = subjects.size() < 3 ? 0 : pick(11);
    if (op <= 1) return create(parents[pick(parents.size())]);
    const std::string& subject = subjects[pick(subjects.size())];
    if (op <= 3) {
      auto fields = random_fields();
      if (fields.empty()) fields.emplace_back(kKind, Value::string("gamma"));
      (void)attempt(h.change(anyone(), subject, std::move(fields)));
      if (pick(3) == 0) older[subject] = h.state_of(subject);
    } else if (op == 4) {
      // A second device, on the state it last read.
      auto fields = random_fields();
      if (fields.empty()) fields.emplace_back(kRank, Value::integer(9));
      (void)attempt(h.change(anyone(), subject, std::move(fields), {}, older.at(subject)));
    } else if (op <= 6) {
      const std::string& parent = parents[pick(parents.size())];
      (void)attempt(
          h.change(anyone(), subject, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent))}}));
    } else if (op == 7) {
      (void)attempt(h.destroy(anyone(), subject));
    } else if (op == 8) {
      // A destroyed folder made anew from its first genesis, with a child:
      // the first made of those gone (not the first by its random subject,
      // so that a seed makes the same history on every run).
      for (const auto& gone : folders) {
        if (origin.db->has_resource_locally(gone)) continue;
        const Commit& genesis = born.at(gone);
        const Agent& signer = genesis.signer == alice.subject ? alice : genesis.signer == bob.subject ? bob : carol;
        if (attempt(h.again(signer, genesis))) create(gone);
        return;
      }
    } else if (op == 9) {
      // Alice grants carol write on the shared drive, or takes it back.
      carol_writes = !carol_writes;
      Value writers = carol_writes ? refs({&alice, &bob, &carol}) : refs({&alice, &bob});
      (void)attempt(h.change(alice, shared, {{std::string(urls::WRITE), std::move(writers)}}));
    } else {
      (void)attempt(h.change(anyone(), subject, {}, {kRank}));
    }
  }

  // One line for a commit of the history: who signed what.
  std::string describe(const Commit& commit) {
    const std::string who = commit.signer == alice.subject ? "alice" : commit.signer == bob.subject ? "bob" : "carol";
    std::string what = commit.genesis() ? "genesis" : commit.destroys() ? "destroy" : "change";
    if (auto parent = commit::parent_named(commit); parent && *parent) what += " parent=" + **parent;
    if (commit.crdt_update)
      if (auto fields = Resource::propvals_from_crdt_update(*commit.crdt_update))
        for (const auto& [property, value] : *fields)
          if (property == kKind || property == kRank || property == urls::WRITE)
            what += " " + property.substr(property.rfind('/') + 1) + "=" + value.to_string();
    return who + " " + what + " of " + commit.subject.to_string() + " at " + std::to_string(commit.created_at);
  }

  void make(std::size_t steps) {
    drives.push_back(h.drive(alice, {{std::string(urls::WRITE), refs({&alice})}, {std::string(urls::READ), refs({&alice})}}));
    shared = h.drive(alice, {{std::string(urls::WRITE), refs({&alice, &bob})},
                             {std::string(urls::READ), refs({&alice, &bob, &carol})}});
    drives.push_back(shared);
    drives.push_back(h.drive(alice, {{std::string(urls::WRITE), refs({&alice})},
                                     {std::string(urls::APPEND), refs({&bob, &carol})},
                                     {std::string(urls::READ), refs({&alice, &bob, &carol})}}));
    while (h.commits.size() < steps) {
      step();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
};

// The size of the run: QUILLET_CONVERGENCE="seeds,orders,commits" changes
// it from the default, for a longer run by hand ("...,first" starts at
// that seed, so that runs of a few seeds each can go side by side).
struct RunSize {
  unsigned first = 1;
  unsigned seeds = 3;
  std::size_t orders = 8;
  std::size_t commits = 36;
};

RunSize run_size() {
  RunSize size;
  if (const char* text = std::getenv("QUILLET_CONVERGENCE")) {
    RunSize read;
    const int fields = std::sscanf(text, "%u,%zu,%zu,%u", &read.seeds, &read.orders, &read.commits, &read.first);
    if (fields >= 3) size = read;
  }
  return size;
}

// What a fresh store ends in after the commits in that order.
Outcome ends_in(const std::vector<Commit>& commits, const std::vector<std::size_t>& order, bool reopen,
                const std::set<std::string>& subjects, const std::vector<std::string>& drives) {
  Node node;
  deliver(node, commits, order, reopen ? std::optional(order.size() / 2) : std::nullopt);
  return outcome_of(*node.db, subjects, drives);
}

std::vector<std::size_t> creation_order(std::size_t size) {
  std::vector<std::size_t> creation(size);
  for (std::size_t i = 0; i < size; ++i) creation[i] = i;
  return creation;
}

// What the order ends in that creation order does not: empty when the same.
std::string mismatch_of(const std::vector<Commit>& commits, const std::vector<std::size_t>& order, bool reopen,
                        const std::set<std::string>& subjects, const std::vector<std::string>& drives) {
  const Outcome expected = ends_in(commits, creation_order(commits.size()), false, subjects, drives);
  const Outcome got = ends_in(commits, order, reopen, subjects, drives);
  return got == expected ? std::string() : difference(expected, got);
}

// The fewest commits of a mismatching order that still end differently
// (QUILLET_CONVERGENCE_SHRINK=1): commits are left out one at a time, the
// others kept in their order, while the mismatch stays; what is left is
// the case to read.
// Only histories an origin could have made count: one that applies every
// commit in creation order, and makes a resource anew only once it is gone.
bool could_be_made(const std::vector<Commit>& commits) {
  Node node;
  for (const Commit& commit : commits) {
    if (commit.genesis() && node.db->has_resource_locally(commit.subject.to_string())) return false;
    if (!node.db->apply_commit(commit, CommitFixture::strict())) return false;
  }
  return true;
}

std::string shrunk(RandomHistory& history, std::vector<std::size_t> order, bool reopen) {
  std::vector<std::size_t> kept = order;
  std::sort(kept.begin(), kept.end());
  auto differs = [&](const std::vector<std::size_t>& chosen) -> std::string {
    std::vector<Commit> commits;
    std::set<std::string> subjects;
    std::map<std::size_t, std::size_t> position;
    for (std::size_t index : chosen) {
      position[index] = commits.size();
      commits.push_back(history.h.commits[index]);
      subjects.insert(history.h.commits[index].subject.to_string());
    }
    std::vector<std::size_t> sub;
    for (std::size_t index : order)
      if (position.contains(index)) sub.push_back(position.at(index));
    if (!could_be_made(commits)) return {};
    return mismatch_of(commits, sub, reopen, subjects, history.drives);
  };
  // Runs of commits first, halved while none of them can go.
  for (std::size_t run = std::max<std::size_t>(kept.size() / 2, 1);;) {
    bool smaller = false;
    for (std::size_t from = 0; from < kept.size();) {
      std::vector<std::size_t> fewer = kept;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(from),
                  fewer.begin() + static_cast<std::ptrdiff_t>(std::min(from + run, kept.size())));
      if (differs(fewer).empty()) {
        from += run;
        continue;
      }
      kept = std::move(fewer);
      smaller = true;
    }
    if (run == 1 && !smaller) break;
    if (!smaller) run /= 2;
  }
  std::string out = "shrunk to " + std::to_string(kept.size()) + " commits, delivered as";
  for (std::size_t index : order)
    if (std::ranges::find(kept, index) != kept.end()) out += " " + std::to_string(index);
  out += reopen ? " (reopened)\n" : "\n";
  for (std::size_t index : kept) out += "  " + std::to_string(index) + " " + history.describe(history.h.commits[index]) + "\n";
  return out + differs(kept);
}

TEST(Convergence, EveryOrderEndsAsCreationOrder) {
  const RunSize size = run_size();
  const bool shrink = std::getenv("QUILLET_CONVERGENCE_SHRINK") != nullptr;
  std::size_t tried = 0, mismatches = 0;
  for (unsigned seed = size.first; seed < size.first + size.seeds; ++seed) {
    RandomHistory history(seed);
    history.make(size.commits);
    if (::testing::Test::HasFatalFailure()) return;
    const auto& commits = history.h.commits;
    const std::vector<std::size_t> creation = creation_order(commits.size());
    const Outcome expected = ends_in(commits, creation, false, history.h.subjects, history.drives);
    std::mt19937 shuffler(seed * 7919u);
    for (std::size_t round = 0; round < size.orders; ++round) {
      std::vector<std::size_t> order = creation;
      std::shuffle(order.begin(), order.end(), shuffler);
      const bool reopen = round % 3 == 0;
      ++tried;
      const Outcome got = ends_in(commits, order, reopen, history.h.subjects, history.drives);
      if (got == expected) continue;
      ++mismatches;
      if (shrink) {
        ADD_FAILURE() << "seed " << seed << " round " << round << " " << shrunk(history, order, reopen);
        continue;
      }
      std::string order_text;
      for (std::size_t index : order) order_text += " " + std::to_string(index);
      std::string commits_text;
      for (std::size_t i = 0; i < commits.size(); ++i)
        commits_text += "  " + std::to_string(i) + " " + history.describe(commits[i]) + "\n";
      ADD_FAILURE() << "seed " << seed << " order" << order_text << (reopen ? " (reopened)" : "") << "\n"
                    << difference(expected, got) << "history:\n" << commits_text;
    }
  }
  std::cout << "convergence: " << tried << " orders tried, " << mismatches << " mismatches\n";
  ::testing::Test::RecordProperty("orders", static_cast<int>(tried));
  ::testing::Test::RecordProperty("mismatches", static_cast<int>(mismatches));
}

}  // namespace
}  // namespace quillet::testing
