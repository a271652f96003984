#include "crdt/doc.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <queue>

#include <fmt/format.h>

#include "codec.hpp"
#include "platform/thread_kept.hpp"
#include "platform/utf8.hpp"
#include "state.hpp"
#include "wire.hpp"

namespace crdt {
namespace {

constexpr int kMaxPlainDepth = 64;

std::int64_t wall_clock_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Result<void> check_text(std::string_view text) {
  if (!platform::utf8::is_valid(text)) return std::unexpected(Error{ErrorKind::InvalidValue, "invalid UTF-8 text"});
  return {};
}

// Plain values only: a container reference anywhere inside is refused, and
// so is text that is not UTF-8, which no import would take back.
Result<void> check_plain(const Value& v, int depth = 0) {
  if (depth > kMaxPlainDepth) {
    return std::unexpected(Error{ErrorKind::InvalidValue, "value nested too deeply"});
  }
  if (v.is_container()) {
    return std::unexpected(Error{ErrorKind::InvalidValue,
                                 "a container reference cannot be stored as a value; "
                                 "insert a child container instead"});
  }
  if (const auto* list = v.as_list()) {
    for (const auto& e : *list) {
      if (auto r = check_plain(e, depth + 1); !r) return r;
    }
  }
  if (const auto* text = v.as_string()) return check_text(*text);
  if (const auto* map = v.as_map()) {
    for (const auto& [k, e] : *map) {
      if (auto r = check_text(k); !r) return r;
      if (auto r = check_plain(e, depth + 1); !r) return r;
    }
  }
  return {};
}

Error out_of_bounds(std::size_t pos, std::size_t len) {
  return Error{ErrorKind::OutOfBounds, fmt::format("index {} is out of bounds (length {})", pos, len)};
}

Result<std::uint32_t> checked_index(DocState& s, const ContainerId& id, ContainerType want) {
  if (id.type != want) {
    return std::unexpected(Error{ErrorKind::InvalidValue,
                                 fmt::format("{} is a {} container, not a {}", to_string(id),
                                             to_string(id.type), to_string(want))});
  }
  return s.intern(id);
}

}  // namespace

// ---- maps ----

const ContainerId& MapHandle::id() const { return doc_->containers()[index_].id; }

Result<void> MapHandle::insert(std::string_view key, Value value) {
  if (auto r = check_text(key); !r) return r;
  if (auto r = check_plain(value); !r) return r;
  Op op;
  op.container = index_;
  op.kind = OpKind::MapSet;
  op.key = std::string(key);
  op.value = std::move(value);
  doc_->push_local(std::move(op));
  return {};
}

Result<ContainerId> MapHandle::insert_container(std::string_view key, ContainerType type) {
  if (auto r = check_text(key); !r) return std::unexpected(r.error());
  ContainerId child = ContainerId::child(Id{doc_->peer(), doc_->next_counter()}, type);
  Op op;
  op.container = index_;
  op.kind = OpKind::MapSet;
  op.key = std::string(key);
  op.value = child;
  doc_->push_local(std::move(op));
  doc_->intern(child);
  return child;
}

Result<void> MapHandle::remove(std::string_view key) {
  const auto& map = doc_->containers()[index_].map;
  auto it = map.find(key);
  if (it == map.end() || !it->second.value) return {};
  Op op;
  op.container = index_;
  op.kind = OpKind::MapDelete;
  op.key = std::string(key);
  doc_->push_local(std::move(op));
  return {};
}

std::optional<Value> MapHandle::get(std::string_view key) const {
  const auto& map = doc_->containers()[index_].map;
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second.value;
}

std::vector<std::string> MapHandle::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, e] : doc_->containers()[index_].map) {
    if (e.value) out.push_back(k);
  }
  return out;
}

void MapHandle::for_each(const std::function<void(const std::string&, const Value&)>& visit) const {
  for (const auto& [k, e] : doc_->containers()[index_].map)
    if (e.value) visit(k, *e.value);
}

std::size_t MapHandle::size() const {
  const auto& map = doc_->containers()[index_].map;
  return static_cast<std::size_t>(std::ranges::count_if(map, [](const auto& e) { return e.second.value.has_value(); }));
}

ValueMap MapHandle::deep_value() const { return *doc_->deep_value_of(index_).as_map(); }

// ---- lists ----

const ContainerId& ListHandle::id() const { return doc_->containers()[index_].id; }

namespace {

Result<void> list_insert(DocState& s, std::uint32_t index, std::size_t pos, Value value) {
  const Seq& seq = *s.containers()[index].seq;
  if (pos > seq.size()) return std::unexpected(out_of_bounds(pos, seq.size()));
  Op op;
  op.container = index;
  op.kind = OpKind::ListInsert;
  if (pos > 0) op.origin = seq.id_at(pos - 1);
  op.values.push_back(std::move(value));
  s.push_local(std::move(op));
  return {};
}

Result<void> seq_remove(DocState& s, std::uint32_t index, std::size_t pos, std::size_t len) {
  const Seq& seq = *s.containers()[index].seq;
  if (pos > seq.size() || len > seq.size() - pos) return std::unexpected(out_of_bounds(pos + len, seq.size()));
  for (const auto& [first, n] : seq.spans(pos, len)) {
    Op op;
    op.container = index;
    op.kind = OpKind::SeqDelete;
    op.target = first;
    op.del_len = n;
    s.push_local(std::move(op));
  }
  return {};
}

}  // namespace

Result<void> ListHandle::insert(std::size_t pos, Value value) {
  if (auto r = check_plain(value); !r) return r;
  return list_insert(*doc_, index_, pos, std::move(value));
}

Result<void> ListHandle::push(Value value) { return insert(size(), std::move(value)); }

