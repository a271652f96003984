/*
 * Integrates inserts and deletes into a replicated sequence and reads it back by position or by
 * id. Three structures must stay in step: runs_ is a growing table whose indices stay valid,
 * blocks_ lists those indices in sequence order, and by_id_ maps each run's first counter to its
 * index. Content sits in chars_ or values_ in arrival order, so only the walk over blocks_ gives
 * the sequence order. An insert goes through integrate, which finds the origin, cuts its run if
 * needed and places the new one; a delete cuts runs at its edges and flags them, and both keep the
 * visible counts of block and sequence exact. The static build gets the same result for a whole
 * batch by walking the tree of origins, then applies the deletes through remove_ids.
 */
#include "seq.hpp"

#include <algorithm>
#include <unordered_map>

namespace crdt {
namespace {
// Bounds the linear searches in pos_in_block and find_visible, and the cost of inserting into the
// middle of a block.
constexpr std::size_t kMaxRunsPerBlock = 128;

// Lamport decides first and the peer only breaks ties: (8, peer 1) is later than (7, peer 9), and
// (7, peer 5) is later than (7, peer 2). Equal pairs are not later in either direction.
bool later(Lamport la, PeerId pa, Lamport lb, PeerId pb) {
  return la != lb ? la > lb : pa > pb;
}
}  // namespace

std::unique_ptr<Seq> Seq::clone() const {
  auto out = std::make_unique<Seq>(is_text_);
  out->runs_ = runs_;
  out->blocks_.reserve(blocks_.size());
  for (const auto& block : blocks_) {
    auto copy = std::make_unique<Block>(*block);
    // The copied runs still point at the blocks of the source, so each one is redirected to its
    // new block.
    for (auto r : copy->runs) out->runs_[r].block = copy.get();
    out->blocks_.push_back(std::move(copy));
  }
  for (const auto& [peer, index] : by_id_) {
    auto& mine = out->index_of(peer);
    // Filled entry by entry because a copied pmr map would take the default memory resource
    // instead of the pool of the copy.
    mine.insert(index.begin(), index.end());
  }
  out->chars_ = chars_;
  out->values_ = values_;
  out->visible_ = visible_;
  return out;
}

void Seq::insert_text(Id id, Lamport lamport, const std::optional<Id>& origin,
                      std::u32string_view chars) {
  if (chars.empty()) return;
  // The content is appended before integrate runs, since a run stores its offset and may be
  // extended only if the new content directly follows its own. When integrate refuses the insert,
  // it has changed nothing yet, and cutting back to the old size undoes the append.
  auto content = static_cast<std::uint32_t>(chars_.size());
  chars_.append(chars);
  if (!integrate(id, lamport, origin, content, static_cast<std::uint32_t>(chars.size()))) {
    chars_.resize(content);
  }
}

void Seq::insert_values(Id id, Lamport lamport, const std::optional<Id>& origin,
                        const ValueList& values) {
  if (values.empty()) return;
  auto content = static_cast<std::uint32_t>(values_.size());
  values_.insert(values_.end(), values.begin(), values.end());
  if (!integrate(id, lamport, origin, content, static_cast<std::uint32_t>(values.size()))) {
    values_.resize(content);
  }
}

// Finds the place right after the origin (or the start of the sequence without one), moves right
// past runs that win over the new one, then either extends the origin's run or adds a new run
// there.
bool Seq::integrate(Id id, Lamport lamport, const std::optional<Id>& origin,
                    std::uint32_t content, std::uint32_t len) {
  Cursor c;
  std::optional<std::uint32_t> left;
  if (origin) {
    auto loc = locate(*origin);
    if (!loc) return false;
    auto [run, offset] = *loc;
    // The origin has to be the last element of its run, so that the new run can go directly behind
    // it.
    if (offset + 1 < runs_[run].len) split(run, offset + 1);
    left = run;
    // Read after the split, which may have divided the block and moved this run into the new one.
    c.block = runs_[run].block;
    c.pos = pos_in_block(run) + 1;
    normalize(c);
  } else if (!blocks_.empty()) {
    c.block = blocks_.front().get();
  }
  bool skipped = false;
  while (valid(c)) {
    const Run& q = runs_[c.block->runs[c.pos]];
    // Comparing first elements is enough. Lamports rise along a run and an element is later than
    // its origin, so passing a winning sibling also passes everything inserted below it, and the
    // first run that is not later ends the search.
    if (!later(q.lamport, q.id.peer, lamport, id.peer)) break;
    skipped = true;
    advance(c);
  }
  if (left && !skipped) {
    Run& r = runs_[*left];
    // Typing on extends the run in place when id, lamport and content all continue it. A run with
    // counter 5, lamport 9, content 40 and len 3 accepts an insert with counter 8, lamport 12 and
    // content 43. A deleted run can't grow, as the new elements would be hidden, and after a skip
    // another run lies in between. The id index needs no change because it is keyed by the first
    // counter.
    if (!r.deleted && r.id.peer == id.peer && r.id.counter + static_cast<Counter>(r.len) == id.counter &&
        r.lamport + r.len == lamport && r.content + r.len == content) {
      r.len += len;
      r.block->visible += len;
      visible_ += len;
      return true;
    }
  }
  Run run{id, lamport, len, content, false, nullptr};
  auto index = static_cast<std::uint32_t>(runs_.size());
  runs_.push_back(run);
  index_of(id.peer)[id.counter] = index;
  if (!valid(c)) {
    // At the end: append to the last block.
    if (blocks_.empty()) {
      blocks_.push_back(std::make_unique<Block>());
    }
    c.block = blocks_.back().get();
    c.pos = c.block->runs.size();
  }
  insert_at(c, index);
  return true;
}

// The cursor must not be used afterwards, because the block may be divided at the end.
void Seq::insert_at(Cursor c, std::uint32_t run) {
  Run& r = runs_[run];
  r.block = c.block;
  c.block->runs.insert(c.block->runs.begin() + static_cast<std::ptrdiff_t>(c.pos), run);
  if (!r.deleted) {
    c.block->visible += r.len;
    visible_ += r.len;
  }
  maybe_split_block(c.block);
}

// Moves the upper half of an overfull block into a new one right behind it: 129 runs become 64 and
// 65. The total visible length stays the same, so visible_ is left alone.
void Seq::maybe_split_block(Block* block) {
  if (block->runs.size() <= kMaxRunsPerBlock) return;
  auto fresh = std::make_unique<Block>();
  std::size_t half = block->runs.size() / 2;
  fresh->runs.assign(block->runs.begin() + static_cast<std::ptrdiff_t>(half), block->runs.end());
  block->runs.resize(half);
  for (auto r : fresh->runs) {
    runs_[r].block = fresh.get();
    if (!runs_[r].deleted) fresh->visible += runs_[r].len;
  }
  block->visible -= fresh->visible;
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(block->index + 1), std::move(fresh));
  // Every block from the new one on has shifted by one, and normalize relies on index matching the
  // position in blocks_.
  for (std::size_t i = block->index + 1; i < blocks_.size(); ++i) blocks_[i]->index = i;
}

