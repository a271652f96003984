#pragma once
// An in-memory KvStore with the file store's batch and flush behaviour, and
// switches that make chosen steps fail, for tests of the layers above.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillet/kv/kv_store.hpp"

namespace quillet::db {

namespace detail {
class FlushSignal;
}
namespace detail {
class WriteBatch;
class UnflushedFlag;
}  // namespace detail

// Which steps fail. Failures carry the step label the file store uses,
// prefixed by "memory", and the text "injected failure".
struct KvFaults {
  bool begin = false;           // write transactions cannot begin
  bool open_table = false;      // no table can be opened, by reads or writes
  bool commit = false;          // non-durable commits (writes, clear_tree) fail
  bool durable_commit = false;  // the durable commit of flush fails
  bool reads = false;           // read transactions cannot begin
  // Rows under this key cannot be read (scans report them as errors).
  std::optional<std::string> unreadable_key{};
};

class MemoryKvStore final : public KvStore {
 public:
  MemoryKvStore();
  ~MemoryKvStore() override;
  MemoryKvStore(const MemoryKvStore&) = delete;
  MemoryKvStore& operator=(const MemoryKvStore&) = delete;

  void set_faults(KvFaults faults);
  // Number of durable commits made by flush.
  std::uint64_t durable_flushes() const;
  // Whether a non-durable commit has not been flushed yet.
  bool unflushed() const;

  Result<std::optional<std::string>> get(Tree tree, std::string_view key) override;
  Status insert(Tree tree, std::string_view key, std::string_view value) override;
  Status remove(Tree tree, std::string_view key) override;
  Result<bool> contains_key(Tree tree, std::string_view key) override;
  KvIter scan_prefix(Tree tree, std::string_view prefix) override;
  KvIter range(Tree tree, std::string start, std::string end, bool reverse) override;
  // The keys are copied under the lock and visited after it, so a visitor may
  // call the store; the values are not copied at all.
  Status visit_prefix_keys(Tree tree, std::string_view prefix, const KeyVisitor& visit) override;
  Result<std::vector<KvPair>> range_page(Tree tree, std::string start, std::string end,
                                         std::uint64_t limit) override;
  KvIter iter_tree(Tree tree) override;
  Result<std::optional<KvPair>> first_entry(Tree tree) override;
  Status clear_tree(Tree tree) override;
  Status apply_batch(const std::vector<Operation>& operations) override;
  // The same, moving the values into the tables instead of copying them.
  Status apply_batch(std::vector<Operation>&& operations);
  Status flush() override;
  std::shared_ptr<detail::FlushSignal> flush_signal() override;
  void begin_batch() override;
  Status commit_batch() override;
  Result<std::uint64_t> len(Tree tree) override;

 private:
  using Table = std::map<std::string, std::string, std::less<>>;
  Status write(std::vector<Operation> operations);
  // Rows with lower <= key < upper (no upper bound when none), under the lock.
  KvIter rows(Tree tree, std::string_view lower, const std::optional<std::string>& upper,
              bool reverse, std::string_view row_label);
  Status read_check(Tree tree) const;

  mutable std::mutex mutex_;
  std::array<Table, kTreeCount> tables_;
  KvFaults faults_;
  std::uint64_t durable_flushes_ = 0;
  std::unique_ptr<detail::WriteBatch> batch_;
  std::unique_ptr<detail::UnflushedFlag> unflushed_;
};

}  // namespace quillet::db
