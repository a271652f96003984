/*
 * Keeps each tree in a sorted in-memory table and lets chosen steps fail on request. Writes go to
 * the open batch if there is one, else straight to write, which checks for failures, changes the
 * tables and marks the store unflushed. Scans copy their rows under mutex_, so the iterators they
 * return hold their own data and do not see later writes. A flush makes nothing durable here; it
 * stores a sentinel row and counts itself.
 */
#include "quillet/kv/memory_kv_store.hpp"

#include <algorithm>

#include "kv_batch.hpp"

namespace quillet::db {
namespace {

std::unexpected<QuilletError> injected(std::string_view label) {
  return std::unexpected(detail::step_error("memory", label, "injected failure"));
}

// A Tree can hold a number past the last table, so this check comes before tables_ is indexed by a
// caller's tree.
bool valid_tree(Tree tree) { return tree_index(tree) < kTreeCount; }

}  // namespace

MemoryKvStore::MemoryKvStore()
    : batch_(std::make_unique<detail::WriteBatch>()),
      unflushed_(std::make_unique<detail::UnflushedFlag>()) {}

MemoryKvStore::~MemoryKvStore() = default;

void MemoryKvStore::set_faults(KvFaults faults) {
  std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}

std::uint64_t MemoryKvStore::durable_flushes() const {
  std::lock_guard lock(mutex_);
  return durable_flushes_;
}

bool MemoryKvStore::unflushed() const { return unflushed_->is_set(); }

std::shared_ptr<detail::FlushSignal> MemoryKvStore::flush_signal() { return unflushed_->signal(); }

// Reads faults_, so the caller holds mutex_. Passing it is also what makes tree_index(tree) a
// valid index into tables_.
Status MemoryKvStore::read_check(Tree tree) const {
  if (faults_.reads) return injected("read tx");
  if (faults_.open_table || !valid_tree(tree)) return injected("open table");
  return {};
}

Result<std::optional<std::string>> MemoryKvStore::get(Tree tree, std::string_view key) {
  // The batch answers first and without read_check: a key removed in the open batch reads as none
  // even while its row is still in the table.
  if (auto pending = batch_->pending(tree, key)) return std::move(*pending);
  std::lock_guard lock(mutex_);
  if (auto ok = read_check(tree); !ok) return std::unexpected(ok.error());
  if (faults_.unreadable_key == key) return injected("get");
  const Table& table = tables_[tree_index(tree)];
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

Status MemoryKvStore::insert(Tree tree, std::string_view key, std::string_view value) {
  return apply_batch({Operation::insert(tree, std::string(key), std::string(value))});
}

Status MemoryKvStore::remove(Tree tree, std::string_view key) {
  return apply_batch({Operation::remove(tree, std::string(key))});
}

Result<bool> MemoryKvStore::contains_key(Tree tree, std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto ok = read_check(tree); !ok) return std::unexpected(ok.error());
  if (faults_.unreadable_key == key) return injected("contains_key");
  return tables_[tree_index(tree)].contains(key);
}

KvIter MemoryKvStore::rows(Tree tree, std::string_view lower,
                           const std::optional<std::string>& upper, bool reverse,
                           std::string_view row_label) {
  std::lock_guard lock(mutex_);
  if (auto ok = read_check(tree); !ok) return KvIter::failed(ok.error());
  const Table& table = tables_[tree_index(tree)];
  std::vector<KvItem> items;
  // upper must not sort below lower, or the walk would start past its end and never meet it. A
  // prefix bound is above its prefix, and range and range_page adjust their ends first.
  auto end = upper ? table.lower_bound(*upper) : table.end();
  for (auto it = table.lower_bound(lower); it != end; ++it) {
    if (faults_.unreadable_key == it->first) {
      items.emplace_back(injected(row_label));
    } else {
      items.emplace_back(KvPair(it->first, it->second));
    }
  }
  if (reverse) std::reverse(items.begin(), items.end());
  return KvIter(std::move(items));
}

KvIter MemoryKvStore::scan_prefix(Tree tree, std::string_view prefix) {
  return rows(tree, prefix, detail::prefix_upper_bound(prefix), false, "scan entry");
}

Status MemoryKvStore::visit_prefix_keys(Tree tree, std::string_view prefix, const KeyVisitor& visit) {
  // Keys are copied so that visit runs without mutex_ held and can call the store again.
  std::vector<std::string> keys;
  // A scan ends with the error at an unreadable row, after the rows before it.
  bool unreadable = false;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = read_check(tree); !ok) return ok;
    const Table& table = tables_[tree_index(tree)];
    const std::optional<std::string> upper = detail::prefix_upper_bound(prefix);
    auto end = upper ? table.lower_bound(*upper) : table.end();
    for (auto it = table.lower_bound(prefix); it != end && !unreadable; ++it) {
      unreadable = faults_.unreadable_key == it->first;
      if (!unreadable) keys.push_back(it->first);
    }
  }
  // The error comes last: with rows a, b, c and b unreadable, visit gets a, then the call fails;
  // if visit returns false at a, the call succeeds.
  for (const std::string& key : keys)
    if (!visit(key)) return {};
  if (unreadable) return injected("scan entry");
  return {};
}