// At the end of the last block the cursor stays put and is not valid, which callers read as the
// end of the sequence.
void Seq::normalize(Cursor& c) const {
  while (c.block && c.pos >= c.block->runs.size() && c.block->index + 1 < blocks_.size()) {
    c.block = blocks_[c.block->index + 1].get();
    c.pos = 0;
  }
}

void Seq::advance(Cursor& c) const {
  ++c.pos;
  normalize(c);
}

// Creates the map on first use, with its nodes in the pool of this sequence.
std::pmr::map<Counter, std::uint32_t>& Seq::index_of(PeerId peer) {
  auto it = by_id_.find(peer);
  if (it == by_id_.end()) it = by_id_.emplace(peer, std::pmr::map<Counter, std::uint32_t>(&pool_)).first;
  return it->second;
}

// Takes the last run of the peer that starts at or before the counter and checks that it reaches
// that far. With runs at 0 (len 5) and 10 (len 3), counter 11 gives offset 1 in the second, while
// counter 7 falls in the gap and gives nullopt. Deleted runs are found too, so a tombstone can
// still be an origin.
std::optional<std::pair<std::uint32_t, std::uint32_t>> Seq::locate(const Id& id) const {
  auto peer = by_id_.find(id.peer);
  if (peer == by_id_.end()) return std::nullopt;
  auto it = peer->second.upper_bound(id.counter);
  if (it == peer->second.begin()) return std::nullopt;
  --it;
  const Run& r = runs_[it->second];
  auto offset = static_cast<std::int64_t>(id.counter) - r.id.counter;
  if (offset >= r.len) return std::nullopt;
  return std::pair{it->second, static_cast<std::uint32_t>(offset)};
}

