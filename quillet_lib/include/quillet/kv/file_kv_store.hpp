#pragma once
// The KvStore on the store file `quillet.db`: one SQLite file holding one
// WITHOUT ROWID table per tree, in WAL mode so that reads run beside the one
// writer. Ordinary commits do not wait for the disk; flush() makes every
// commit so far durable. A lock on "<path>.lock" keeps a second opener out.

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <thread>
#include <string>
#include <utility>

#include "quillet/kv/compaction.hpp"
#include "quillet/kv/kv_store.hpp"

namespace quillet::db {

namespace detail {
class FlushSignal;
}

class FileKvStore;

struct FileKvOpened {
  std::shared_ptr<FileKvStore> store;
  // The startup compaction's record or why none ran; the caller stores a
  // record under `store_compaction_last`.
  CompactionOutcome compaction;
};

class FileKvStore final : public KvStore {
 public:
  // Opens (creating when missing: its folder 0700, the file 0600) the store
  // file at `path`, runs the startup compaction, then creates the 19 tables
  // and the table of stored prefix counts and drops the legacy ones in one
  // durable transaction. Fails with a message containing "already open"
  // while another opener holds the file.
  static Result<FileKvOpened> new_file_with_policy(const std::string& path,
                                                   const CompactionPolicy& policy);

  ~FileKvStore() override;
  FileKvStore(const FileKvStore&) = delete;
  FileKvStore& operator=(const FileKvStore&) = delete;

  Result<std::optional<std::string>> get(Tree tree, std::string_view key) override;
  Status insert(Tree tree, std::string_view key, std::string_view value) override;
  Status remove(Tree tree, std::string_view key) override;
  Result<bool> contains_key(Tree tree, std::string_view key) override;
  KvIter scan_prefix(Tree tree, std::string_view prefix) override;
  KvIter range(Tree tree, std::string start, std::string end, bool reverse) override;
  Status visit_prefix_keys(Tree tree, std::string_view prefix, const KeyVisitor& visit) override;
  Status visit_range_keys(Tree tree, std::string_view start, std::string_view end, bool reverse,
                          const KeyVisitor& visit) override;
  Result<std::vector<KvPair>> range_page(Tree tree, std::string start, std::string end,
                                         std::uint64_t limit) override;
  // A table with counted_prefix_size answers a prefix of that size from its
  // stored count, counting the rows once (in a write transaction) when the
  // count is not stored yet; other prefixes are counted by one statement.
  Result<std::uint64_t> count_prefix(Tree tree, std::string_view prefix) override;
  KvIter iter_tree(Tree tree) override;
  Result<std::optional<KvPair>> first_entry(Tree tree) override;
  Status clear_tree(Tree tree) override;
  Status apply_batch(const std::vector<Operation>& operations) override;
  Status flush() override;
  std::shared_ptr<detail::FlushSignal> flush_signal() override;
  void begin_batch() override;
  Status commit_batch() override;
  Result<std::uint64_t> len(Tree tree) override;
  // Closes the idle read connections and empties the writer's page cache.
  void release_memory() override;
  // The bytes the page caches of the writer and the idle read connections
  // hold (for tests and measurements).
  std::size_t cache_bytes();

  struct Impl;

 private:
  explicit FileKvStore(std::unique_ptr<Impl> impl);
  // Shared with the row sequences still being read, which keep the file open.
  std::shared_ptr<Impl> impl_;
};

// Body of the "durable-flush" thread: sleeps until the store has commits to
// flush (every `interval` where it has no flush signal), waits `interval`
// more, flushes the store if it still exists (logging a failure at warn
// level), and ends once the store is gone or `stop` is requested (a stop
// during the interval flushes at once first). Never keeps the store alive
// while it sleeps.
void durable_flush_loop(std::stop_token stop, std::weak_ptr<KvStore> store, std::chrono::milliseconds interval);

// Starts durable_flush_loop on a thread named "durable-flush"; destroying
// the returned thread stops the loop and joins it. Ends the process with
// "spawn durable-flush thread" when no thread can be started.
[[nodiscard]] std::jthread spawn_durable_flush_thread(std::weak_ptr<KvStore> store, std::chrono::milliseconds interval);

}  // namespace quillet::db
