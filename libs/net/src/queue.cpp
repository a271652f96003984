// The outgoing queue. Producers on any thread append under a mutex; the
// writer, on its strand, sleeps on a timer that a producer cancels (through
// a post to that strand) only when the writer said it is waiting.
#include <deque>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "detail.hpp"

namespace net {

namespace asio = boost::asio;

struct OutgoingQueue::Impl {
  explicit Impl(asio::any_io_executor executor) : writer(executor), wake(executor), done(executor) {}

  asio::any_io_executor writer;
  asio::steady_timer wake;  // the writer sleeps on it while there is nothing to write
  asio::steady_timer done;  // finished() sleeps on it

  std::mutex mutex;
  std::deque<std::string> texts;
  bool closed = false;
  bool ended = false;
  bool waiting = false;   // the writer sleeps on `wake`
  bool finished = false;  // touched on the writer strand only
};

OutgoingQueue::OutgoingQueue(asio::any_io_executor writer) : impl_(std::make_shared<Impl>(writer)) {}
OutgoingQueue::~OutgoingQueue() = default;

namespace {

// Called with the mutex held; wakes a sleeping writer.
void wake_writer(const std::shared_ptr<OutgoingQueue::Impl>& impl, std::unique_lock<std::mutex>& lock) {
  if (!impl->waiting) return;
  impl->waiting = false;
  lock.unlock();
  asio::post(impl->writer, [impl] { impl->wake.cancel(); });
}

}  // namespace

void OutgoingQueue::push(std::string text) {
  std::unique_lock lock(impl_->mutex);
  if (impl_->closed || impl_->ended) return;
  impl_->texts.push_back(std::move(text));
  wake_writer(impl_, lock);
}

void OutgoingQueue::close() {
  std::unique_lock lock(impl_->mutex);
  if (impl_->closed) return;
  impl_->closed = true;
  wake_writer(impl_, lock);
}

asio::awaitable<bool> OutgoingQueue::take(std::vector<std::string>& batch) {
  batch.clear();
  while (true) {
    {
      std::lock_guard lock(impl_->mutex);
      if (!impl_->texts.empty()) {
        batch.assign(std::make_move_iterator(impl_->texts.begin()), std::make_move_iterator(impl_->texts.end()));
        impl_->texts.clear();
        co_return true;
      }
      if (impl_->closed) co_return false;
      impl_->waiting = true;
      // The wait below starts before this coroutine yields the strand, so a
      // wake-up posted to the strand always finds it.
      impl_->wake.expires_at(asio::steady_timer::time_point::max());
    }
    co_await impl_->wake.async_wait(detail::nothrow);
  }
}

void OutgoingQueue::end_writer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->ended = true;
    impl_->texts.clear();
  }
  impl_->finished = true;
  impl_->done.cancel();
}

asio::awaitable<void> OutgoingQueue::finished() {
  while (!impl_->finished) {
    impl_->done.expires_at(asio::steady_timer::time_point::max());
    co_await impl_->done.async_wait(detail::nothrow);
  }
}

}  // namespace net