Result<ContainerId> ListHandle::insert_container(std::size_t pos, ContainerType type) {
  ContainerId child = ContainerId::child(Id{doc_->peer(), doc_->next_counter()}, type);
  if (auto r = list_insert(*doc_, index_, pos, child); !r) return std::unexpected(r.error());
  doc_->intern(child);
  return child;
}

Result<ContainerId> ListHandle::push_container(ContainerType type) { return insert_container(size(), type); }

Result<void> ListHandle::remove(std::size_t pos, std::size_t len) { return seq_remove(*doc_, index_, pos, len); }

std::optional<Value> ListHandle::get(std::size_t pos) const {
  const Value* v = doc_->containers()[index_].seq->value_at(pos);
  if (!v) return std::nullopt;
  return *v;
}

std::size_t ListHandle::size() const { return doc_->containers()[index_].seq->size(); }

ValueList ListHandle::deep_value() const { return *doc_->deep_value_of(index_).as_list(); }

// ---- texts ----

const ContainerId& TextHandle::id() const { return doc_->containers()[index_].id; }

Result<void> TextHandle::insert(std::size_t pos, std::string_view utf8) {
  auto chars = wire::utf8_decode(utf8);
  if (!chars) return std::unexpected(Error{ErrorKind::InvalidValue, "invalid UTF-8 text"});
  const Seq& seq = *doc_->containers()[index_].seq;
  if (pos > seq.size()) return std::unexpected(out_of_bounds(pos, seq.size()));
  if (chars->empty()) return {};
  Op op;
  op.container = index_;
  op.kind = OpKind::TextInsert;
  if (pos > 0) op.origin = seq.id_at(pos - 1);
  op.text = std::move(*chars);
  doc_->push_local(std::move(op));
  return {};
}

Result<void> TextHandle::remove(std::size_t pos, std::size_t len) { return seq_remove(*doc_, index_, pos, len); }

std::string TextHandle::to_string() const { return wire::utf8_encode(doc_->containers()[index_].seq->text()); }

std::size_t TextHandle::size() const { return doc_->containers()[index_].seq->size(); }

// ---- document ----

Doc::Doc() : s_(std::make_unique<DocState>()) { s_->clock = wall_clock_seconds; }
Doc::~Doc() = default;
Doc::Doc(Doc&&) noexcept = default;
Doc& Doc::operator=(Doc&&) noexcept = default;

PeerId Doc::peer_id() const { return s_->peer(); }

Result<void> Doc::set_peer_id(PeerId peer) {
  if (peer == kReservedPeer) {
    return std::unexpected(Error{ErrorKind::InvalidPeerId, fmt::format("the peer id {} is reserved", peer)});
  }
  commit();
  s_->give_back_peer();
  // An id the caller picks is the caller's to keep apart from others: it is
  // never drawn for another document.
  DocState::forget_released(peer);
  s_->chosen_peer = peer;
  return {};
}

void Doc::set_record_timestamp(bool on) { s_->record_timestamp = on; }

void Doc::set_clock(std::function<std::int64_t()> clock) {
  s_->clock = clock ? std::move(clock) : wall_clock_seconds;
}

MapHandle Doc::get_map(std::string_view name) {
  return MapHandle(s_.get(), s_->intern(ContainerId::root(std::string(name), ContainerType::Map)));
}
ListHandle Doc::get_list(std::string_view name) {
  return ListHandle(s_.get(), s_->intern(ContainerId::root(std::string(name), ContainerType::List)));
}
TextHandle Doc::get_text(std::string_view name) {
  return TextHandle(s_.get(), s_->intern(ContainerId::root(std::string(name), ContainerType::Text)));
}

Result<MapHandle> Doc::map(const ContainerId& id) {
  auto index = checked_index(*s_, id, ContainerType::Map);
  if (!index) return std::unexpected(index.error());
  return MapHandle(s_.get(), *index);
}
Result<ListHandle> Doc::list(const ContainerId& id) {
  auto index = checked_index(*s_, id, ContainerType::List);
  if (!index) return std::unexpected(index.error());
  return ListHandle(s_.get(), *index);
}
Result<TextHandle> Doc::text(const ContainerId& id) {
  auto index = checked_index(*s_, id, ContainerType::Text);
  if (!index) return std::unexpected(index.error());
  return TextHandle(s_.get(), *index);
}

bool Doc::has_root(std::string_view name, ContainerType type) const {
  auto it = s_->container_index().find(ContainerId::root(std::string(name), type));
  return it != s_->container_index().end() && s_->containers()[it->second].has_ops;
}

ValueMap Doc::deep_value() const {
  ValueMap out;
  for (std::uint32_t i = 0; i < s_->containers().size(); ++i) {
    const auto& c = s_->containers()[i];
    if (c.id.is_root && c.has_ops) out.insert_or_assign(c.id.name, s_->deep_value_of(i));
  }
  return out;
}

std::vector<std::string> Doc::root_map_keys_changed_since(const Doc& earlier, std::string_view name) const {
  const ContainerId id = ContainerId::root(std::string(name), ContainerType::Map);
  const auto map_of = [&](const DocState& s) {
    static const decltype(ContainerState::map) kNone;
    auto it = s.container_index().find(id);
    return it == s.container_index().end() ? &kNone : &s.containers()[it->second].map;
  };
  const auto& then = *map_of(*earlier.s_);
  const auto& now = *map_of(*s_);
  // A map keeps the write of the highest (Lamport, peer): the same one on
  // both sides means the same value.
  const auto holds_container = [](const ContainerState::Entry& e) { return e.value && e.value->is_container(); };
  const auto same = [&](const ContainerState::Entry& a, const ContainerState::Entry& b) {
    return a.lamport == b.lamport && a.peer == b.peer && !holds_container(a) && !holds_container(b);
  };
  std::vector<std::string> out;
  auto a = then.begin();
  auto b = now.begin();
  while (a != then.end() || b != now.end()) {
    if (b == now.end() || (a != then.end() && a->first < b->first)) {
      if (a->second.value) out.push_back(a->first);
      ++a;
    } else if (a == then.end() || b->first < a->first) {
      if (b->second.value) out.push_back(b->first);
      ++b;
    } else {
      if (!same(a->second, b->second) && (a->second.value || b->second.value)) out.push_back(b->first);
      ++a;
      ++b;
    }
  }
  return out;
}

