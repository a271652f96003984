#pragma once
// Module kv: the key-value store beneath the linked-data store: its
// interface and trees, the memory and file stores, the stored value codec
// and compaction (namespace quillet::db). May use base/ and libs/.
//
// The key-value interface under the linked-data store. Every layer above
// reaches the store file through KvStore; keys and values are byte strings
// (held in std::string, compared as unsigned bytes).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/kv/trees.hpp"
#include "quillet/base/errors.hpp"

namespace quillet::db {

namespace detail {
class FlushSignal;
}  // namespace detail

enum class Method : std::uint8_t { Insert = 0, Remove = 1 };

// One write of a batch. An insert without a value writes the empty value.
struct Operation {
  std::string key;
  std::optional<std::string> value;
  Method method = Method::Insert;
  Tree tree = Tree::ResourcesV3;

  static Operation insert(Tree tree, std::string key, std::string value) {
    return {std::move(key), std::move(value), Method::Insert, tree};
  }
  static Operation remove(Tree tree, std::string key) {
    return {std::move(key), std::nullopt, Method::Remove, tree};
  }
  friend bool operator==(const Operation&, const Operation&) = default;
};

using KvPair = std::pair<std::string, std::string>;
using KvItem = Result<KvPair>;

// One-pass sequence of rows or errors, owned by the caller. The rows are
// either gathered when the sequence is made or read one by one from a source
// as they are taken (the source answers none at the end and is dropped
// there); a mapping step, when set, runs on each item as it is taken (the
// value codec decodes rows this way).
class KvIter {
 public:
  using Map = std::function<KvItem(KvItem&&)>;
  using Source = std::function<std::optional<KvItem>()>;

  KvIter() = default;
  explicit KvIter(std::vector<KvItem> items, Map map = {})
      : items_(std::move(items)), map_(std::move(map)) {}
  explicit KvIter(Source source, Map map = {}) : source_(std::move(source)), map_(std::move(map)) {}
  // A sequence holding only this error: the read could not start.
  static KvIter failed(QuilletError error);

  // The next item, or none at the end.
  std::optional<KvItem> next();
  // Wraps this sequence so that every item taken goes through `map` after
  // any mapping already set.
  KvIter mapped(Map map) &&;
  // Takes every remaining item.
  std::vector<KvItem> collect();

 private:
  std::vector<KvItem> items_;
  std::size_t pos_ = 0;
  Source source_;
  Map map_;
};

// The store's key-value interface, shared by reference counting and safe to
// call from any thread. Every failure is an OtherError without a subject
// whose message names the failed step.
class KvStore {
 public:
  virtual ~KvStore() = default;

  // The stored value, or none. While a batch is open, buffered writes answer
  // first: a key written in the batch gives its buffered value, a key removed
  // in it gives none.
  virtual Result<std::optional<std::string>> get(Tree tree, std::string_view key) = 0;
  // apply_batch of one insert / one remove.
  virtual Status insert(Tree tree, std::string_view key, std::string_view value) = 0;
  virtual Status remove(Tree tree, std::string_view key) = 0;
  // Committed rows only (the open batch is not consulted).
  virtual Result<bool> contains_key(Tree tree, std::string_view key) = 0;
  // Rows whose key begins with `prefix`, ascending; an empty prefix gives all.
  virtual KvIter scan_prefix(Tree tree, std::string_view prefix) = 0;
  // Rows with start <= key < end, ascending, or descending when `reverse`.
  virtual KvIter range(Tree tree, std::string start, std::string end, bool reverse) = 0;
  // The keys alone of scan_prefix / range, handed to `visit` one by one
  // without a copy: a key's bytes last only for its call. `visit` answers
  // false to stop early. Where a store has no cheaper way, the keys come from
  // scan_prefix / range.
  using KeyVisitor = std::function<bool(std::string_view key)>;
  virtual Status visit_prefix_keys(Tree tree, std::string_view prefix, const KeyVisitor& visit);
  virtual Status visit_range_keys(Tree tree, std::string_view start, std::string_view end, bool reverse,
                                  const KeyVisitor& visit);
  // The first at most `limit` rows with start <= key < end, ascending; an
  // error on any row fails the call.
  virtual Result<std::vector<KvPair>> range_page(Tree tree, std::string start, std::string end,
                                                 std::uint64_t limit) = 0;
  // Number of committed rows whose key begins with `prefix`. Where a store
  // has no cheaper way, the keys are visited and counted.
  virtual Result<std::uint64_t> count_prefix(Tree tree, std::string_view prefix);
  virtual KvIter iter_tree(Tree tree) = 0;
  virtual Result<std::optional<KvPair>> first_entry(Tree tree) = 0;
  // Removes every row of the table in one transaction.
  virtual Status clear_tree(Tree tree) = 0;
  // Applies the operations in list order in one transaction (all or nothing),
  // or appends them to the open batch.
  virtual Status apply_batch(const std::vector<Operation>& operations) = 0;
  // Makes every commit so far durable.
  virtual Status flush() = 0;
  // What the durable-flush thread sleeps on until there are commits to make
  // durable; none (the default): it flushes every interval.
  virtual std::shared_ptr<detail::FlushSignal> flush_signal() { return nullptr; }
  // Opens the store's one write batch; no effect when it is already open.
  virtual void begin_batch() = 0;
  // Writes the buffered operations in one transaction and closes the batch
  // (closed whether the write succeeds or not).
  virtual Status commit_batch() = 0;
  // Number of committed rows in the table.
  virtual Result<std::uint64_t> len(Tree tree) = 0;
  // Lets go of the memory kept to make the next reads and writes cheaper
  // (a file store's page caches and idle connections), for when none is
  // expected soon; what is stored stays as it is. None by default.
  virtual void release_memory() {}
};

}  // namespace quillet::db
