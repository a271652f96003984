#pragma once
// Internal model of a document: operations, changes, the history (oplog) and
// the materialised state of every container.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "crdt/doc.hpp"
#include "seq.hpp"

namespace crdt {

enum class OpKind : std::uint8_t { MapSet = 1, MapDelete = 2, ListInsert = 3, TextInsert = 4, SeqDelete = 5 };

// One operation. It spans `len()` counters from `counter`: inserts one per
// element, deletes one per deleted element, map writes one.
struct Op {
  Op() = default;
  Op(const Op&) = default;
  Op& operator=(const Op&) = default;
  Op(Op&&) noexcept = default;
  Op& operator=(Op&&) noexcept = default;

  Counter counter = 0;
  std::uint32_t container = 0;  // index into DocState::containers
  OpKind kind = OpKind::MapSet;
  std::string key;                // MapSet, MapDelete
  Value value;                    // MapSet (a child container appears as its ContainerId)
  std::optional<Id> origin;       // inserts: the element it follows, none at the start
  std::u32string text;            // TextInsert
  ValueList values;               // ListInsert
  Id target;                      // SeqDelete: first deleted element
  Counter del_len = 0;            // SeqDelete: number of consecutive ids deleted

  Counter len() const {
    switch (kind) {
      case OpKind::TextInsert: return static_cast<Counter>(text.size());
      case OpKind::ListInsert: return static_cast<Counter>(values.size());
      case OpKind::SeqDelete: return del_len;
      default: return 1;
    }
  }
};

// The operations of one transaction of one peer.
struct Change {
  Change() = default;
  Change(const Change&) = default;
  Change& operator=(const Change&) = default;
  // Moving never throws, so the per-peer lists grow by moving, not copying.
  Change(Change&&) noexcept = default;
  Change& operator=(Change&&) noexcept = default;

  Id id;  // first operation
  Lamport lamport = 0;
  std::vector<Id> deps;
  std::int64_t timestamp = 0;
  std::optional<std::string> message;
  // Contiguous counters from id.counter.
  std::vector<Op> ops;

  Counter len() const { return ops.empty() ? 0 : ops.back().counter + ops.back().len() - id.counter; }
  Counter end() const { return id.counter + len(); }
  Id last_id() const { return Id{id.peer, end() - 1}; }
};

struct ContainerState {
  ContainerId id;
  bool has_ops = false;
  // Maps: key -> winning write. value empty = deleted.
  struct Entry {
    std::optional<Value> value;
    Lamport lamport = 0;
    PeerId peer = 0;
  };
  std::map<std::string, Entry, std::less<>> map;
  std::unique_ptr<Seq> seq;  // lists and texts
};

struct ContainerIdHash {
  std::size_t operator()(const ContainerId& c) const noexcept {
    std::size_t h = std::hash<std::string>{}(c.name);
    h ^= std::hash<std::uint64_t>{}(c.id.peer) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= static_cast<std::size_t>(c.id.counter) * 31 + static_cast<std::size_t>(c.type) * 7 +
         (c.is_root ? 1 : 0);
    return h;
  }
};

struct DocState {
  DocState() = default;
  DocState(const DocState&) = delete;
  DocState& operator=(const DocState&) = delete;
  ~DocState() { give_back_peer(); }

  // The id local operations are made under, drawn on first use: a document
  // that never writes, or is given an id, draws none.
  std::optional<PeerId> chosen_peer;
  // Whether chosen_peer was drawn (not given): a drawn id goes back to the
  // process's released ids when the document ends or is given another.
  bool peer_drawn = false;
  PeerId peer() {
    if (!chosen_peer) {
      chosen_peer = draw_peer(vv());
      peer_drawn = true;
    }
    return *chosen_peer;
  }
  // An id for a document whose history is `held`: a released id whose whole
  // history `held` holds, so that its counters go on where they stopped, or
  // else a new random one. No two live documents hold one drawn id.
  static PeerId draw_peer(const VersionVector& held);
  static PeerId random_peer();
  // Releases a drawn id at the end of its committed counters; an id given by
  // set_peer_id is never drawn again.
  void give_back_peer();
  static void forget_released(PeerId peer);
  bool record_timestamp = false;
  std::function<std::int64_t()> clock;

  // The committed history. A recorded change never changes again, and forks
  // of the document share the whole history until one of them records a
  // change (see own_history).
  struct History {
    // Every change, by (peer, first counter): the changes of one peer are
    // neighbours, in counter order. One block, so the copy a fork makes when
    // it first writes is one allocation.
    std::vector<std::shared_ptr<const Change>> changes;
    VersionVector vv;
    Frontiers frontiers;
    Lamport next_lamport = 0;
    // While an import records changes they are appended, and put in order
    // once at its end (see build_deferred): the changes from this index on
    // are the unordered ones.
    std::optional<std::size_t> unordered_from;
  };
  std::shared_ptr<History> history = std::make_shared<History>();
  using ChangeList = std::span<const std::shared_ptr<const Change>>;
  // Every change, by (peer, first counter).
  ChangeList changes() const { return history->changes; }
  // The changes of `peer`, in counter order.
  ChangeList changes_of(PeerId peer) const;
  const VersionVector& vv() const { return history->vv; }
  const Frontiers& frontiers() const { return history->frontiers; }
  Lamport next_lamport() const { return history->next_lamport; }
  // The history for writing: a copy of its own when a fork shares it.
  History& own_history();
  // Changes waiting for missing dependencies, keyed by (peer, first counter).
  std::map<Id, Change> pending;
  // The last snapshot export, kept until the history changes (none when
  // null); shared with forks and with the thread's remembered exports.
  std::shared_ptr<const std::vector<std::uint8_t>> snapshot;