std::optional<std::set<std::string>> Doc::root_map_keys_written(const VersionVector& from, const VersionVector& to,
                                                                std::string_view name) const {
  const DocState& s = *s_;
  // The operation that holds the id, in a change held whole.
  const auto op_at = [&](const Id& id) -> const Op* {
    const Change* change = s.find_change(id);
    if (!change || s.is_elided(*change)) return nullptr;
    for (const Op& op : change->ops)
      if (op.counter <= id.counter && id.counter < op.counter + op.len()) return &op;
    return nullptr;
  };
  // The key of the root map a write on the container of that index falls
  // under, through the writes that made the containers above it; none for
  // another root, an unknown when a making write is not held.
  const auto key_of = [&](const Op& op) -> std::optional<std::optional<std::string>> {
    const Op* at = &op;
    for (std::size_t depth = 0; depth < s.containers().size() + 1; ++depth) {
      const ContainerId& container = s.containers()[at->container].id;
      if (container.is_root) {
        if (container.name != name || container.type != ContainerType::Map) return std::optional<std::string>();
        return std::optional<std::string>(at->key);
      }
      at = op_at(container.id);
      if (!at) return std::nullopt;
    }
    return std::nullopt;
  };
  std::set<std::string> out;
  for (const auto& [peer, end] : to.entries()) {
    for (Counter counter = from.get(peer); counter < end;) {
      const Change* change = s.find_change(Id{peer, counter});
      if (!change || s.is_elided(*change)) return std::nullopt;
      for (const Op& op : change->ops) {
        if (op.counter + op.len() <= counter || op.counter >= end) continue;
        if (op.container >= s.containers().size()) return std::nullopt;
        auto key = key_of(op);
        if (!key) return std::nullopt;
        if (*key) out.insert(std::move(**key));
      }
      counter = change->end();
    }
  }
  return out;
}

std::optional<ChangeMeta> Doc::newest_change(const VersionVector& version) const {
  const Change* newest = nullptr;
  Counter end = 0;
  for (const auto& [peer, counter] : version.entries()) {
    if (counter == 0) continue;
    const Change* change = s_->find_change(Id{peer, counter - 1});
    if (change && (!newest || std::pair(change->lamport, peer) > std::pair(newest->lamport, newest->id.peer))) {
      newest = change;
      end = counter;
    }
  }
  if (!newest) return std::nullopt;
  return ChangeMeta{newest->id, end - newest->id.counter, newest->lamport, newest->timestamp, newest->message,
                    Frontiers(newest->deps)};
}

Value Doc::deep_value_of(const ContainerId& id) const {
  auto it = s_->container_index().find(id);
  if (it == s_->container_index().end()) {
    switch (id.type) {
      case ContainerType::Map: return ValueMap{};
      case ContainerType::List: return ValueList{};
      case ContainerType::Text: return std::string{};
    }
  }
  return s_->deep_value_of(it->second);
}

void Doc::commit() { s_->commit(CommitOptions{}); }
void Doc::commit(const CommitOptions& options) { s_->commit(options); }
void Doc::commit_with_message(std::string message) {
  CommitOptions o;
  o.message = std::move(message);
  s_->commit(o);
}
bool Doc::has_pending_ops() const { return !s_->txn.empty(); }

VersionVector Doc::oplog_vv() {
  commit();
  return s_->vv();
}

Frontiers Doc::oplog_frontiers() {
  commit();
  return s_->frontiers();
}

Result<VersionVector> Doc::frontiers_to_vv(const Frontiers& frontiers) {
  commit();
  return s_->past_of(frontiers.ids());
}

Frontiers Doc::vv_to_frontiers(const VersionVector& vv) {
  commit();
  std::vector<Id> candidates;
  for (const auto& [peer, end] : vv.entries()) {
    Counter known = std::min(end, s_->vv().get(peer));
    if (known > 0) candidates.push_back(Id{peer, known - 1});
  }
  Frontiers out;
  for (const auto& x : candidates) {
    bool covered = std::ranges::any_of(candidates, [&](const Id& y) {
      if (y.peer == x.peer) return false;
      auto past = s_->past_of({y});
      return past && past->includes(x);
    });
    if (!covered) out.insert(x);
  }
  return out;
}

namespace {

// The snapshots this thread exported last, each with the history it encodes.
// A commit's snapshot is exported by its signer and then imported again by
// the checks and the apply path of the same process: an import of exactly
// these bytes takes the changes from here instead of inflating and parsing
// them. Only whole-byte matches count, so what an import accepts and builds
// is what decoding would give; only exports are remembered, never input.
struct ExportedSnapshot {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  // Causal order; their ops index `containers`.
  std::shared_ptr<const std::vector<std::shared_ptr<const Change>>> changes;
  std::vector<ContainerId> containers;
  // The exporting document's history when it exported, shared: that
  // document copies it before it next writes.
  std::shared_ptr<const DocState::History> history;
};

constexpr std::size_t kRememberedExports = 4;
// The remembered snapshots' bytes together stay within this, older ones going
// first; a larger snapshot is not remembered. A record with thousands of
// saves has a snapshot of about a MiB, exported and imported again on every
// save, so the budget holds several of those. Per thread that is at most
// 16 MiB of snapshot bytes plus the decoded changes they encode, which the
// exporting document holds as well while it lives.
constexpr std::size_t kMaxRememberedBytes = std::size_t{16} << 20;

struct RememberedExports {
  std::deque<ExportedSnapshot> list;
  KeptShare share;
  platform::ThreadKept kept{[this] {
    list.clear();
    recount();
  }};

