// Elided history: what a document keeps of operations no state it can still
// be asked for shows.
//
// A document's history keeps every id it ever held, so that any reader
// (today's too) takes its snapshot whole and every peer's later changes
// still find what they depend on. What it may leave out is the content of a
// change that is neither the first of the history (whose time and message
// say when and by whom the document began) nor among its newest
// kKeptWhole changes, and all of whose operations no version at or after
// the common past of its heads shows: map writes beaten, within that common
// past, by a write to the same key of a higher (Lamport, peer), and any
// operation on a container such a write created (or one created inside that
// container). No merge brings them back: a map keeps its highest write and a
// beaten one stays beaten, and a container is reached only through the
// write that made it. Such changes keep their ids as one delete of nothing
// in a list no operation creates (the reserved peer makes none), one per run
// of a peer's consecutive elided changes: an elided stretch, with the
// Lamport number and dependencies of its first change and no time or
// message. A reader applies it as a delete of unknown elements, which
// changes nothing. A stretch may leave out what its later changes depend on
// of other peers, as long as every such change is followed on its peer's
// counters and the past of every head stays as it was: what depends on what
// within the elided changes themselves is not kept, and their Lamport
// numbers but the first are not either.
//
// The newest changes stay whole so that the history a peer is likeliest to
// hold in full or to have edited from compares operation by operation, as
// every history of fewer changes does. The changes before them are elided
// only below a Lamport number that moves in steps (kElisionStep), so some
// more stay whole: a history that grows by a few changes at a time elides
// nothing more for several of them, and keeps its older stretches as they
// were, so that its next snapshot goes on from the encoding of the last one
// instead of being written anew from its start.
#include <algorithm>
#include <map>
#include <string_view>

#include "state.hpp"

namespace crdt {

const ContainerId& elided_container() {
  static const ContainerId id = ContainerId::child(Id{kReservedPeer, 0}, ContainerType::List);
  return id;
}

bool is_elision(const Op& op, const ContainerId& container) {
  return op.kind == OpKind::SeqDelete && container == elided_container();
}

bool DocState::is_elided(const Change& c) const {
  return c.ops.size() == 1 && c.ops.front().container < containers().size() &&
         is_elision(c.ops.front(), containers()[c.ops.front().container].id);
}

namespace {

// The elided stretch standing for `c`, written to the container of index `container`.
Change elided_stretch(const Change& c, std::uint32_t container) {
  Change out;
  out.id = c.id;
  out.lamport = c.lamport;
  out.deps = c.deps;
  Op op;
  op.counter = c.id.counter;
  op.container = container;
  op.kind = OpKind::SeqDelete;
  op.target = Id{kReservedPeer, 0};
  op.del_len = c.len();
  out.ops.push_back(std::move(op));
  return out;
}

// Which operations of a document's history may be elided (see the head of
// this file).
class Elidable {
 public:
  explicit Elidable(const DocState& s) : s_(s), container_state_(s.containers().size(), kUnknown) {
    // With one head the common past is the whole history, whose highest
    // write to each key is the one the map holds.
    if (s.frontiers().size() <= 1) return;
    VersionVector common = s.vv();
    for (const Id& head : s.frontiers().ids()) {
      auto past = s.past_of({head});
      if (!past) continue;
      VersionVector low;
      for (const auto& [peer, end] : common.entries()) low.set(peer, std::min(end, past->get(peer)));
      common = std::move(low);
    }
    // The highest write to each key of each map within it.
    gathered_ = true;
    for (const auto& held : s.changes()) {
      const Change& c = *held;
      const Counter common_end = common.get(c.id.peer);
      for (const Op& op : c.ops) {
        if (op.counter >= common_end) break;
        if (op.kind != OpKind::MapSet && op.kind != OpKind::MapDelete) continue;
        const Stamp stamp{lamport_of(c, op), c.id.peer};
        auto [it, fresh] = highest_.try_emplace(Key{op.container, op.key}, stamp);
        if (!fresh && it->second < stamp) it->second = stamp;
      }
    }
  }

  bool op(const Change& c, const Op& op) {
    if (op.container < s_.containers().size() && is_elision(op, s_.containers()[op.container].id)) return true;
    if ((op.kind == OpKind::MapSet || op.kind == OpKind::MapDelete) && beaten(c, op)) return true;
    return container(op.container, 0);
  }

