#pragma once
// A KvStore that forwards to another and, while one thread records, keeps
// each key's value from before that thread's first write to it: what it
// takes to put the rows back as they were (the store undoes a commit this
// way to judge one signed before it first).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quillet/kv/kv_store.hpp"

namespace quillet::db {

// A key written while recording, with its value before the first write
// (none: the key was absent).
struct RecordedWrite {
  Tree tree = Tree::ResourcesV3;
  std::string key;
  std::optional<std::string> before;
};

struct Recording {
  std::vector<RecordedWrite> writes;  // in the order of first writes
  // False where a whole table was cleared: the writes cannot be undone.
  bool complete = true;
  // Set where a write failed: what the recording thread did is not all there.
  bool failed = false;
};

class RecordingKv final : public KvStore {
 public:
  explicit RecordingKv(std::shared_ptr<KvStore> inner) : inner_(std::move(inner)) {}

  // Starts keeping the writes made on the calling thread, until it stops
  // (each thread records on its own; a second start on one thread begins
  // its recording again).
  void start_recording();
  Recording stop_recording();
  // The store beneath, whose writes are never recorded.
  KvStore& inner() { return *inner_; }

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
  void release_memory() override;

 private:
  struct Recorder {
    std::set<std::pair<Tree, std::string>> seen;
    Recording recording;
  };
  // Keeps the value of (tree, key) before its first write in the recording,
  // when the caller is the recording thread.
  Status note(Tree tree, std::string_view key);
  // The recording of the calling thread, or none.
  Recorder* recorder();
  // Marks the calling thread's recording failed where `written` is an error.
  Status told(Status written);

  std::shared_ptr<KvStore> inner_;
  std::mutex mutex_;
  std::map<std::thread::id, Recorder> recorders_;
  // How many threads record: none, and a write looks no further.
  std::atomic<std::size_t> active_{0};
};

}  // namespace quillet::db
