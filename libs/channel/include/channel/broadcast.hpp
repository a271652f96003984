// A lossy broadcast channel: every receiver alive at a send gets its own copy.
// Each receiver holds at most `capacity` items; when a slow receiver is full,
// its oldest item is dropped and counted as lagged. A send never waits, and a
// send that finds no receiver is no error for the sender (it reports false).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace channel {

namespace detail {
template <class T>
struct BroadcastQueue {
  std::mutex mutex;
  std::deque<T> items;
  std::uint64_t lagged = 0;
};
}  // namespace detail

template <class T>
class Broadcast {
 public:
  class Receiver {
   public:
    // The oldest item not yet taken; none when nothing is queued.
    std::optional<T> try_recv() {
      std::lock_guard lock(queue_->mutex);
      if (queue_->items.empty()) return std::nullopt;
      T item = std::move(queue_->items.front());
      queue_->items.pop_front();
      return item;
    }
    // Items dropped because this receiver fell behind.
    std::uint64_t lagged() const {
      std::lock_guard lock(queue_->mutex);
      return queue_->lagged;
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<detail::BroadcastQueue<T>> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<detail::BroadcastQueue<T>> queue_;
  };

  explicit Broadcast(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // A receiver of every item sent from now on; it stops receiving when dropped.
  Receiver subscribe() {
    auto queue = std::make_shared<detail::BroadcastQueue<T>>();
    std::lock_guard lock(mutex_);
    receivers_.push_back(queue);
    return Receiver(std::move(queue));
  }

  // Copies the item to every live receiver; false when there is none.
  bool send(const T& item) {
    std::vector<std::shared_ptr<detail::BroadcastQueue<T>>> live;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(receivers_, [&](const auto& weak) {
        auto queue = weak.lock();
        if (!queue) return true;
        live.push_back(std::move(queue));
        return false;
      });
    }
    for (const auto& queue : live) {
      std::lock_guard lock(queue->mutex);
      if (queue->items.size() >= capacity_) {
        queue->items.pop_front();
        ++queue->lagged;
      }
      queue->items.push_back(item);
    }
    return !live.empty();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<detail::BroadcastQueue<T>>> receivers_;
};

}  // namespace channel