 private:
  using Stamp = std::pair<Lamport, PeerId>;
  using Key = std::pair<std::uint32_t, std::string_view>;
  static constexpr std::int8_t kUnknown = -1;
  static constexpr std::int8_t kVisiting = 2;
  static constexpr int kMaxDepth = 64;

  static Lamport lamport_of(const Change& c, const Op& op) {
    return c.lamport + static_cast<Lamport>(op.counter - c.id.counter);
  }

  // Whether a write to the same key within the common past beats the map write `op`.
  bool beaten(const Change& c, const Op& op) const {
    const Stamp own{lamport_of(c, op), c.id.peer};
    if (gathered_) {
      auto it = highest_.find(Key{op.container, op.key});
      return it != highest_.end() && own < it->second;
    }
    if (op.container >= s_.containers().size()) return false;
    const auto& map = s_.containers()[op.container].map;
    auto it = map.find(op.key);
    return it != map.end() && own < Stamp{it->second.lamport, it->second.peer};
  }

  // Whether no version at or after the common past reaches the container.
  bool container(std::uint32_t index, int depth) {
    if (index >= container_state_.size()) return false;
    std::int8_t& known = container_state_[index];
    if (known == kVisiting || depth > kMaxDepth) return false;
    if (known != kUnknown) return known == 1;
    known = kVisiting;
    const bool dead = unreached(s_.containers()[index].id, depth);
    container_state_[index] = dead ? 1 : 0;
    return dead;
  }

  bool unreached(const ContainerId& id, int depth) {
    if (id.is_root) return false;
    if (id == elided_container()) return true;
    const Change* maker = s_.find_change(id.id);
    if (!maker) return false;
    for (const Op& op : maker->ops) {
      if (id.id.counter < op.counter || id.id.counter >= op.counter + op.len()) continue;
      if (op.container < s_.containers().size() && is_elision(op, s_.containers()[op.container].id)) return true;
      if (op.kind == OpKind::MapSet) {
        const ContainerId* made = op.value.as_container();
        if (!made || !(*made == id)) return false;
        return beaten(*maker, op) || container(op.container, depth + 1);
      }
      if (op.kind == OpKind::ListInsert) {
        const Value& v = op.values[static_cast<std::size_t>(id.id.counter - op.counter)];
        if (!v.as_container() || !(*v.as_container() == id)) return false;
        return container(op.container, depth + 1);
      }
      return false;
    }
    return false;
  }

  const DocState& s_;
  bool gathered_ = false;
  std::map<Key, Stamp> highest_;
  std::vector<std::int8_t> container_state_;
};

// Whether `next`, which follows `last` on its peer's counters, may join the
// elided stretch `last`: when it depends on nothing but the change before it
// and, if `loose`, on changes of other peers whose counters go on beyond them
// (so that no change becomes a head for losing what depended on it; that
// the past of every head stays whole is checked once the stretches are made).
bool extends(const Change& last, const Change& next, const VersionVector& vv, bool loose) {
  if (last.id.peer != next.id.peer || last.end() != next.id.counter) return false;
  return std::ranges::all_of(next.deps, [&](const Id& d) {
    if (d == Id{next.id.peer, next.id.counter - 1}) return true;
    return loose && d.peer != next.id.peer && d.counter + 1 < vv.get(d.peer);
  });
}

}  // namespace

std::optional<std::vector<std::shared_ptr<const Change>>> DocState::elided_history(bool loose) {
  ChangeList all = changes();
  if (all.size() <= kKeptWhole + 1 || table->beaten_writes == 0) return std::nullopt;
  // The Lamport number below which changes are older than the newest (and
  // the step before them), and the first change.
  std::vector<std::pair<Lamport, PeerId>> stamps;
  stamps.reserve(all.size());
  for (const auto& c : all) stamps.emplace_back(c->lamport, c->id.peer);
  std::ranges::nth_element(stamps, stamps.end() - kKeptWhole);
  const Lamport older_below = (stamps.end() - kKeptWhole)->first / kElisionStep * kElisionStep;
  const Change* first = all.front().get();
  for (const auto& c : all)
    if (c->lamport < first->lamport || (c->lamport == first->lamport && first->id < c->id)) first = c.get();

  // Which changes are elided: held stretches, and those elided now (none: nothing changes).
  Elidable elidable(*this);
  std::vector<bool> elide(all.size());
  bool any = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Change& c = *all[i];
    if (is_elided(c)) {
      elide[i] = true;
    } else if (&c != first && c.lamport < older_below &&
               std::ranges::all_of(c.ops, [&](const Op& op) { return elidable.op(c, op); })) {
      elide[i] = any = true;
    }
  }
  if (!any) return std::nullopt;