std::size_t Seq::pos_in_block(std::uint32_t run) const {
  const auto& v = runs_[run].block->runs;
  return static_cast<std::size_t>(std::ranges::find(v, run) - v.begin());
}

// Cuts a run so that it keeps its first `offset` elements, and returns the index of the tail.
// Needs 0 < offset < len. The tail inherits the deleted flag and the two lengths add up to the old
// one, so no visible count changes here.
std::uint32_t Seq::split(std::uint32_t run, std::uint32_t offset) {
  // A copy, because the push_back below may move the table.
  Run tail = runs_[run];
  tail.id.counter += static_cast<Counter>(offset);
  tail.lamport += offset;
  tail.len -= offset;
  tail.content += offset;
  runs_[run].len = offset;
  auto index = static_cast<std::uint32_t>(runs_.size());
  runs_.push_back(tail);
  index_of(tail.id.peer)[tail.id.counter] = index;
  Block* block = tail.block;
  auto pos = pos_in_block(run) + 1;
  block->runs.insert(block->runs.begin() + static_cast<std::ptrdiff_t>(pos), index);
  maybe_split_block(block);
  return index;
}

// Works run by run, cutting so that only whole runs are flagged. Removing 4 ids from 13 on in a
// run 10..19 first cuts off 10..12, then 17..19, and flags 13..16.
void Seq::remove_ids(Id target, Counter len) {
  while (len > 0) {
    auto loc = locate(target);
    if (!loc) {
      // Jump over ids this sequence does not hold to the next run of the peer.
      auto peer = by_id_.find(target.peer);
      if (peer == by_id_.end()) return;
      auto next = peer->second.upper_bound(target.counter);
      if (next == peer->second.end()) return;
      // With target 5, len 10 and the next run at 8, the gap is 3 and the loop goes on with target
      // 8 and len 7. A gap that covers the whole rest ends the delete.
      std::int64_t gap = static_cast<std::int64_t>(next->first) - target.counter;
      if (gap >= len) return;
      target.counter = next->first;
      len -= static_cast<Counter>(gap);
      continue;
    }
    auto [run, offset] = *loc;
    if (offset > 0) run = split(run, offset);
    auto n = static_cast<std::uint32_t>(std::min<Counter>(len, static_cast<Counter>(runs_[run].len)));
    if (n < runs_[run].len) split(run, n);
    // Taken only now, since both splits may reallocate runs_ and leave an earlier reference
    // dangling.
    Run& r = runs_[run];
    // Deleting twice has no further effect: the counts drop only when the flag changes.
    if (!r.deleted) {
      r.deleted = true;
      r.block->visible -= r.len;
      visible_ -= r.len;
    }
    target.counter += static_cast<Counter>(n);
    len -= static_cast<Counter>(n);
  }
}

// Skips whole blocks by their cached visible length, then walks the runs of a single block,
// leaving out tombstones.
std::pair<std::uint32_t, std::uint32_t> Seq::find_visible(std::size_t pos) const {
  for (const auto& block : blocks_) {
    if (pos >= block->visible) {
      pos -= block->visible;
      continue;
    }
    for (auto index : block->runs) {
      const Run& r = runs_[index];
      if (r.deleted) continue;
      if (pos < r.len) return {index, static_cast<std::uint32_t>(pos)};
      pos -= r.len;
    }
  }
  return {0, 0};  // callers check pos < size()
}

Id Seq::id_at(std::size_t pos) const {
  auto [run, offset] = find_visible(pos);
  Id id = runs_[run].id;
  id.counter += static_cast<Counter>(offset);
  return id;
}

// The pointer leads into values_, so a later insert may invalidate it.
const Value* Seq::value_at(std::size_t pos) const {
  if (pos >= visible_ || is_text_) return nullptr;
  auto [run, offset] = find_visible(pos);
  return &values_[runs_[run].content + offset];
}