  // Publishes the bytes held.
  void recount() {
    std::size_t now = 0;
    for (const auto& e : list) now += e.bytes->size() + e.changes->capacity() * sizeof(e.changes->front());
    share.publish(now);
  }
};

RememberedExports& remembered_exports() {
  thread_local RememberedExports exports;
  return exports;
}

void remember_export(const DocState& s, std::shared_ptr<const std::vector<std::shared_ptr<const Change>>> changes) {
  if (s.snapshot->size() > kMaxRememberedBytes) return;
  RememberedExports& remembered = remembered_exports();
  auto& exports = remembered.list;
  std::size_t held = s.snapshot->size();
  for (const auto& e : exports) held += e.bytes->size();
  while (!exports.empty() && (exports.size() == kRememberedExports || held > kMaxRememberedBytes)) {
    held -= exports.back().bytes->size();
    exports.pop_back();
  }
  ExportedSnapshot e;
  e.bytes = s.snapshot;
  e.changes = std::move(changes);
  e.containers.reserve(s.containers().size());
  for (const auto& c : s.containers()) e.containers.push_back(c.id);
  e.history = s.history;
  exports.push_front(std::move(e));
  remembered.recount();
}

const ExportedSnapshot* find_export(std::span<const std::uint8_t> blob) {
  for (const auto& e : remembered_exports().list)
    if (std::ranges::equal(*e.bytes, blob)) return &e;
  return nullptr;
}

}  // namespace

std::size_t Doc::kept_bytes() { return crdt::kept_bytes(); }

void Doc::forget_kept() {
  forget_kept_histories();
  RememberedExports& remembered = remembered_exports();
  remembered.list.clear();
  remembered.recount();
}

std::optional<std::optional<Value>> Doc::exported_root_map_value(std::span<const std::uint8_t> blob,
                                                                 std::string_view map, std::string_view key) {
  const ExportedSnapshot* e = find_export(blob);
  if (!e) return std::nullopt;
  // The map keeps the operation of the latest (Lamport, peer); the history of
  // an export is complete, so importing it applies every operation.
  const Op* winner = nullptr;
  Lamport winner_lamport = 0;
  PeerId winner_peer = 0;
  for (const auto& c : *e->changes) {
    for (const auto& op : c->ops) {
      if ((op.kind != OpKind::MapSet && op.kind != OpKind::MapDelete) || op.key != key) continue;
      const ContainerId& id = e->containers[op.container];
      if (!id.is_root || id.type != ContainerType::Map || id.name != map) continue;
      const Lamport lamport = c->lamport + static_cast<Lamport>(op.counter - c->id.counter);
      const bool later = !winner || lamport > winner_lamport || (lamport == winner_lamport && c->id.peer > winner_peer);
      if (!later) continue;
      winner = &op;
      winner_lamport = lamport;
      winner_peer = c->id.peer;
    }
  }
  if (!winner || winner->kind == OpKind::MapDelete) return std::optional<Value>();
  return std::optional<Value>(winner->value);
}

std::vector<std::uint8_t> Doc::export_snapshot() {
  commit();
  DocState& s = *s_;
  if (!s.snapshot) {
    s.compact_history();
    std::shared_ptr<const std::vector<std::shared_ptr<const Change>>> history;
    s.snapshot = std::make_shared<const std::vector<std::uint8_t>>(encode_snapshot(s.changes(), s.containers(), history));
    remember_export(s, std::move(history));
  }
  return *s.snapshot;
}

std::vector<std::uint8_t> Doc::export_updates(const VersionVector& since) {
  commit();
  return encode_blob(BlobMode::Updates, s_->changes_between(since, s_->vv()).changes, s_->containers());
}

Result<BlobMeta> Doc::decode_blob_meta(std::span<const std::uint8_t> blob, bool verify_checksum) {
  return decode_meta(blob, verify_checksum);
}

namespace {

// Whether two operations are the same, each read against its own table of
// containers.
bool same_op(const Op& a, const std::vector<ContainerId>& a_containers, const Op& b,
             const std::vector<ContainerId>& b_containers) {
  const auto container_of = [](const Op& op, const std::vector<ContainerId>& table) {
    return op.container < table.size() ? table[op.container] : ContainerId{};
  };
  return a.counter == b.counter && a.kind == b.kind && a.key == b.key && a.value == b.value &&
         a.origin == b.origin && a.text == b.text && a.values == b.values && a.target == b.target &&
         a.del_len == b.del_len && container_of(a, a_containers) == container_of(b, b_containers);
}

// Whether `a` and `b` (each read against its own table) hold the same
// operations from the same Lamport number.
bool same_ops(const Change& a, const std::vector<ContainerId>& a_containers, const Change& b,
              const std::vector<ContainerId>& b_containers) {
  if (a.lamport != b.lamport || a.ops.size() != b.ops.size()) return false;
  for (std::size_t i = 0; i < a.ops.size(); ++i) {
    if (!same_op(a.ops[i], a_containers, b.ops[i], b_containers)) return false;
  }
  return true;
}

bool holds_elision(const Change& c, const std::vector<ContainerId>& containers) {
  return std::ranges::any_of(c.ops, [&](const Op& op) {
    return op.container < containers.size() && is_elision(op, containers[op.container]);
  });
}

// Whether an operation is one that no state of the document and an import's
// changes together shows: what an elided stretch (see compact.cpp) on the
// other side of a comparison may stand for. A map write some write to its
// key beats (of the document's state or among the incoming changes), or any
// operation on a container whose making write is such a one or elided.
class Hidden {
 public:
  Hidden(const DocState& s, const std::vector<ContainerId>& our_containers, const std::vector<const Change*>& incoming,
         const std::vector<ContainerId>& their_containers)
      : s_(s), ours_(our_containers), incoming_(incoming), theirs_(their_containers) {}