  const std::uint32_t elided_index = intern(elided_container());
  std::vector<std::shared_ptr<const Change>> out;
  out.reserve(all.size());
  // The stretch being gathered, not yet in `out`: a held one as it is, or a new one.
  std::optional<Change> stretch;
  const std::shared_ptr<const Change>* held_stretch = nullptr;
  const auto flush = [&] {
    if (held_stretch) {
      out.push_back(*held_stretch);
    } else if (stretch) {
      out.push_back(std::make_shared<const Change>(std::move(*stretch)));
    }
    stretch.reset();
    held_stretch = nullptr;
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Change& c = *all[i];
    if (!elide[i]) {
      flush();
      out.push_back(all[i]);
    } else if (stretch && extends(*stretch, c, vv(), loose)) {
      stretch->ops.front().del_len += c.len();
      held_stretch = nullptr;
    } else if (flush(); is_elided(c)) {
      stretch = c;
      held_stretch = &all[i];
    } else {
      stretch = elided_stretch(c, elided_index);
    }
  }
  flush();
  return out;
}

bool DocState::compact_history() {
  // The past of every head, which the elided history must keep, once there
  // is something to elide.
  std::vector<VersionVector> pasts;
  const auto past_of_heads = [&] {
    std::vector<VersionVector> out;
    for (const Id& head : frontiers().ids()) out.push_back(past_of({head}).value_or(VersionVector{}));
    return out;
  };
  for (const bool loose : {true, false}) {
    auto elided = elided_history(loose);
    if (!elided) return false;
    if (pasts.empty()) pasts = past_of_heads();
    std::vector<std::shared_ptr<const Change>> before = std::move(own_history().changes);
    history->changes = std::move(*elided);
    if (past_of_heads() == pasts) {
      snapshot.reset();
      return true;
    }
    history->changes = std::move(before);
  }
  return false;
}

bool DocState::meets_elided(const Change& c) const {
  ChangeList list = changes_of(c.id.peer);
  auto it = std::ranges::lower_bound(list, c.id.counter, {}, [](const auto& h) { return h->end() - 1; });
  for (; it != list.end() && (*it)->id.counter < c.end(); ++it)
    if (is_elided(**it)) return true;
  return false;
}

bool DocState::restore_elided(const Change& full) {
  ChangeList list = changes_of(full.id.peer);
  // The held changes `full` meets: they must lie within it but for elided
  // stretches, which are cut where it begins and ends.
  auto first = std::ranges::lower_bound(list, full.id.counter, {}, [](const auto& h) { return h->end() - 1; });
  auto last = first;
  bool meets_elided = false;
  for (; last != list.end() && (*last)->id.counter < full.end(); ++last) {
    const bool elided = is_elided(**last);
    if (!elided && ((*last)->id.counter < full.id.counter || (*last)->end() > full.end())) return false;
    meets_elided = meets_elided || elided;
  }
  if (!meets_elided) return false;
  // `full` takes the place of what it meets with its own bounds and
  // dependencies (which a stretch may hold fewer of), all of them held.
  if (!std::ranges::all_of(full.deps, [&](const Id& d) { return vv().includes(d); })) return false;
  const Change& head = **first;
  std::vector<std::shared_ptr<const Change>> pieces;
  if (head.id.counter < full.id.counter)
    pieces.push_back(std::make_shared<const Change>(slice_change(head, head.id.counter, full.id.counter)));
  pieces.push_back(std::make_shared<const Change>(full));
  const Change& tail = **(last - 1);
  if (tail.end() > full.end())
    pieces.push_back(std::make_shared<const Change>(slice_change(tail, full.end(), tail.end())));
  const auto base = list.data() - changes().data();
  const auto from = base + (first - list.begin());
  const auto to = base + (last - list.begin());
  snapshot.reset();
  auto& held = own_history().changes;
  held.insert(held.erase(held.begin() + from, held.begin() + to), pieces.begin(), pieces.end());
  // What it brings back is hidden: the next export may elide it again.
  ++own_containers().beaten_writes;
  return true;
}

}  // namespace crdt
