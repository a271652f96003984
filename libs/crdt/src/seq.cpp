#include "seq.hpp"

#include <algorithm>

namespace crdt {
namespace {
constexpr std::size_t kMaxRunsPerBlock = 128;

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
    for (auto r : copy->runs) out->runs_[r].block = copy.get();
    out->blocks_.push_back(std::move(copy));
  }
  for (const auto& [peer, index] : by_id_) {
    auto& mine = out->index_of(peer);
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

bool Seq::integrate(Id id, Lamport lamport, const std::optional<Id>& origin,
                    std::uint32_t content, std::uint32_t len) {
  Cursor c;
  std::optional<std::uint32_t> left;
  if (origin) {
    auto loc = locate(*origin);
    if (!loc) return false;
    auto [run, offset] = *loc;
    if (offset + 1 < runs_[run].len) split(run, offset + 1);
    left = run;
    c.block = runs_[run].block;
    c.pos = pos_in_block(run) + 1;
    normalize(c);
  } else if (!blocks_.empty()) {
    c.block = blocks_.front().get();
  }
  bool skipped = false;
  while (valid(c)) {
    const Run& q = runs_[c.block->runs[c.pos]];
    if (!later(q.lamport, q.id.peer, lamport, id.peer)) break;
    skipped = true;
    advance(c);
  }
  if (left && !skipped) {
    Run& r = runs_[*left];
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
  for (std::size_t i = block->index + 1; i < blocks_.size(); ++i) blocks_[i]->index = i;
}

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

std::pmr::map<Counter, std::uint32_t>& Seq::index_of(PeerId peer) {
  auto it = by_id_.find(peer);
  if (it == by_id_.end()) it = by_id_.emplace(peer, std::pmr::map<Counter, std::uint32_t>(&pool_)).first;
  return it->second;
}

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

std::uint32_t Seq::split(std::uint32_t run, std::uint32_t offset) {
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

void Seq::remove_ids(Id target, Counter len) {
  while (len > 0) {
    auto loc = locate(target);
    if (!loc) {
      // Jump over ids this sequence does not hold to the next run of the peer.
      auto peer = by_id_.find(target.peer);
      if (peer == by_id_.end()) return;
      auto next = peer->second.upper_bound(target.counter);
      if (next == peer->second.end()) return;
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
    Run& r = runs_[run];
    if (!r.deleted) {
      r.deleted = true;
      r.block->visible -= r.len;
      visible_ -= r.len;
    }
    target.counter += static_cast<Counter>(n);
    len -= static_cast<Counter>(n);
  }
}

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

const Value* Seq::value_at(std::size_t pos) const {
  if (pos >= visible_ || is_text_) return nullptr;
  auto [run, offset] = find_visible(pos);
  return &values_[runs_[run].content + offset];
}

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
      if (!out.empty() && out.back().first.peer == first.peer &&
          out.back().first.counter + out.back().second == first.counter) {
        out.back().second += static_cast<Counter>(n);
      } else {
        out.emplace_back(first, static_cast<Counter>(n));
      }
      len -= n;
    }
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

}  // namespace crdt