KvIter MemoryKvStore::range(Tree tree, std::string start, std::string end, bool reverse) {
  // An empty or inverted range becomes start to start, which holds no row, yet rows still reports
  // a failing read.
  if (end <= start) return rows(tree, start, start, reverse, "scan entry");
  return rows(tree, start, end, reverse, "scan entry");
}

Result<std::vector<KvPair>> MemoryKvStore::range_page(Tree tree, std::string start,
                                                      std::string end, std::uint64_t limit) {
  std::vector<KvPair> page;
  if (limit == 0) return page;
  if (end < start) end = start;
  // rows copies the whole range before limit cuts it, but an unreadable row matters just when the
  // page reaches it: rows a, b, c with c unreadable and limit 2 give a and b.
  KvIter iter = rows(tree, start, end, false, "range entry");
  while (page.size() < limit) {
    auto item = iter.next();
    if (!item) break;
    if (!*item) return std::unexpected(item->error());
    page.push_back(std::move(**item));
  }
  return page;
}

KvIter MemoryKvStore::iter_tree(Tree tree) {
  return rows(tree, "", std::nullopt, false, "scan entry");
}

Result<std::optional<KvPair>> MemoryKvStore::first_entry(Tree tree) {
  std::lock_guard lock(mutex_);
  if (auto ok = read_check(tree); !ok) return std::unexpected(ok.error());
  const Table& table = tables_[tree_index(tree)];
  if (table.empty()) return std::nullopt;
  if (faults_.unreadable_key == table.begin()->first) return injected("first entry");
  return KvPair(table.begin()->first, table.begin()->second);
}

Status MemoryKvStore::clear_tree(Tree tree) {
  std::lock_guard lock(mutex_);
  if (faults_.begin) return injected("write tx");
  if (faults_.open_table || !valid_tree(tree)) return injected("open table");
  Table& table = tables_[tree_index(tree)];
  // The clear fails on the unreadable row just when this tree holds it, and before any row goes.
  if (faults_.unreadable_key && table.contains(*faults_.unreadable_key)) {
    return injected("remove in clear");
  }
  if (faults_.commit) return injected("commit clear");
  table.clear();
  return {};
}

Status MemoryKvStore::apply_batch(const std::vector<Operation>& operations) {
  if (operations.empty()) return {};
  if (batch_->buffer(operations)) return {};
  return write(operations);
}

Status MemoryKvStore::apply_batch(std::vector<Operation>&& operations) {
  if (operations.empty()) return {};
  if (batch_->buffer(operations)) return {};
  return write(std::move(operations));
}

// Takes the operations by value so keys and values can be moved into the tables; the const
// overload of apply_batch pays for the copy.
Status MemoryKvStore::write(std::vector<Operation> operations) {
  std::lock_guard lock(mutex_);
  if (faults_.begin) return injected("write tx");
  // Every step that can fail comes before the first write, so a failing
  // batch leaves nothing written (without copying the touched tables).
  for (const Operation& op : operations) {
    if (faults_.open_table || !valid_tree(op.tree)) return injected("open table");
  }
  if (faults_.commit) return injected("commit batch");
  // Operations apply in order, so the last one on a key wins; an insert without a value stores an
  // empty string.
  for (Operation& op : operations) {
    Table& table = tables_[tree_index(op.tree)];
    if (op.method == Method::Insert) {
      table.insert_or_assign(std::move(op.key), std::move(op.value).value_or(std::string()));
    } else {
      table.erase(op.key);
    }
  }
  // Marked after the rows are in and with mutex_ held. A flush clears the flag before it takes
  // mutex_, so a write landing in between sets the flag again, at the cost of one spare flush.
  unflushed_->mark();
  return {};
}

Status MemoryKvStore::flush() {
  return unflushed_->flush([this]() -> Status {
    std::lock_guard lock(mutex_);
    if (faults_.begin) return injected("flush begin_write");
    if (faults_.open_table) return injected("flush open table");
    if (faults_.durable_commit) return injected("flush commit");
    // The sentinel is an ordinary row, so len and scans of this tree include it; later flushes
    // overwrite it.
    tables_[tree_index(Tree::DriveMapping)].insert_or_assign("__flush_sentinel__", "");
    ++durable_flushes_;
    return {};
  });
}

void MemoryKvStore::begin_batch() { batch_->begin(); }

Status MemoryKvStore::commit_batch() {
  // take closes the batch before the write, and a failed write does not reopen it.
  std::vector<Operation> operations = batch_->take();
  if (operations.empty()) return {};
  return write(std::move(operations));
}

Result<std::uint64_t> MemoryKvStore::len(Tree tree) {
  std::lock_guard lock(mutex_);
  if (auto ok = read_check(tree); !ok) return std::unexpected(ok.error());
  return tables_[tree_index(tree)].size();
}

}  // namespace quillet::db
