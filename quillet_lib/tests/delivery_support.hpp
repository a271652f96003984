#pragma once
// Histories of signed commits made on one store (the origin, which applies
// each as it is made) and delivered to fresh stores in other orders: what a
// store ends with, as far as the history's resources and a few watched
// queries go, is compared with what creation order gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commit_support.hpp"
#include "db_support.hpp"
#include "quillet/base/utils.hpp"
#include "quillet/commits/commits.hpp"

namespace quillet::testing {

inline const std::string kKind = vocab("/properties/mimetype");
inline const std::string kRank = vocab("/properties/filesize");
inline const std::string kFolder = vocab("/classes/Folder");

// The subjects of the agents, as a list value (of writers, readers, ...).
inline Value refs(std::initializer_list<const Agent*> agents) {
  std::vector<std::string> texts;
  for (const Agent* agent : agents) texts.push_back(agent->subject.to_string());
  return Value::from_texts(texts);
}

// A fresh store of its own, opened as the test fixtures open theirs.
struct Node {
  test_support::TempDir dir;
  std::unique_ptr<Db> db;
  std::optional<Agent> agent;

  Node() {
    db = build();
    db->set_default_agent(Agent::generate("node"));
    agent = db->get_default_agent().value();
    reopen();
  }
  std::unique_ptr<Db> build() {
    auto opened = db::FileKvStore::new_file_with_policy((dir / "store" / "quillet.db").string(),
                                                        db::CompactionPolicy{0, 0.3, false});
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    return Db::from_kv(dir.path() / "store", opened->store, std::nullopt);
  }
  void reopen() {
    db.reset();
    auto opened = Db::open(build());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db = std::move(*opened);
    db->set_default_agent(*agent);
  }
};

// What a store holds of a history: each resource's properties (without
// lastCommit, which names whichever commit came last) or its absence, and
// the members of the watched queries asked of every drive.
struct Outcome {
  std::map<std::string, std::string> resources;
  std::map<std::string, std::vector<std::string>> queries;
  bool operator==(const Outcome&) const = default;
};

inline std::string describe(const Outcome& outcome) {
  std::string out;
  for (const auto& [subject, state] : outcome.resources) out += "  " + subject + " " + state + "\n";
  for (const auto& [query, members] : outcome.queries) {
    out += "  " + query + ":";
    for (const auto& member : members) out += " " + member;
    out += "\n";
  }
  return out;
}

// The entries in which two outcomes differ.
inline std::string difference(const Outcome& expected, const Outcome& got) {
  std::string out;
  for (const auto& [subject, state] : expected.resources)
    if (got.resources.at(subject) != state)
      out += "  " + subject + "\n    expected " + state + "\n    got      " + got.resources.at(subject) + "\n";
  for (const auto& [query, members] : expected.queries) {
    const auto& other = got.queries.at(query);
    if (other == members) continue;
    out += "  " + query + "\n    expected";
    for (const auto& member : members) out += " " + member;
    out += "\n    got     ";
    for (const auto& member : other) out += " " + member;
    out += "\n";
  }
  return out;
}

inline Outcome outcome_of(Db& db, const std::set<std::string>& subjects, const std::vector<std::string>& drives) {
  Outcome outcome;
  for (const auto& subject : subjects) {
    auto read = db.get_resource_shallow(Subject::from_raw(subject));
    if (!read) {
      outcome.resources[subject] = "(absent)";
      continue;
    }
    std::string state;
    for (const auto& [property, value] : read->propvals()) {
      if (property == urls::LAST_COMMIT || property == urls::CRDT_UPDATE) continue;
      state += property + "=" + value.to_string() + "; ";
    }
    outcome.resources[subject] = state;
  }
  for (const auto& drive : drives) {
    std::vector<std::pair<std::string, Query>> asked;
    asked.emplace_back("children", Query::new_prop_val(std::string(urls::PARENT), drive));
    for (const char* kind : {"alpha", "beta"}) {
      Query q;
      q.property = kKind;
      q.value = Value::string(kind);
      q.sort_by = kRank;
      q.drive = Subject::from_raw(drive);
      asked.emplace_back(std::string(kind) + " by rank", q);
    }
    Query ranked;
    ranked.property = kRank;
    ranked.sort_by = kRank;
    ranked.sort_desc = true;
    ranked.drive = Subject::from_raw(drive);
    asked.emplace_back("ranked", ranked);
    for (auto& [name, q] : asked) {
      std::size_t count = 0;
      auto members = listed(db, q, count);
      // Members alone are compared; those of equal rank in their order of subject.
      if (name == "children") std::sort(members.begin(), members.end());
      members.push_back("count " + std::to_string(count));
      outcome.queries[name + " in " + drive] = std::move(members);
    }
  }
  return outcome;
}

// Delivers the commits in the given order with every check on; then offers
// all of them again, in the same order, until a round changes nothing, as
// peers that sync keep offering what a node lacks. With `reopen_at`, the
// store is closed and opened again after that many.
inline void deliver(Node& node, const std::vector<Commit>& commits, const std::vector<std::size_t>& order,
                    std::optional<std::size_t> reopen_at = std::nullopt) {
  std::size_t delivered = 0;
  for (std::size_t index : order) {
    if (reopen_at && delivered++ == *reopen_at) node.reopen();
    (void)node.db->apply_commit(commits[index], CommitFixture::strict());
  }
  for (int round = 0; round < 8; ++round) {
    bool changed = false;
    for (std::size_t index : order) {
      auto applied = node.db->apply_commit(commits[index], CommitFixture::strict());
      // A commit sent again that its resource already holds changes nothing.
      if (applied && (!applied->resource_before || !applied->resource_after || applied->crdt_delta)) changed = true;
    }
    if (!changed) return;
  }
}

// A history made on the origin store: each commit applied there as made.
struct History {
  explicit History(Db* store) : origin(store) {}