  // `op` of `c`, whose ops index `containers`.
  bool op(const Change& c, const Op& op, const std::vector<ContainerId>& containers, int depth = 0) {
    if (depth > kMaxDepth || op.container >= containers.size()) return false;
    const ContainerId& in = containers[op.container];
    if (is_elision(op, in)) return true;
    if (op.kind == OpKind::MapSet || op.kind == OpKind::MapDelete) {
      const Stamp own{c.lamport + static_cast<Lamport>(op.counter - c.id.counter), c.id.peer};
      if (auto at = s_.container_index().find(in); at != s_.container_index().end()) {
        const auto& map = s_.containers()[at->second].map;
        if (auto e = map.find(op.key); e != map.end() && own < Stamp{e->second.lamport, e->second.peer}) return true;
      }
      gather();
      if (auto it = highest_.find({in, op.key}); it != highest_.end() && own < it->second) return true;
    }
    return container(in, depth + 1);
  }

 private:
  using Stamp = std::pair<Lamport, PeerId>;
  static constexpr int kMaxDepth = 64;

  // The incoming changes' highest write to each key, and the changes by id.
  void gather() {
    if (gathered_) return;
    gathered_ = true;
    for (const Change* c : incoming_) {
      by_id_.push_back(c);
      for (const Op& op : c->ops) {
        if ((op.kind != OpKind::MapSet && op.kind != OpKind::MapDelete) || op.container >= theirs_.size()) continue;
        const Stamp stamp{c->lamport + static_cast<Lamport>(op.counter - c->id.counter), c->id.peer};
        auto [it, fresh] = highest_.try_emplace({theirs_[op.container], op.key}, stamp);
        if (!fresh && it->second < stamp) it->second = stamp;
      }
    }
    std::ranges::sort(by_id_, {}, [](const Change* c) { return c->id; });
  }

  bool container(const ContainerId& id, int depth) {
    if (id.is_root) return false;
    if (id == elided_container()) return true;
    // The write that made it, as the document holds it, else as it comes.
    if (const Change* maker = s_.find_change(id.id)) return made_hidden(*maker, id, ours_, depth);
    gather();
    auto it = std::ranges::upper_bound(by_id_, id.id, {}, [](const Change* c) { return c->id; });
    if (it == by_id_.begin() || (*--it)->id.peer != id.id.peer || (*it)->end() <= id.id.counter) return false;
    return made_hidden(**it, id, theirs_, depth);
  }

  bool made_hidden(const Change& maker, const ContainerId& id, const std::vector<ContainerId>& containers, int depth) {
    for (const Op& op : maker.ops) {
      if (id.id.counter < op.counter || id.id.counter >= op.counter + op.len()) continue;
      if (op.container < containers.size() && is_elision(op, containers[op.container])) return true;
      const auto element = static_cast<std::size_t>(id.id.counter - op.counter);
      const Value* made = op.kind == OpKind::MapSet      ? &op.value
                          : op.kind == OpKind::ListInsert ? &op.values[element]
                                                          : nullptr;
      if (!made || !made->as_container() || !(*made->as_container() == id)) return false;
      if (op.kind == OpKind::MapSet) return this->op(maker, op, containers, depth);
      return op.container < containers.size() && container(containers[op.container], depth + 1);
    }
    return false;
  }

