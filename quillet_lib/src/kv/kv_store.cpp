/*
 * Gives the stores their shared parts: a row iterator, default key walks and counts built on a
 * store's own scans, the write batch and the prefix bound. A KvIter draws items from a source
 * function or a ready vector and passes them through its map, if it has one. The default walks
 * pull a scan until it ends, the visitor declines or an error row comes. Buffered writes stay in
 * memory until take hands them over.
 */
#include "quillet/kv/kv_store.hpp"

#include "kv_batch.hpp"

namespace quillet::db {

KvIter KvIter::failed(QuilletError error) {
  std::vector<KvItem> items;
  items.emplace_back(std::unexpected(std::move(error)));
  return KvIter(std::move(items));
}

std::optional<KvItem> KvIter::next() {
  std::optional<KvItem> item;
  if (source_) {
    item = source_();
    if (!item) source_ = nullptr;  // releases what the source holds
  } else if (pos_ < items_.size()) {
    item = std::move(items_[pos_++]);
  }
  if (!item) return std::nullopt;
  // The map receives error items too, so it has to handle both kinds.
  if (map_) return map_(std::move(*item));
  return item;
}

KvIter KvIter::mapped(Map map) && {
  if (map_) {
    // The older map runs first and its result feeds the new one.
    map = [first = std::move(map_), second = std::move(map)](KvItem&& item) {
      return second(first(std::move(item)));
    };
  }
  if (source_) return KvIter(std::move(source_), std::move(map));
  // Items already handed out are dropped, so the new iterator does not give them again: with pos_
  // at 2 of 5 items, 3 remain.
  items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(pos_));
  return KvIter(std::move(items_), std::move(map));
}

std::vector<KvItem> KvIter::collect() {
  std::vector<KvItem> out;
  while (auto item = next()) out.push_back(std::move(*item));
  return out;
}

namespace {

Status visit_keys_of(KvIter rows, const KvStore::KeyVisitor& visit) {
  while (auto item = rows.next()) {
    if (!*item) return std::unexpected(item->error());
    if (!visit((*item)->first)) break;
  }
  return {};
}

}  // namespace

Status KvStore::visit_prefix_keys(Tree tree, std::string_view prefix, const KeyVisitor& visit) {
  return visit_keys_of(scan_prefix(tree, prefix), visit);
}

Status KvStore::visit_range_keys(Tree tree, std::string_view start, std::string_view end, bool reverse,
                                 const KeyVisitor& visit) {
  return visit_keys_of(range(tree, std::string(start), std::string(end), reverse), visit);
}

Result<std::uint64_t> KvStore::count_prefix(Tree tree, std::string_view prefix) {
  std::uint64_t n = 0;
  Status visited = visit_prefix_keys(tree, prefix, [&](std::string_view) {
    ++n;
    return true;
  });
  if (!visited) return std::unexpected(visited.error());
  return n;
}

namespace detail {

void WriteBatch::begin() {
  std::lock_guard lock(mutex_);
  if (!batch_) batch_.emplace();
}

bool WriteBatch::buffer(const std::vector<Operation>& operations) {
  std::lock_guard lock(mutex_);
  if (!batch_) return false;
  for (const Operation& op : operations) {
    // The list keeps repeated writes to one key in order, while the map holds just the latest:
    // insert then remove leaves two operations and one pending none.
    batch_->operations.push_back(op);
    // An insert without a value reads as none while buffered.
    batch_->pending[pending_key(op.tree, op.key)] =
        op.method == Method::Insert ? op.value : std::nullopt;
  }
  return true;
}

std::optional<std::optional<std::string>> WriteBatch::pending(Tree tree, std::string_view key) {
  std::lock_guard lock(mutex_);
  if (!batch_ || batch_->pending.empty()) return std::nullopt;
  auto it = batch_->pending.find(pending_key(tree, key));
  if (it == batch_->pending.end()) return std::nullopt;
  return it->second;
}

std::vector<Operation> WriteBatch::take() {
  std::optional<Buffer> taken;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock leaves the freeing of the lookup map to run after the lock is
    // released.
    taken.swap(batch_);
  }
  if (!taken) return {};
  return std::move(taken->operations);
}

std::string WriteBatch::pending_key(Tree tree, std::string_view key) {
  std::string out;
  out.reserve(key.size() + 1);
  out.push_back(static_cast<char>(tree));
  out.append(key);
  return out;
}

std::optional<std::string> prefix_upper_bound(std::string_view prefix) {
  // "ab" gives "ac", and "a" followed by 0xFF gives "b"; an empty prefix, or one of 0xFF bytes
  // alone, gives none, so a scan runs to the table's end.
  std::string bound(prefix);
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) bound.pop_back();
  if (bound.empty()) return std::nullopt;
  bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return bound;
}

}  // namespace detail
}  // namespace quillet::db
