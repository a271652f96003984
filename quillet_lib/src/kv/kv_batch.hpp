#pragma once
// Pieces shared by the key-value stores: the one write batch of a store and
// the unflushed flag of its durable flush.

#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillet/kv/kv_store.hpp"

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

// Tells the durable-flush thread that a store holds commits not yet durable,
// so the thread sleeps while nothing is written. Shared by the store and the
// thread; the store closes it when it goes.
class FlushSignal {
 public:
  // Wakes the waiter, or lets its next wait return at once.
  void notify() {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    changed_.notify_all();
  }
  // Ends the wait under way and every later one.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // Blocks until notified since the last wait returned (true), or closed,
  // or `stop` is requested with no notice pending (false).
  bool wait(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return pending_ || closed_; });
    const bool notified = pending_ && !closed_;
    pending_ = false;
    return notified;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool pending_ = false;
  bool closed_ = false;
};


// Set by every non-durable commit, cleared by a flush. A flush whose durable
// write fails sets it again, whatever step failed, so the next flush retries
// and no commit is left unflushed. Each time it goes from clear to set it
// wakes the durable-flush thread through its signal; the signal closes when
// the flag goes.
class UnflushedFlag {
 public:
  UnflushedFlag() = default;
  UnflushedFlag(const UnflushedFlag&) = delete;
  UnflushedFlag& operator=(const UnflushedFlag&) = delete;
  ~UnflushedFlag() { signal_->close(); }

  void mark() {
    if (!flag_.exchange(true)) signal_->notify();
  }
  bool is_set() const { return flag_.load(); }
  const std::shared_ptr<FlushSignal>& signal() const { return signal_; }

  template <class DurableWrite>
  Status flush(DurableWrite&& durable_write) {
    if (!flag_.exchange(false)) return {};
    Status result = durable_write();
    if (!result) mark();
    return result;
  }

 private:
  std::atomic<bool> flag_{false};
  std::shared_ptr<FlushSignal> signal_ = std::make_shared<FlushSignal>();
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