  const DocState& s_;
  const std::vector<ContainerId>& ours_;
  const std::vector<const Change*>& incoming_;
  const std::vector<ContainerId>& theirs_;
  bool gathered_ = false;
  std::map<std::pair<ContainerId, std::string_view>, Stamp> highest_;
  std::vector<const Change*> by_id_;
};

// Whether `theirs` (ops indexing `their_containers`) holds the same
// operations at the same Lamport numbers as `ours` where their counters meet,
// made at the same time with the same message, and on the same dependencies
// when both begin at one counter: one change, however either was cut. Where
// either side holds an elided stretch, which keeps neither time, message nor
// Lamport numbers, the other side's operations there must be ones no state
// shows (see Hidden).
bool agree(const Change& ours, const std::vector<ContainerId>& our_containers, const Change& theirs,
           const std::vector<ContainerId>& their_containers, Hidden& hidden) {
  Counter from = std::max(ours.id.counter, theirs.id.counter);
  Counter to = std::min(ours.end(), theirs.end());
  if (from >= to) return true;
  if (holds_elision(ours, our_containers) || holds_elision(theirs, their_containers)) {
    const Change a = slice_change(ours, from, to);
    const Change b = slice_change(theirs, from, to);
    std::size_t i = 0, j = 0;
    for (Counter at = from; at < to;) {
      if (i >= a.ops.size() || j >= b.ops.size()) return false;
      const Op& x = a.ops[i];
      const Op& y = b.ops[j];
      const Counter end = std::min(x.counter + x.len(), y.counter + y.len());
      const bool x_elided = is_elision(x, our_containers[x.container]);
      const bool y_elided = is_elision(y, their_containers[y.container]);
      if (x_elided || y_elided) {
        if (!x_elided && !hidden.op(a, x, our_containers)) return false;
        if (!y_elided && !hidden.op(b, y, their_containers)) return false;
      } else if (!same_ops(slice_change(a, at, end), our_containers, slice_change(b, at, end), their_containers)) {
        return false;
      }
      at = end;
      if (x.counter + x.len() == end) ++i;
      if (y.counter + y.len() == end) ++j;
    }
    return true;
  }
  if (ours.timestamp != theirs.timestamp || ours.message != theirs.message) return false;
  if (ours.id.counter == theirs.id.counter && ours.deps != theirs.deps) return false;
  // The usual case, the same change on both sides, compares in place.
  if (ours.id == theirs.id && ours.end() == theirs.end())
    return same_ops(ours, our_containers, theirs, their_containers);
  return same_ops(slice_change(ours, from, to), our_containers, slice_change(theirs, from, to), their_containers);
}

// A change of the blob whose ids the document already holds (in its history
// or waiting for dependencies) must carry the same operations: otherwise two
// documents could hold equal version vectors and differ, and no sync would
// ever repair them.
// The changes of `theirs` (a whole history in the order of
// DocState::changes) that the document does not hold as the very same
// objects, by address. Both lists are walked together, so a change the
// document shares with the other one is recognised by its address alone.
std::vector<const Change*> unshared_changes(const DocState& s, DocState::ChangeList theirs) {
  std::vector<const Change*> out;
  DocState::ChangeList ours = s.changes();
  std::size_t i = 0;
  for (const auto& c : theirs) {
    if (i < ours.size() && ours[i].get() != c.get())
      while (i < ours.size() && ours[i]->id < c->id) ++i;
    if (i < ours.size() && ours[i].get() == c.get()) {
      ++i;
      continue;
    }
    out.push_back(c.get());
  }
  std::ranges::sort(out);
  return out;
}

// Whether `c`, one of the changes unshared_changes was given, is held as it is.
bool held_as_is(const std::optional<std::vector<const Change*>>& unshared, const Change* c) {
  return unshared && !std::ranges::binary_search(*unshared, c);
}

// `unshared` is unshared_changes of the history the incoming changes come
// from, when there is one.
Result<void> check_known_ids(const DocState& s, const std::vector<const Change*>& incoming,
                             const std::vector<ContainerId>& their_containers,
                             const std::optional<std::vector<const Change*>>& unshared) {
  const Error conflict{ErrorKind::DecodeError,
                       "the blob holds other operations under ids the document already holds"};
  std::vector<ContainerId> our_containers;
  our_containers.reserve(s.containers().size());
  for (const auto& c : s.containers()) our_containers.push_back(c.id);
  Hidden hidden(s, our_containers, incoming, their_containers);
  const bool same_tables = our_containers.size() >= their_containers.size() &&
                           std::equal(their_containers.begin(), their_containers.end(), our_containers.begin());
  // The blob's own changes must agree where their ids meet: otherwise which
  // version a document keeps would depend on what it held before. Walked
  // in id order, each change is compared with the one of its peer reaching
  // furthest so far, which covers every earlier id it could meet. (A
  // document's own history, which `unshared` comes with, never overlaps.)
  std::vector<const Change*> by_id;
  if (!unshared) by_id.assign(incoming.begin(), incoming.end());
  std::ranges::sort(by_id, {}, [](const Change* c) { return c->id; });
  const Change* furthest = nullptr;
  for (const Change* c : by_id) {
    if (furthest && furthest->id.peer == c->id.peer) {
      if (!agree(*furthest, their_containers, *c, their_containers, hidden)) return std::unexpected(conflict);
      if (c->end() > furthest->end()) furthest = c;
    } else {
      furthest = c;
    }
  }
  for (const Change* incoming_change : incoming) {
    const Change& c = *incoming_change;
    // A change shared with the exporting document, under the same table, is
    // the same change; the history holds no other under its ids.
    const bool shared = same_tables && held_as_is(unshared, incoming_change);
    if (!shared && c.id.counter < s.vv().get(c.id.peer)) {
      DocState::ChangeList list = s.changes_of(c.id.peer);
      // The first held change that ends after this one starts.
      auto it = std::ranges::lower_bound(list, c.id.counter, {}, [](const auto& h) { return h->end() - 1; });
      for (; it != list.end() && (*it)->id.counter < c.end(); ++it)
        if (!agree(**it, our_containers, c, their_containers, hidden)) return std::unexpected(conflict);
    }
    for (auto it = s.pending.lower_bound(Id{c.id.peer, 0}); it != s.pending.end() && it->first.peer == c.id.peer;
         ++it) {
      if (!agree(it->second, our_containers, c, their_containers, hidden)) return std::unexpected(conflict);
    }
  }
  return {};
}

}  // namespace

