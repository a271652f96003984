#pragma once
// Per-key write locks: writers of the same key (a subject's pure id, or any
// text the caller composes) take turns; writers of different keys never wait
// for each other. Idle entries are pruned once the table passes 1024 keys.

#include <cstddef>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillet {

// One key's lock. A semaphore rather than a mutex: the guard that holds it
// may be moved to, and released on, another thread.
using KeyLock = std::binary_semaphore;

// Holds one key's lock until destroyed; keeps the key's lock alive by itself
// and may be moved between threads.
class SubjectLockGuard {
 public:
  SubjectLockGuard(SubjectLockGuard&& other) noexcept : lock_(std::move(other.lock_)) {}
  SubjectLockGuard& operator=(SubjectLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::move(other.lock_);
    }
    return *this;
  }
  SubjectLockGuard(const SubjectLockGuard&) = delete;
  SubjectLockGuard& operator=(const SubjectLockGuard&) = delete;
  ~SubjectLockGuard() { release(); }

 private:
  friend class SubjectLocks;
  explicit SubjectLockGuard(std::shared_ptr<KeyLock> lock) : lock_(std::move(lock)) { lock_->acquire(); }
  void release() {
    if (lock_) lock_->release();
    lock_.reset();
  }
  std::shared_ptr<KeyLock> lock_;
};

class SubjectLocks {
 public:
  static constexpr std::size_t kPruneAbove = 1024;

  // Blocks until the key's lock is free.
  SubjectLockGuard lock(std::string_view key);
  std::size_t size() const;

 private:
  mutable std::mutex table_mutex_;
  std::unordered_map<std::string, std::shared_ptr<KeyLock>> table_;
};

}  // namespace quillet
