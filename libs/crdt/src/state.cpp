#include "state.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <span>

#include "platform/random.hpp"
#include "platform/utf8.hpp"
#include "wire.hpp"

namespace crdt {
namespace {

// Deep values follow container references. Forged histories could nest
// containers without end or make them cyclic: nesting is bounded and a
// container already on the path reads as empty.
constexpr std::size_t kMaxContainerDepth = 256;

bool later(Lamport la, PeerId pa, Lamport lb, PeerId pb) { return la != lb ? la > lb : pa > pb; }

// What `held` points to, for writing: a copy of its own when forks share it.
template <typename T>
T& own_shared(std::shared_ptr<T>& held) {
  if (held.use_count() != 1) {
    held = std::make_shared<T>(*held);
  } else {
    // Forks that let go of it may have read it on other threads: their
    // reads happen before this document writes to it.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *held;
}

Value empty_of(ContainerType type) {
  switch (type) {
    case ContainerType::Map: return ValueMap{};
    case ContainerType::List: return ValueList{};
    case ContainerType::Text: return std::string{};
  }
  return {};
}

}  // namespace

PeerId DocState::random_peer() {
  // Drawn from the OS generator a batch at a time: one system call serves
  // many documents (every commit makes one with a new peer id). Each id is
  // handed out once; the batch is per thread.
  struct Batch {
    std::array<PeerId, 32> ids;
    std::size_t next = 32;
  };
  thread_local Batch batch;
  PeerId p;
  do {
    if (batch.next == batch.ids.size()) {
      platform::os_random().fill(std::span(reinterpret_cast<std::uint8_t*>(batch.ids.data()), sizeof batch.ids));
      batch.next = 0;
    }
    p = batch.ids[batch.next++];
  } while (p == kReservedPeer);
  return p;
}

namespace {

// The ids that documents of this process drew and let go of, each with the
// end of its counters then, newest last. Every change ever made under such
// an id lies below that end (only the one document that held it wrote under
// it), so a document whose history holds the id's counters up to exactly
// that end may go on writing under it: the id is taken out while it does.
// A history that does not hold all of them (a change that was made and then
// dropped, or not yet received) gets a new id, so no (id, counter) is ever
// written twice. Old entries fall out; their ids are simply not drawn again.
struct ReleasedPeers {
  static constexpr std::size_t kMaxKept = 256;
  std::mutex mutex;
  std::deque<std::pair<PeerId, Counter>> released;
  static ReleasedPeers& of_process() {
    static ReleasedPeers peers;
    return peers;
  }
};

}  // namespace

PeerId DocState::draw_peer(const VersionVector& held) {
  ReleasedPeers& peers = ReleasedPeers::of_process();
  {
    std::lock_guard lock(peers.mutex);
    for (auto it = peers.released.rbegin(); it != peers.released.rend(); ++it) {
      if (held.get(it->first) != it->second) continue;
      const PeerId peer = it->first;
      peers.released.erase(std::next(it).base());
      return peer;
    }
  }
  return random_peer();
}

void DocState::give_back_peer() {
  if (!chosen_peer || !peer_drawn) return;
  const PeerId peer = *chosen_peer;
  const Counter end = vv().get(peer);
  chosen_peer.reset();
  peer_drawn = false;
  // An id that wrote nothing is as good as new: no history can tell it apart.
  if (end == 0) return;
  ReleasedPeers& peers = ReleasedPeers::of_process();
  std::lock_guard lock(peers.mutex);
  if (peers.released.size() == ReleasedPeers::kMaxKept) peers.released.pop_front();
  peers.released.emplace_back(peer, end);
}

void DocState::forget_released(PeerId peer) {
  ReleasedPeers& peers = ReleasedPeers::of_process();
  std::lock_guard lock(peers.mutex);
  std::erase_if(peers.released, [&](const auto& entry) { return entry.first == peer; });
}

DocState::ContainerTable::ContainerTable(const ContainerTable& other)
    : index(other.index), beaten_writes(other.beaten_writes) {
  states.reserve(other.states.size());
  for (const auto& c : other.states) {
    ContainerState copy;
    copy.id = c.id;
    copy.has_ops = c.has_ops;
    copy.map = c.map;
    if (c.seq) copy.seq = c.seq->clone();
    states.push_back(std::move(copy));
  }
}

DocState::ContainerTable& DocState::own_containers() { return own_shared(table); }

std::uint32_t DocState::intern(const ContainerId& id) {
  if (auto it = table->index.find(id); it != table->index.end()) return it->second;
  ContainerTable& t = own_containers();
  const auto at = static_cast<std::uint32_t>(t.states.size());
  t.index.emplace(id, at);
  ContainerState c;
  c.id = id;
  if (id.type != ContainerType::Map) c.seq = std::make_unique<Seq>(id.type == ContainerType::Text);
  t.states.push_back(std::move(c));
  return at;
}

Counter DocState::next_counter() {
  if (txn.empty()) return vv().get(peer());
  return txn.back().counter + txn.back().len();
}

Lamport DocState::next_op_lamport() {
  if (txn.empty()) return next_lamport();
  return txn_lamport + static_cast<Lamport>(next_counter() - txn_start);
}

void DocState::push_local(Op op) {
  const PeerId author = peer();
  if (txn.empty()) {
    txn_start = vv().get(author);
    txn_lamport = next_lamport();
  }
  op.counter = next_counter();
  apply_op(op, author, next_op_lamport());
  if (!txn.empty()) {
    // Consecutive typing and deleting collapse into one operation.
    Op& prev = txn.back();
    Id prev_last{author, prev.counter + prev.len() - 1};
    if (prev.container == op.container && prev.kind == op.kind && op.origin == prev_last) {
      if (op.kind == OpKind::TextInsert) {
        prev.text += op.text;
        return;
      }
      if (op.kind == OpKind::ListInsert) {
        prev.values.insert(prev.values.end(), op.values.begin(), op.values.end());
        return;
      }
    }
    if (prev.container == op.container && prev.kind == OpKind::SeqDelete && op.kind == OpKind::SeqDelete &&
        prev.target.peer == op.target.peer) {
      if (prev.target.counter + prev.del_len == op.target.counter) {
        prev.del_len += op.del_len;
        return;
      }
      if (op.target.counter + op.del_len == prev.target.counter) {
        prev.target = op.target;
        prev.del_len += op.del_len;
        return;
      }
    }
  }
  txn.push_back(std::move(op));
}

DocState::History& DocState::own_history() { return own_shared(history); }

void DocState::record_change(Change change) { record_change(std::make_shared<const Change>(std::move(change))); }

void DocState::record_change(std::shared_ptr<const Change> held) {
  const Change& change = *held;
  snapshot.reset();
  History& h = own_history();
  for (const auto& d : change.deps) h.frontiers.erase(d);
  if (change.id.counter > 0) h.frontiers.erase(Id{change.id.peer, change.id.counter - 1});
  h.frontiers.insert(change.last_id());
  if (defer_sequences && h.vv.get(change.id.peer) == 0) {
    new_peer_ends[change.id.peer] = change.end();
  } else {
    h.vv.set(change.id.peer, change.end());
  }
  h.next_lamport = std::max(h.next_lamport, change.lamport + static_cast<Lamport>(change.len()));
  const bool in_order = h.changes.empty() || h.changes.back()->id < change.id;
  if (in_order || defer_sequences) {
    if (!in_order && !h.unordered_from) h.unordered_from = h.changes.size();
    h.changes.push_back(std::move(held));
    return;
  }
  auto at = std::ranges::upper_bound(h.changes, change.id, {}, [](const auto& c) { return c->id; });
  h.changes.insert(at, std::move(held));
}

DocState::ChangeList DocState::changes_of(PeerId peer) const {
  ChangeList all = changes();
  auto first = std::ranges::lower_bound(all, peer, {}, [](const auto& c) { return c->id.peer; });
  auto last = std::find_if(first, all.end(), [&](const auto& c) { return c->id.peer != peer; });
  return all.subspan(static_cast<std::size_t>(first - all.begin()), static_cast<std::size_t>(last - first));
}

void DocState::commit(const CommitOptions& options) {
  if (txn.empty()) return;
  Change c;
  c.id = Id{peer(), txn_start};
  c.lamport = txn_lamport;
  c.deps = frontiers().ids();
  if (options.timestamp) {
    c.timestamp = *options.timestamp;
  } else if (record_timestamp) {
    c.timestamp = clock();
  }
  // Imports refuse a message that is not UTF-8; such bytes are replaced
  // here so the change travels.
  if (options.message) c.message = platform::utf8::lossy(*options.message);
  c.ops = std::move(txn);
  txn.clear();
  record_change(std::move(c));
}

const Change* DocState::find_change(const Id& id) const {
  ChangeList list = changes_of(id.peer);
  auto pos = std::ranges::upper_bound(list, id.counter, {}, [](const auto& c) { return c->id.counter; });
  if (pos == list.begin()) return nullptr;
  --pos;
  return id.counter < (*pos)->end() ? pos->get() : nullptr;
}

bool DocState::deps_known(const Change& c) const {
  return known_end(c.id.peer) == c.id.counter &&
         std::ranges::all_of(c.deps, [&](const Id& d) { return d.counter < known_end(d.peer); });
}

Counter DocState::known_end(PeerId peer) const {
  if (Counter end = vv().get(peer); end > 0 || new_peer_ends.empty()) return end;
  auto it = new_peer_ends.find(peer);
  return it == new_peer_ends.end() ? 0 : it->second;
}

void DocState::apply_change(Change change) { apply_shared_change(std::make_shared<const Change>(std::move(change))); }

void DocState::apply_shared_change(std::shared_ptr<const Change> change) {
  for (const auto& op : change->ops) {
    apply_op(op, change->id.peer, change->lamport + static_cast<Lamport>(op.counter - change->id.counter));
  }
  record_change(std::move(change));
}

void DocState::apply_op(const Op& op, PeerId author, Lamport lamport) {
  ContainerState& c = own_container(op.container);
  c.has_ops = true;
  // Deferred edits point into the op, which the recorded change keeps alive.
  if (defer_sequences && c.seq && op.kind != OpKind::MapSet && op.kind != OpKind::MapDelete) {
    auto waiting = deferred.find(op.container);
    if (waiting == deferred.end() && c.seq->holds_nothing()) waiting = deferred.try_emplace(op.container).first;
    if (waiting != deferred.end()) {
      SeqEdit e;
      if (op.kind == OpKind::SeqDelete) {
        e.is_delete = true;
        e.id = op.target;
        e.len = static_cast<std::uint32_t>(op.del_len);
      } else {
        e.id = Id{author, op.counter};
        e.lamport = lamport;
        e.origin = &op.origin;
        e.chars = op.text;
        e.values = op.values.data();
        e.len = static_cast<std::uint32_t>(op.len());
      }
      waiting->second.push_back(e);
      return;
    }
  }
  switch (op.kind) {
    case OpKind::MapSet:
    case OpKind::MapDelete: {
      auto it = c.map.find(op.key);
      if (it == c.map.end()) {
        it = c.map.emplace(op.key, ContainerState::Entry{}).first;
      } else {
        // One of the two writes is beaten: the history has something to elide.
        ++table->beaten_writes;
        if (!later(lamport, author, it->second.lamport, it->second.peer)) return;
      }
      auto& e = it->second;
      e.lamport = lamport;
      e.peer = author;
      if (op.kind == OpKind::MapSet) {
        e.value = op.value;
      } else {
        e.value.reset();
      }
      return;
    }
    case OpKind::TextInsert:
      c.seq->insert_text(Id{author, op.counter}, lamport, op.origin, op.text);
      return;
    case OpKind::ListInsert:
      c.seq->insert_values(Id{author, op.counter}, lamport, op.origin, op.values);
      return;
    case OpKind::SeqDelete: c.seq->remove_ids(op.target, op.del_len); return;
  }
}

void DocState::build_deferred() {
  defer_sequences = false;
  if (!new_peer_ends.empty()) {
    std::vector<VersionVector::Entry> ends(new_peer_ends.begin(), new_peer_ends.end());
    std::ranges::sort(ends);
    VersionVector added;
    for (const auto& [peer, end] : ends) added.set(peer, end);  // ascending: appended
    own_history().vv.merge(added);
    new_peer_ends.clear();
  }
  if (history->unordered_from) {
    // The changes before the first unordered one are in order already.
    History& h = own_history();
    auto first = h.changes.begin() + static_cast<std::ptrdiff_t>(*h.unordered_from);
    const auto by_id = [](const auto& a, const auto& b) { return a->id < b->id; };
    std::sort(first, h.changes.end(), by_id);
    std::inplace_merge(h.changes.begin(), first, h.changes.end(), by_id);
    h.unordered_from.reset();
  }
  for (auto& [index, edits] : deferred) {
    ContainerState& c = own_container(index);
    Seq& seq = *c.seq;
    auto built = Seq::build(seq.is_text(), edits);
    if (built) {
      c.seq = std::move(built);
      continue;
    }
    // Edits the one pass cannot vouch for are applied one by one.
    for (const SeqEdit& e : edits) {
      if (e.is_delete) {
        seq.remove_ids(e.id, static_cast<Counter>(e.len));
      } else if (seq.is_text()) {
        seq.insert_text(e.id, e.lamport, *e.origin, e.chars);
      } else {
        seq.insert_values(e.id, e.lamport, *e.origin, ValueList(e.values, e.values + e.len));
      }
    }
  }
  deferred.clear();
}

Result<VersionVector> DocState::past_of(const std::vector<Id>& ids) const {
  for (const auto& id : ids) {
    if (!vv().includes(id)) {
      return std::unexpected(
          Error{ErrorKind::NotFound, "operation " + to_string(id) + " is not in the history"});
    }
  }
  // Gathered unordered, then set in ascending order.
  std::unordered_map<PeerId, Counter> ends;
  std::vector<Id> work(ids.begin(), ids.end());
  while (!work.empty()) {
    Id id = work.back();
    work.pop_back();
    Counter& end = ends[id.peer];
    Counter old = end;
    if (id.counter < old) continue;
    end = id.counter + 1;
    // Every change of the peer overlapping [old, id] brings its dependencies.
    ChangeList list = changes_of(id.peer);
    auto it = std::ranges::upper_bound(list, old, {}, [](const auto& c) { return c->id.counter; });
    if (it != list.begin()) --it;
    for (; it != list.end() && (*it)->id.counter <= id.counter; ++it) {
      for (const auto& d : (*it)->deps) work.push_back(d);
    }
  }
  std::vector<VersionVector::Entry> sorted(ends.begin(), ends.end());
  std::ranges::sort(sorted);
  VersionVector past;
  for (const auto& [peer, end] : sorted) past.set(peer, end);
  return past;
}

Change slice_change(const Change& c, Counter from, Counter to) {
  if (from <= c.id.counter && to >= c.end()) return c;
  Change out;
  out.id = Id{c.id.peer, from};
  out.lamport = c.lamport + static_cast<Lamport>(from - c.id.counter);
  out.deps = from == c.id.counter ? c.deps : std::vector<Id>{Id{c.id.peer, from - 1}};
  out.timestamp = c.timestamp;
  out.message = c.message;
  for (const auto& op : c.ops) {
    Counter start = std::max(op.counter, from);
    Counter end = std::min(op.counter + op.len(), to);
    if (start >= end) continue;
    if (start == op.counter && end == op.counter + op.len()) {
      out.ops.push_back(op);
      continue;
    }
    // Only inserts and deletes span more than one counter.
    Op part = op;
    auto skip = static_cast<std::size_t>(start - op.counter);
    auto keep = static_cast<std::size_t>(end - start);
    part.counter = start;
    switch (op.kind) {
      case OpKind::TextInsert:
        part.text = op.text.substr(skip, keep);
        if (skip) part.origin = Id{c.id.peer, start - 1};
        break;
      case OpKind::ListInsert:
        part.values.assign(op.values.begin() + static_cast<std::ptrdiff_t>(skip),
                           op.values.begin() + static_cast<std::ptrdiff_t>(skip + keep));
        if (skip) part.origin = Id{c.id.peer, start - 1};
        break;
      case OpKind::SeqDelete:
        part.target.counter += static_cast<Counter>(skip);
        part.del_len = static_cast<Counter>(keep);
        break;
      default: break;
    }
    out.ops.push_back(std::move(part));
  }
  return out;
}

DocState::ChangeWalk DocState::changes_between(const VersionVector& from, const VersionVector& to) const {
  ChangeWalk out;
  ChangeList all = changes();
  // Peers come in ascending order, so the ends are read by walking both
  // vectors along with them.
  auto from_at = from.entries().begin();
  auto to_at = to.entries().begin();
  const auto end_of = [](auto& at, const VersionVector& vv, PeerId peer) {
    while (at != vv.entries().end() && at->first < peer) ++at;
    return at != vv.entries().end() && at->first == peer ? at->second : 0;
  };
  for (std::size_t next = 0; next < all.size();) {
    const PeerId p = all[next]->id.peer;
    std::size_t end = next;
    while (end < all.size() && all[end]->id.peer == p) ++end;
    ChangeList list = all.subspan(next, end - next);
    next = end;
    Counter lo = end_of(from_at, from, p);
    Counter hi = end_of(to_at, to, p);
    if (lo >= hi) continue;
    // The first change that ends after `lo`.
    auto it = std::ranges::lower_bound(list, lo, {}, [](const auto& c) { return c->end() - 1; });
    for (; it != list.end() && (*it)->id.counter < hi; ++it) {
      const Change& c = **it;
      if (c.id.counter >= lo && c.end() <= hi) {
        out.changes.push_back(&c);
      } else {
        out.cut.push_back(slice_change(c, std::max(lo, c.id.counter), std::min(hi, c.end())));
        out.changes.push_back(&out.cut.back());
      }
    }
  }
  std::ranges::sort(out.changes, [](const Change* a, const Change* b) {
    if (a->lamport != b->lamport) return a->lamport < b->lamport;
    return a->id < b->id;
  });
  return out;
}

Value DocState::deep_value_at(std::uint32_t index, std::vector<std::uint32_t>& path) const {
  const ContainerState& c = containers()[index];
  path.push_back(index);
  auto resolve = [&](const Value& v) -> Value {
    const ContainerId* child = v.as_container();
    if (!child) return v;
    auto it = container_index().find(*child);
    if (it == container_index().end() || path.size() >= kMaxContainerDepth ||
        std::ranges::find(path, it->second) != path.end()) {
      return empty_of(child->type);
    }
    return deep_value_at(it->second, path);
  };
  Value out;
  switch (c.id.type) {
    case ContainerType::Map: {
      ValueMap map;
      for (const auto& [k, e] : c.map) {
        if (e.value) map.emplace(k, resolve(*e.value));
      }
      out = std::move(map);
      break;
    }
    case ContainerType::List: {
      ValueList list = c.seq->values();
      for (auto& v : list) v = resolve(v);
      out = std::move(list);
      break;
    }
    case ContainerType::Text: {
      std::string text;
      wire::utf8_append(text, c.seq->text());
      out = std::move(text);
      break;
    }
  }
  path.pop_back();
  return out;
}

}  // namespace crdt