// With len above 0, pos must be below size(); a range that goes past the end is cut short there.
std::vector<std::pair<Id, Counter>> Seq::spans(std::size_t pos, std::size_t len) const {
  std::vector<std::pair<Id, Counter>> out;
  if (len == 0) return out;
  auto [run, offset] = find_visible(pos);
  Cursor c{runs_[run].block, pos_in_block(run)};
  while (len > 0 && valid(c)) {
    const Run& r = runs_[c.block->runs[c.pos]];
    if (!r.deleted) {
      auto n = std::min<std::size_t>(len, r.len - offset);
      Id first{r.id.peer, r.id.counter + static_cast<Counter>(offset)};
      // Neighbouring runs with continuing ids join into one span, so earlier cuts don't show:
      // visible runs 10..12 and 13..19 give (10, 10). If 13..16 is deleted, the result is (10, 3)
      // and (17, 3).
      if (!out.empty() && out.back().first.peer == first.peer &&
          out.back().first.counter + out.back().second == first.counter) {
        out.back().second += static_cast<Counter>(n);
      } else {
        out.emplace_back(first, static_cast<Counter>(n));
      }
      len -= n;
    }
    // Only the first run is entered in its middle.
    offset = 0;
    advance(c);
  }
  return out;
}

std::u32string Seq::text() const {
  std::u32string out;
  out.reserve(visible_);
  for (const auto& block : blocks_) {
    for (auto index : block->runs) {
      const Run& r = runs_[index];
      // Content of deleted runs remains in chars_ and is merely passed over.
      if (!r.deleted) out.append(chars_, r.content, r.len);
    }
  }
  return out;
}

ValueList Seq::values() const {
  ValueList out;
  out.reserve(visible_);
  for (const auto& block : blocks_) {
    for (auto index : block->runs) {
      const Run& r = runs_[index];
      if (!r.deleted) {
        auto first = values_.begin() + r.content;
        out.insert(out.end(), first, first + r.len);
      }
    }
  }
  return out;
}

namespace {

// An insert of the build: consecutive elements from `id`, each the origin
// of the next.
struct Segment {
  Id id;
  // Of the first element; the element at offset k has lamport + k.
  Lamport lamport = 0;
  std::uint32_t len = 0;
  std::size_t edit = 0;  // position in the applied order
  std::optional<Id> origin;
  // Set when the walk in build first reaches the segment. Zero is a valid offset, so the unset
  // state needs a value of its own.
  std::uint32_t content = kNoContent;
  static constexpr std::uint32_t kNoContent = ~std::uint32_t{0};
};

// A segment that follows an element (`offset` of segment `parent`).
struct Follower {
  std::size_t parent;
  std::uint32_t offset;
  std::size_t segment;
};

// Finds segments by id before any runs exist. sort must be called after the last add, since both
// lookups search each list by binary search.
class SegmentIndex {
 public:
  void add(const Segment& s, std::size_t index) { by_peer_[s.id.peer].push_back({s.id.counter, index}); }
  void sort() {
    for (auto& [peer, list] : by_peer_) std::ranges::sort(list);
  }
  // The segment holding the id and the offset in it.
  std::optional<std::pair<std::size_t, std::uint32_t>> find(const std::vector<Segment>& segments, const Id& id) const {
    auto peer = by_peer_.find(id.peer);
    if (peer == by_peer_.end()) return std::nullopt;
    const auto& list = peer->second;
    // The largest index as second member puts the bound behind any entry that starts exactly at
    // the counter, so the step back lands on it.
    auto it = std::ranges::upper_bound(list, std::pair{id.counter, ~std::size_t{0}});
    if (it == list.begin()) return std::nullopt;
    --it;
    const Segment& s = segments[it->second];
    auto offset = static_cast<std::int64_t>(id.counter) - s.id.counter;
    if (offset >= s.len) return std::nullopt;
    return std::pair{it->second, static_cast<std::uint32_t>(offset)};
  }
  // Every segment overlapping ids [id, id + len), by index.
  template <class Visit>
  void overlapping(const std::vector<Segment>& segments, const Id& id, Counter len, Visit&& visit) const {
    auto peer = by_peer_.find(id.peer);
    if (peer == by_peer_.end()) return;
    const auto& list = peer->second;
    auto it = std::ranges::upper_bound(list, std::pair{id.counter, ~std::size_t{0}});
    // The segment before may start earlier and still reach into the range. For ids 7..11 and
    // segments 0..8, 10..13 and 20, the search stops at 10, steps back to 0, visits the first two
    // and ends at 20.
    if (it != list.begin()) --it;
    const std::int64_t end = static_cast<std::int64_t>(id.counter) + len;
    for (; it != list.end() && it->first < end; ++it) {
      const Segment& s = segments[it->second];
      if (static_cast<std::int64_t>(s.id.counter) + s.len > id.counter) visit(it->second);
    }
  }

