#pragma once
// Pieces shared by the key-value stores: the one write batch of a store and
// the unflushed flag of its durable flush.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillet/db/kv_store.hpp"

namespace quillet::db::detail {

// The store's write batch behind its mutex. The lock is held only while the
// buffer is looked at or changed, never across disk work.
class WriteBatch {
 public:
  // Opens an empty batch unless one is open.
  void begin();
  // Appends copies of the operations when a batch is open; false otherwise.
  bool buffer(const std::vector<Operation>& operations);
  // The buffered state of (tree, key): none when the batch does not hold the
  // key, else the value of its last insert (none after a remove).
  std::optional<std::optional<std::string>> pending(Tree tree, std::string_view key);
  // Closes the batch and hands over its operations (empty when none was open).
  std::vector<Operation> take();

 private:
  struct Buffer {
    std::vector<Operation> operations;
    // Keyed by the tree byte followed by the key.
    std::unordered_map<std::string, std::optional<std::string>> pending;
  };
  static std::string pending_key(Tree tree, std::string_view key);

  std::mutex mutex_;
  std::optional<Buffer> batch_;
};

// Set by every non-durable commit, cleared by a flush. A flush whose durable
// write fails sets it again, whatever step failed, so the next flush retries
// and no commit is left unflushed.
class UnflushedFlag {
 public:
  void mark() { flag_.store(true); }
  bool is_set() const { return flag_.load(); }

  template <class DurableWrite>
  Status flush(DurableWrite&& durable_write) {
    if (!flag_.exchange(false)) return {};
    Status result = durable_write();
    if (!result) flag_.store(true);
    return result;
  }

 private:
  std::atomic<bool> flag_{false};
};

// A step failure: the engine's short name, the step label and the engine's
// error text ("sqlite write tx: database is locked").
inline QuilletError step_error(std::string_view engine, std::string_view label,
                               std::string_view text) {
  std::string message;
  message.reserve(engine.size() + label.size() + text.size() + 3);
  message.append(engine).append(" ").append(label).append(": ").append(text);
  return QuilletError(std::move(message));
}

// Exclusive upper bound of the keys that begin with `prefix`: trailing 0xFF
// bytes dropped and the last byte left increased; none when nothing is left.
std::optional<std::string> prefix_upper_bound(std::string_view prefix);

}  // namespace quillet::db::detail
