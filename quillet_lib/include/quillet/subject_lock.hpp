#pragma once
// Per-key write locks: writers of the same key (a subject's pure id, or any
// text the caller composes) take turns; writers of different keys never wait
// for each other. Idle entries are pruned once the table passes 1024 keys.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillet {

// Holds one key's lock until destroyed; keeps the key's mutex alive by itself
// and may be moved between threads.
class SubjectLockGuard {
 public:
  SubjectLockGuard(SubjectLockGuard&&) noexcept = default;
  SubjectLockGuard& operator=(SubjectLockGuard&&) noexcept = default;

 private:
  friend class SubjectLocks;
  explicit SubjectLockGuard(std::shared_ptr<std::mutex> m) : mutex_(std::move(m)), lock_(*mutex_) {}
  std::shared_ptr<std::mutex> mutex_;  // declared first: destroyed after the lock
  std::unique_lock<std::mutex> lock_;
};

class SubjectLocks {
 public:
  static constexpr std::size_t kPruneAbove = 1024;

  // Blocks until the key's lock is free.
  SubjectLockGuard lock(std::string_view key);
  std::size_t size() const;

 private:
  mutable std::mutex table_mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> table_;
};

}  // namespace quillet