 private:
  std::unordered_map<PeerId, std::vector<std::pair<Counter, std::size_t>>> by_peer_;
};

}  // namespace

// Treats inserts as a tree in which each element hangs below its origin, and emits that tree depth
// first. The checks come before and during the walk; on nullptr the partial result is dropped and
// `edits` is untouched.
std::unique_ptr<Seq> Seq::build(bool is_text, const std::vector<SeqEdit>& edits) {
  std::vector<Segment> segments;
  SegmentIndex index;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const SeqEdit& e = edits[i];
    if (e.is_delete || e.len == 0) continue;
    Segment s;
    s.id = e.id;
    s.lamport = e.lamport;
    s.len = e.len;
    s.edit = i;
    // An insert with elements must carry a non-null origin pointer; an empty optional behind it
    // means the start of the sequence.
    s.origin = *e.origin;
    index.add(s, segments.size());
    segments.push_back(std::move(s));
  }
  index.sort();

  // Who follows whom. An origin applied after its user would have made that
  // insert a no-op, and a follower must be later than its origin: the
  // checks the one-pass order relies on.
  std::vector<std::size_t> roots;
  std::vector<Follower> followers;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    if (!s.origin) {
      roots.push_back(i);
      continue;
    }
    auto at = index.find(segments, *s.origin);
    if (!at) continue;  // an unknown origin: the insert changes nothing
    const Segment& parent = segments[at->first];
    if (parent.edit >= s.edit) return nullptr;
    // The origin element has the lamport of its segment plus its offset: lamport 10 and offset 3
    // give 13, so the follower needs at least 14. The sum is made in 64 bits so that it can't
    // wrap.
    if (std::uint64_t{parent.lamport} + at->second >= s.lamport) return nullptr;
    // Followers of a segment whose own origin is unknown are recorded too, but the walk starts at
    // the roots and never reaches them, just as one-by-one inserts would drop them.
    followers.push_back({at->first, at->second, i});
  }
  // A delete reaching an element inserted after it would have skipped it.
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const SeqEdit& e = edits[i];
    if (!e.is_delete) continue;
    bool later_insert = false;
    // Deletes run last here, after all inserts, so one that comes before its target in the edits
    // would wrongly hit it.
    index.overlapping(segments, e.id, static_cast<Counter>(e.len),
                      [&](std::size_t s) { later_insert = later_insert || segments[s].edit >= i; });
    if (later_insert) return nullptr;
  }
  std::ranges::sort(followers, [](const Follower& a, const Follower& b) {
    return a.parent != b.parent ? a.parent < b.parent : a.offset < b.offset;
  });
  // Per segment, its followers as a range of `followers`.
  std::vector<std::pair<std::size_t, std::size_t>> followed(segments.size(), {0, 0});
  for (std::size_t i = 0; i < followers.size();) {
    std::size_t j = i;
    while (j < followers.size() && followers[j].parent == followers[i].parent) ++j;
    followed[followers[i].parent] = {i, j};
    i = j;
  }

  auto out = std::make_unique<Seq>(is_text);
  // The elements of a segment from `from` on, still to be emitted; whatever they follow has been
  // emitted already.
  struct Task {
    std::size_t segment;
    std::uint32_t from;
    Lamport lamport;  // of the task's first element
    PeerId peer;
  };
  // Descending (Lamport, peer); a tie would leave the order to arrival.
  auto descending = [](std::vector<Task>& tasks) {
    std::ranges::sort(tasks, [](const Task& a, const Task& b) { return later(a.lamport, a.peer, b.lamport, b.peer); });
    for (std::size_t i = 1; i < tasks.size(); ++i)
      if (tasks[i].lamport == tasks[i - 1].lamport && tasks[i].peer == tasks[i - 1].peer) return false;
    return true;
  };
  auto task_of = [&](std::size_t segment) {
    const Segment& s = segments[segment];
    return Task{segment, 0, s.lamport, s.id.peer};
  };
  std::vector<Task> stack;
  std::vector<Task> children;
  for (auto r : roots) children.push_back(task_of(r));
  if (!descending(children)) return nullptr;
  // Pushed in reverse so that the latest task is on top. It is emitted with everything below it
  // before its next sibling gets its turn.
  stack.assign(children.rbegin(), children.rend());

  // Blocks start at most half full, so the cuts made by the deletes at the end can add 64 runs to
  // a block before it divides.
  constexpr std::size_t kRunsPerBlock = kMaxRunsPerBlock / 2;
  // Runs must be placed in sequence order, and none is deleted yet, so each counts as visible in
  // full.
  auto place = [&](std::uint32_t run) {
    if (out->blocks_.empty() || out->blocks_.back()->runs.size() >= kRunsPerBlock) {
      out->blocks_.push_back(std::make_unique<Block>());
      out->blocks_.back()->index = out->blocks_.size() - 1;
    }
    Block* block = out->blocks_.back().get();
    Run& r = out->runs_[run];
    r.block = block;
    block->runs.push_back(run);
    block->visible += r.len;
    out->visible_ += r.len;
  };
  while (!stack.empty()) {
    Task t = stack.back();
    stack.pop_back();
    Segment& s = segments[t.segment];
    // A segment comes up again for each remaining part. Its content is copied once, and later
    // parts point into that copy.
    if (s.content == Segment::kNoContent) {
      const SeqEdit& e = edits[s.edit];
      if (is_text) {
        s.content = static_cast<std::uint32_t>(out->chars_.size());
        out->chars_.append(e.chars);
      } else {
        s.content = static_cast<std::uint32_t>(out->values_.size());
        out->values_.insert(out->values_.end(), e.values, e.values + e.len);
      }
    }
    // The run goes up to the first element with followers, or to the end.
    auto [first, last] = followed[t.segment];
    // Followers before `from` were handled by earlier parts. With len 10 and followers at offsets
    // 3 and 7, the segment is emitted as 0..3, 4..7 and 8..9, each part ending at the element that
    // has followers.
    auto next = std::lower_bound(followers.begin() + static_cast<std::ptrdiff_t>(first),
                                 followers.begin() + static_cast<std::ptrdiff_t>(last), t.from,
                                 [](const Follower& f, std::uint32_t offset) { return f.offset < offset; });
    const bool stops = next != followers.begin() + static_cast<std::ptrdiff_t>(last);
    const std::uint32_t end = stops ? next->offset + 1 : s.len;
    Run run{Id{s.id.peer, s.id.counter + static_cast<Counter>(t.from)}, s.lamport + t.from, end - t.from,
            s.content + t.from, false, nullptr};
    out->runs_.push_back(run);
    place(static_cast<std::uint32_t>(out->runs_.size() - 1));
    if (!stops) continue;
    // The element's followers, and the rest of its own segment, which follows it too.
    children.clear();
    const std::uint32_t at = next->offset;
    for (auto f = next; f != followers.begin() + static_cast<std::ptrdiff_t>(last) && f->offset == at; ++f) {
      children.push_back(task_of(f->segment));
    }
    // The rest competes with the followers under the same order. If the segment has lamport 20 and
    // stops at offset 3, the rest has lamport 24 and goes after a follower with lamport 30.
    if (at + 1 < s.len) children.push_back(Task{t.segment, at + 1, s.lamport + at + 1, s.id.peer});
    if (!descending(children)) return nullptr;
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }

  // The id index, filled in ascending order so that every insert lands at the end.
  std::vector<std::uint32_t> by_id(out->runs_.size());
  for (std::uint32_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
  std::ranges::sort(by_id, [&](std::uint32_t a, std::uint32_t b) { return out->runs_[a].id < out->runs_[b].id; });
  std::pmr::map<Counter, std::uint32_t>* index_of_peer = nullptr;
  // Not read until index_of_peer is set, so peer 0 needs no special case.
  PeerId peer_of_index = 0;
  for (auto run : by_id) {
    const Id& id = out->runs_[run].id;
    if (!index_of_peer || peer_of_index != id.peer) {
      index_of_peer = &out->index_of(id.peer);
      peer_of_index = id.peer;
    }
    index_of_peer->emplace_hint(index_of_peer->end(), id.counter, run);
  }
  // Comes after the index is filled, because remove_ids looks up its targets there.
  for (const SeqEdit& e : edits)
    if (e.is_delete) out->remove_ids(e.id, static_cast<Counter>(e.len));
  return out;
}

}  // namespace crdt