namespace {

// Whether the document holds `c`, which check_known_ids found in agreement
// with what it holds under its ids, as one change of the same bounds, so
// that a snapshot encodes it alike.
bool held_identically(const DocState& s, const Change& c) {
  const Change* held = s.find_change(c.id);
  return held && held->id == c.id && held->end() == c.end();
}

// The changes one import takes, in causal order. Each is read through
// `incoming`; `shared` (when set) holds the same changes as objects the
// document may share, `owned` (when set) decoded ones held nowhere else,
// which it may adapt and keep or move from. Their operations index
// `containers`.
struct ImportSource {
  std::vector<const Change*> incoming;
  const std::vector<std::shared_ptr<const Change>>* shared = nullptr;
  std::vector<std::shared_ptr<Change>>* owned = nullptr;
  const std::vector<ContainerId>* containers = nullptr;
  // The version the source's history ends at.
  const VersionVector* end = nullptr;
  // A snapshot of exactly that history, kept as the document's own last
  // export when the document ends up holding exactly it; empty for none.
  std::span<const std::uint8_t> snapshot;
  // The same bytes, when held already in a form the document may share.
  std::shared_ptr<const std::vector<std::uint8_t>> held_snapshot;
  // With `shared`, when the changes are a whole history: those of them the
  // document does not share (see unshared_changes).
  std::optional<std::vector<const Change*>> unshared;
};

Result<ImportStatus> import_changes(DocState& s, ImportSource& source) {
  const std::vector<const Change*>& incoming = source.incoming;
  const std::vector<ContainerId>& their_containers = *source.containers;
  if (auto known = check_known_ids(s, incoming, their_containers, source.unshared); !known) {
    return std::unexpected(known.error());
  }
  // Nothing below can fail: the import is all or nothing.
  const bool held_elided = s.container_index().contains(elided_container());
  std::vector<std::uint32_t> remap;
  remap.reserve(their_containers.size());
  bool same_tables = true;
  for (const auto& id : their_containers) {
    remap.push_back(s.intern(id));
    same_tables = same_tables && remap.back() == remap.size() - 1;
  }
  // Incoming operations under ids the document holds elided, which agree
  // with it (check_known_ids saw to that), take the stretches' place once
  // the history is in order again: a version a peer still holds as its own
  // then shows again what it showed there.
  std::vector<Change> restored;
  if (held_elided) {
    for (const Change* c : incoming) {
      if (held_as_is(source.unshared, c) || c->id.counter >= s.vv().get(c->id.peer) ||
          holds_elision(*c, their_containers) || !s.meets_elided(*c))
        continue;
      Change full = *c;
      for (auto& op : full.ops) op.container = remap[op.container];
      restored.push_back(std::move(full));
    }
  }

  // For each change applied, where its peer's counters stood just before:
  // the first entry of a peer is where this import found it.
  std::vector<std::pair<PeerId, Counter>> starts;
  std::vector<Id> waiting;  // pending keys of this blob's changes
  // Whether the document, should it end up at the snapshot's version, holds
  // the snapshot's very changes: each taken whole, or held already as it is
  // (those in `held`, checked once the history is in order again).
  bool as_encoded = !source.snapshot.empty();
  std::vector<const Change*> held;
  s.defer_sequences = true;
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    if (held_as_is(source.unshared, incoming[i])) continue;
    const Change& view = *incoming[i];
    // A peer new to the document counts the changes this import has taken.
    Counter known = s.known_end(view.id.peer);
    if (view.end() <= known) {
      if (as_encoded) held.push_back(&view);
      continue;
    }
    // A shared change whose ops index the same containers here is shared as it is.
    if (source.shared && same_tables && view.id.counter == known && s.deps_known(view)) {
      starts.emplace_back(view.id.peer, known);
      s.apply_shared_change((*source.shared)[i]);
      continue;
    }
    Change* decoded = source.owned ? (*source.owned)[i].get() : nullptr;
    if (decoded)
      for (auto& op : decoded->ops) op.container = remap[op.container];
    // A decoded change that needs no cut is kept as it is, not copied.
    if (decoded && view.id.counter == known && s.deps_known(view)) {
      starts.emplace_back(view.id.peer, known);
      s.apply_shared_change(std::move((*source.owned)[i]));
      continue;
    }
    Change c = decoded ? std::move(*decoded) : view;
    if (!decoded)
      for (auto& op : c.ops) op.container = remap[op.container];
    if (c.id.counter < known) {
      c = slice_change(c, known, c.end());
      as_encoded = false;
    }
    if (s.deps_known(c)) {
      starts.emplace_back(c.id.peer, known);
      s.apply_change(std::move(c));
      continue;
    }
    as_encoded = false;
    waiting.push_back(c.id);
    auto [it, fresh] = s.pending.try_emplace(c.id, std::move(c));
    if (!fresh && it->second.end() < c.end()) it->second = std::move(c);
  }
  // Apply waiting changes whose dependencies have arrived, until none is left.
  for (bool progress = true; progress;) {
    progress = false;
    for (auto it = s.pending.begin(); it != s.pending.end();) {
      Counter known = s.known_end(it->first.peer);
      if (it->second.end() <= known) {
        it = s.pending.erase(it);
        progress = true;
        continue;
      }
      if (it->first.counter < known) {
        Change c = slice_change(it->second, known, it->second.end());
        if (s.deps_known(c)) {
          starts.emplace_back(it->first.peer, known);
          s.apply_change(std::move(c));
          it = s.pending.erase(it);
          progress = true;
          continue;
        }
      } else if (s.deps_known(it->second)) {
        starts.emplace_back(it->first.peer, known);
        s.apply_change(std::move(it->second));
        it = s.pending.erase(it);
        progress = true;
        continue;
      }
      ++it;
    }
  }

  s.build_deferred();
  bool restored_any = false;
  for (const Change& full : restored) restored_any = s.restore_elided(full) || restored_any;

  // When the document now holds exactly the changes of an imported snapshot
  // (it was empty, or held part of that history as the snapshot has it), the
  // snapshot is also the document's own: its next export costs nothing. A
  // history with the same operations in changes of other bounds, or with
  // other change details, is encoded anew on its next export.
  as_encoded = as_encoded && !restored_any && s.pending.empty() && s.vv() == *source.end &&
               std::ranges::all_of(held, [&](const Change* c) { return held_identically(s, *c); });
  if (as_encoded) {
    s.snapshot = source.held_snapshot ? source.held_snapshot
                                      : std::make_shared<const std::vector<std::uint8_t>>(source.snapshot.begin(),
                                                                                          source.snapshot.end());
  }
  ImportStatus status;
  std::ranges::stable_sort(starts, {}, [](const auto& e) { return e.first; });
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (i > 0 && starts[i].first == starts[i - 1].first) continue;
    const auto [peer, start] = starts[i];
    if (Counter end = s.vv().get(peer); end > start) status.success[peer] = {start, end};
  }
  for (const auto& key : waiting) {
    auto it = s.pending.find(key);
    if (it == s.pending.end()) continue;
    if (!status.pending) status.pending.emplace();
    auto [r, fresh] = status.pending->try_emplace(key.peer, it->second.id.counter, it->second.end());
    if (!fresh) {
      r->second.first = std::min(r->second.first, it->second.id.counter);
      r->second.second = std::max(r->second.second, it->second.end());
    }
  }
  return status;
}

}  // namespace

