#include "quillet/base/subject_lock.hpp"

namespace quillet {

SubjectLockGuard SubjectLocks::lock(std::string_view key) {
  std::shared_ptr<KeyLock> key_lock;
  {
    std::lock_guard table_lock(table_mutex_);
    if (table_.size() > kPruneAbove) {
      // Entries only the table references are idle: nobody holds or awaits them.
      for (auto it = table_.begin(); it != table_.end();) {
        if (it->second.use_count() == 1)
          it = table_.erase(it);
        else
          ++it;
      }
    }
    auto [it, inserted] = table_.try_emplace(std::string(key));
    if (inserted) it->second = std::make_shared<KeyLock>(1);
    key_lock = it->second;
  }
  // Waits outside the table's mutex: other keys stay free meanwhile.
  return SubjectLockGuard(std::move(key_lock));
}

std::size_t SubjectLocks::size() const {
  std::lock_guard table_lock(table_mutex_);
  return table_.size();
}

}  // namespace quillet