  // The open transaction.
  std::vector<Op> txn;
  Lamport txn_lamport = 0;
  Counter txn_start = 0;

  // While an import applies changes, the edits of sequences that held
  // nothing when it began wait here, by container, to be built in one pass
  // at its end (see Seq::build), and the history takes its changes unordered.
  bool defer_sequences = false;
  // Meanwhile the ends of peers the version did not hold wait here and join
  // it in one pass at the end, instead of being inserted one by one.
  std::unordered_map<PeerId, Counter> new_peer_ends;
  // The end of `peer`'s counters, also during an import.
  Counter known_end(PeerId peer) const;
  std::unordered_map<std::uint32_t, std::vector<SeqEdit>> deferred;
  void build_deferred();

  // The state of every container and where each id sits. Forks share one
  // table until either of them writes to it (see own_containers), so a fork
  // that is only read copies nothing.
  struct ContainerTable {
    ContainerTable() = default;
    // A copy with sequences of its own.
    ContainerTable(const ContainerTable& other);
    std::vector<ContainerState> states;
    std::unordered_map<ContainerId, std::uint32_t, ContainerIdHash> index;
    // How many map writes met an earlier write to their key (one of each
    // two is beaten): without any, no change can be elided.
    std::uint64_t beaten_writes = 0;
  };
  std::shared_ptr<ContainerTable> table = std::make_shared<ContainerTable>();
  const std::vector<ContainerState>& containers() const { return table->states; }
  const std::unordered_map<ContainerId, std::uint32_t, ContainerIdHash>& container_index() const {
    return table->index;
  }
  // The table for writing: a copy of its own when a fork shares it.
  ContainerTable& own_containers();
  ContainerState& own_container(std::uint32_t index) { return own_containers().states[index]; }

  std::uint32_t intern(const ContainerId& id);

  // Local writes: append to the open transaction and apply to the state.
  Counter next_counter();
  Lamport next_op_lamport();
  void push_local(Op op);

  void commit(const CommitOptions& options);
  // The change holding `id`, or nullptr.
  const Change* find_change(const Id& id) const;
  Lamport lamport_of(const Id& id) const;

  bool deps_known(const Change& c) const;
  // Adds a change whose dependencies are all known; applies its ops.
  void apply_change(Change change);
  // The same for a change held elsewhere too, whose ops already index this
  // document's containers: it is shared, not copied.
  void apply_shared_change(std::shared_ptr<const Change> change);
  void apply_op(const Op& op, PeerId peer, Lamport lamport);

  // Causal past of `ids` as a version vector; error on an unknown id.
  Result<VersionVector> past_of(const std::vector<Id>& ids) const;
  // Every change (sliced to `to` and from `from`) in causal order, by
  // reference: only changes cut by the range's ends are copied.
  struct ChangeWalk {
    std::vector<const Change*> changes;
    std::deque<Change> cut;
  };
  ChangeWalk changes_between(const VersionVector& from, const VersionVector& to) const;

  Value deep_value_of(std::uint32_t index) const {
    std::vector<std::uint32_t> path;
    return deep_value_at(index, path);
  }
  Value deep_value_at(std::uint32_t index, std::vector<std::uint32_t>& path) const;
  // Adds a change to the history (its ops are already applied).
  void record_change(Change change);
  void record_change(std::shared_ptr<const Change> change);

  // Elided history (see compact.cpp). Whether the change is one elided stretch.
  bool is_elided(const Change& c) const;
  // How many of the newest changes compact_history keeps whole, at least.
  static constexpr std::size_t kKeptWhole = 256;
  // Of the older changes it elides those below the last multiple of this
  // Lamport number at or before the oldest of the newest kKeptWhole, so that
  // the bound moves once every so many operations and not with each change.
  static constexpr Lamport kElisionStep = 64;
  // Elides the changes no version at or after the common past of the heads
  // shows, but the first and the newest; true when the history changed. The
  // ids, version, heads and the past of every head stay.
  bool compact_history();
  // The history compact_history would make, with stretches that take in
  // changes depending on other peers too when `loose`; none when it would
  // not change.
  std::optional<std::vector<std::shared_ptr<const Change>>> elided_history(bool loose);
  // Puts `full` (a change that is not elided, whose ops index this
  // document's containers, and that agrees with what is held) in place of
  // what the history holds under its ids when that holds an elided stretch,
  // without applying it: its operations change no state, and replaying the
  // history shows them again. True when the history changed.
  bool restore_elided(const Change& full);
  // Whether the history holds an elided stretch under some id of `c`.
  bool meets_elided(const Change& c) const;
};

// The container elided stretches are written to: a list no operation
// creates, as the reserved peer makes none.
const ContainerId& elided_container();
// Whether `op`, on `container`, is an elided stretch.
bool is_elision(const Op& op, const ContainerId& container);

// Part of a change: counters [from, to) of it.
Change slice_change(const Change& c, Counter from, Counter to);

}  // namespace crdt