  Db* origin = nullptr;
  std::vector<Commit> commits;
  std::set<std::string> subjects;
  std::int64_t last_time = 0;

  // A signing time after every earlier one of the history.
  std::int64_t next_time() {
    last_time = std::max(utils::now(), last_time + 1);
    return last_time;
  }
  Result<CommitResponse> apply(const Commit& commit) {
    commits.push_back(commit);
    subjects.insert(commit.subject.to_string());
    return origin->apply_commit(commit, CommitFixture::strict());
  }
  // A new resource signed by `agent`, applied on the origin.
  std::string create(const Agent& agent, std::vector<std::pair<std::string, Value>> fields) {
    CommitBuilder builder(Subject::from_raw("placeholder"));
    for (auto& [property, value] : fields) builder.set_value(std::move(property), std::move(value));
    // Genesis commits take the clock: wait for it to pass the last time.
    while (utils::now() <= last_time) {
    }
    auto genesis = commit::create_did_with_cert(std::move(builder), agent, *origin, std::nullopt);
    EXPECT_TRUE(genesis.has_value()) << genesis.error().message;
    if (!genesis) return {};
    last_time = genesis->created_at;
    auto applied = apply(*genesis);
    EXPECT_TRUE(applied.has_value()) << applied.error().message;
    return genesis->subject.to_string();
  }
  std::string drive(const Agent& agent, std::vector<std::pair<std::string, Value>> rights) {
    rights.emplace_back(std::string(urls::IS_A), Value::from_texts({std::string(urls::DRIVE_CLASS)}));
    return create(agent, std::move(rights));
  }
  std::string folder(const Agent& agent, const std::string& parent,
                     std::vector<std::pair<std::string, Value>> fields = {}) {
    fields.emplace_back(std::string(urls::IS_A), Value::from_texts({kFolder}));
    fields.emplace_back(vocab("/properties/name"), Value::string("folder"));
    fields.emplace_back(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent)));
    return create(agent, std::move(fields));
  }
  // The resource's state on the origin now, as CRDT snapshot bytes.
  Bytes state_of(const std::string& subject) { return origin->get_crdt_snapshot_bytes(subject).value_or(Bytes{}); }
  // A change signed by `agent` on the given state of the resource (its
  // current one on the origin when none is given).
  Commit change(const Agent& agent, const std::string& subject, std::vector<std::pair<std::string, Value>> set,
                std::vector<std::string> remove = {}, std::optional<Bytes> on = std::nullopt) {
    CommitBuilder builder(Subject::from_raw(subject));
    for (auto& [property, value] : set) builder.set_value(std::move(property), std::move(value));
    for (auto& property : remove) builder.remove.insert(std::move(property));
    // An empty state is none: the change is made on nothing.
    const Bytes base = on ? *on : state_of(subject);
    std::optional<std::span<const std::uint8_t>> made_on;
    if (!base.empty()) made_on = base;
    auto signed_commit = commit::sign_at(std::move(builder), agent, *origin, next_time(), made_on);
    EXPECT_TRUE(signed_commit.has_value()) << signed_commit.error().message;
    return *signed_commit;
  }
  // The genesis signed again by its signer at a later time: the same
  // subject made anew, as after its destroy.
  Commit again(const Agent& agent, const Commit& genesis) {
    Commit made = genesis;
    made.created_at = next_time();
    made.signature.reset();
    auto text = commit::serialize_deterministically_json_qd(made, *origin).value();
    made.signature = commit::sign_message(text, *agent.private_key, agent.public_key).value();
    return made;
  }
  Commit destroy(const Agent& agent, const std::string& subject) {
    CommitBuilder builder(Subject::from_raw(subject));
    builder.destroy = true;
    auto signed_commit = commit::sign_at(std::move(builder), agent, *origin, next_time(), std::nullopt);
    EXPECT_TRUE(signed_commit.has_value()) << signed_commit.error().message;
    return *signed_commit;
  }
};

}  // namespace quillet::testing