Result<ImportStatus> Doc::import(std::span<const std::uint8_t> blob) {
  commit();
  DocState& s = *s_;
  // The document's own last snapshot adds nothing.
  if (s.snapshot && std::ranges::equal(blob, *s.snapshot)) return ImportStatus{};
  ImportSource source;
  // The blob's changes: those of a snapshot this thread exported, shared, or
  // else decoded ones, owned.
  if (const ExportedSnapshot* exported = find_export(blob)) {
    source.incoming.reserve(exported->changes->size());
    for (const auto& c : *exported->changes) source.incoming.push_back(c.get());
    source.shared = exported->changes.get();
    source.containers = &exported->containers;
    source.end = &exported->history->vv;
    source.snapshot = blob;
    source.held_snapshot = exported->bytes;
    source.unshared = unshared_changes(s, exported->history->changes);
    return import_changes(s, source);
  }
  auto decoded = decode_blob(blob);
  if (!decoded) return std::unexpected(decoded.error());
  source.incoming.reserve(decoded->changes.size());
  for (const auto& c : decoded->changes) source.incoming.push_back(c.get());
  source.owned = &decoded->changes;
  source.containers = &decoded->containers;
  source.end = &decoded->meta.end;
  if (decoded->canonical_snapshot) source.snapshot = blob;
  return import_changes(s, source);
}

Result<ImportStatus> Doc::import_from(Doc& other) {
  commit();
  other.commit();
  if (&other == this) return ImportStatus{};
  const DocState& o = *other.s_;
  ImportSource source;
  source.unshared = unshared_changes(*s_, o.changes());
  // Every change of `other` this document does not share, whole, as a blob
  // of that history carries them: those it lacks are taken (the import cuts
  // off what is already held), and those under ids it holds are checked
  // against what it holds there, so another history written under the same
  // ids is refused here as it is from a blob.
  std::vector<std::shared_ptr<const Change>> theirs;
  for (const auto& c : o.changes())
    if (!held_as_is(source.unshared, c.get())) theirs.push_back(c);
  if (theirs.empty()) return ImportStatus{};
  std::ranges::sort(theirs, [](const auto& a, const auto& b) {
    if (a->lamport != b->lamport) return a->lamport < b->lamport;
    return a->id < b->id;
  });
  std::vector<ContainerId> containers;
  containers.reserve(o.containers().size());
  for (const auto& c : o.containers()) containers.push_back(c.id);
  source.incoming.reserve(theirs.size());
  for (const auto& c : theirs) source.incoming.push_back(c.get());
  source.shared = &theirs;
  source.containers = &containers;
  source.end = &o.vv();
  if (o.snapshot) {
    source.snapshot = *o.snapshot;
    source.held_snapshot = o.snapshot;
  }
  return import_changes(*s_, source);
}

Result<Doc> Doc::fork_at(const Frontiers& frontiers) {
  commit();
  auto past = s_->past_of(frontiers.ids());
  if (!past) return std::unexpected(past.error());
  Doc out;
  DocState& t = *out.s_;
  t.record_timestamp = s_->record_timestamp;
  t.clock = s_->clock;
  t.defer_sequences = true;
  for (const Change* held : s_->changes_between({}, *past).changes) {
    Change c = *held;
    for (auto& op : c.ops) op.container = t.intern(s_->containers()[op.container].id);
    t.apply_change(std::move(c));
  }
  t.build_deferred();
  return out;
}

Doc Doc::fork() {
  // The whole history, shared (until either document records a change)
  // rather than replayed; the state is copied.
  commit();
  const DocState& s = *s_;
  Doc out;
  DocState& t = *out.s_;
  t.record_timestamp = s.record_timestamp;
  t.clock = s.clock;
  t.history = s.history;
  t.snapshot = s.snapshot;
  t.table = s.table;
  return out;
}

std::optional<ChangeMeta> Doc::first_change() {
  commit();
  const Change* first = nullptr;
  for (const auto& c : s_->changes())
    if (!first || c->lamport < first->lamport || (c->lamport == first->lamport && first->id < c->id)) first = c.get();
  if (!first) return std::nullopt;
  return ChangeMeta{first->id, first->len(), first->lamport, first->timestamp, first->message, Frontiers(first->deps)};
}

Result<void> Doc::walk_changes(const Frontiers& frontiers, const std::function<bool(const ChangeMeta&)>& visit) {
  commit();
  for (const auto& id : frontiers.ids()) {
    if (!s_->vv().includes(id)) {
      return std::unexpected(Error{ErrorKind::NotFound, "operation " + to_string(id) + " is not in the history"});
    }
  }
  auto newer = [](const Change* a, const Change* b) {
    if (a->lamport != b->lamport) return a->lamport < b->lamport;
    return a->id < b->id;
  };
  std::priority_queue<const Change*, std::vector<const Change*>, decltype(newer)> queue(newer);
  std::unordered_map<const Change*, bool> seen;
  auto push = [&](const Id& id) {
    const Change* c = s_->find_change(id);
    if (c && seen.emplace(c, true).second) queue.push(c);
  };
  for (const auto& id : frontiers.ids()) push(id);
  while (!queue.empty()) {
    const Change* c = queue.top();
    queue.pop();
    ChangeMeta meta;
    meta.id = c->id;
    meta.len = c->len();
    meta.lamport = c->lamport;
    meta.timestamp = c->timestamp;
    meta.message = c->message;
    meta.deps = Frontiers(c->deps);
    if (!visit(meta)) break;
    for (const auto& d : c->deps) push(d);
    if (c->id.counter > 0) push(Id{c->id.peer, c->id.counter - 1});
  }
  return {};
}

}  // namespace crdt
