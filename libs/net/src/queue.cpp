// The outgoing queue. Producers on any thread append under a mutex; the
// writer, on its strand, sleeps on a timer. When the writer said it is
// waiting, a producer posts one handler to that strand, which writes what
// is queued at once if the connection takes it without waiting, and
// otherwise cancels the timer so that the writer wakes. The reader, on the
// same strand, sleeps on a second timer while too much is unsent; the
// writer wakes it as batches are written.
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "detail.hpp"
#include "platform/free_memory.hpp"

namespace net {

namespace asio = boost::asio;

namespace {

// Freeing at least this much at once asks for the freed memory to go back
// to the system: a burst for a slow peer should not stay resident after it.
// The trim is made off this path, at most every few seconds: a large
// broadcast frees this much every time.
constexpr std::size_t kTrimAfter = 1024 * 1024;

// Drops the texts; when that frees a large amount (texts no other queue
// still holds), asks for free memory to be returned to the system.
void release(std::vector<SharedText>& texts) {
  std::size_t freed = 0;
  for (const auto& text : texts) {
    if (text && text.use_count() == 1) freed += text->size();
  }
  texts.clear();
  if (freed >= kTrimAfter) platform::return_free_memory_soon();
}

}  // namespace

struct OutgoingQueue::Impl {
  Impl(asio::any_io_executor executor, QueueLimits limits)
      : writer(executor), wake(executor), room(executor), done(executor), limits(limits) {}

  struct Entry {
    SharedText text;  // none once a newer snapshot replaced it
    TextKind kind;
  };

  asio::any_io_executor writer;
  asio::steady_timer wake;  // the writer sleeps on it while there is nothing to write
  asio::steady_timer room;  // the reader sleeps on it while too much is unsent
  asio::steady_timer done;  // finished() sleeps on it
  const QueueLimits limits;
  std::function<void()> stop;  // set before any push, then only read
  std::function<OutgoingQueue::Written(std::span<const SharedText>)> write_now;  // likewise
  std::vector<SharedText> batch;  // being written; on the writer strand only

  mutable std::mutex mutex;
  std::deque<Entry> entries;
  std::optional<std::size_t> snapshot_at;  // the queued snapshot's index in `entries`
  std::size_t queued = 0;                  // bytes in `entries`
  std::size_t in_flight = 0;               // bytes of the batch being written
  bool closed = false;
  bool ended = false;
  bool overflowed = false;
  bool waiting = false;         // the writer sleeps on `wake`
  bool wake_posted = false;     // a handler to write or wake is on its way to the strand
  bool reader_waiting = false;  // the reader sleeps on `room`
  bool finished = false;        // touched on the writer strand only
};

OutgoingQueue::OutgoingQueue(asio::any_io_executor writer, QueueLimits limits)
    : impl_(std::make_shared<Impl>(writer, limits)) {}
OutgoingQueue::~OutgoingQueue() = default;

namespace {

// On the writer strand, with the mutex held: wakes a waiting reader once
// there is room or nothing more will be written.
void wake_reader(OutgoingQueue::Impl& impl) {
  if (!impl.reader_waiting) return;
  bool room = impl.queued + impl.in_flight <= impl.limits.behind_above;
  if (!room && !impl.ended && !impl.overflowed) return;
  impl.reader_waiting = false;
  impl.room.cancel();
}

// On the writer strand, with the mutex held and the writer asleep: hands the
// queued texts to `write_now` and takes out what it wrote. A text it began
// stays first with what is left of it, and is no longer a snapshot that a
// newer one may replace.
void write_queued(OutgoingQueue::Impl& impl, std::vector<SharedText>& dropped) {
  std::vector<SharedText> texts;
  texts.reserve(impl.entries.size());
  for (const auto& entry : impl.entries) {
    if (entry.text) texts.push_back(entry.text);
  }
  auto written = impl.write_now(texts);
  texts.clear();
  std::size_t gone = 0;
  for (std::size_t whole = 0; gone < impl.entries.size(); ++gone) {
    auto& entry = impl.entries[gone];
    if (!entry.text) continue;
    if (whole == written.whole) break;
    ++whole;
    impl.queued -= entry.text->size();
    dropped.push_back(std::move(entry.text));
  }
  impl.entries.erase(impl.entries.begin(), impl.entries.begin() + static_cast<std::ptrdiff_t>(gone));
  if (impl.snapshot_at) {
    if (*impl.snapshot_at < gone) {
      impl.snapshot_at.reset();
    } else {
      *impl.snapshot_at -= gone;
    }
  }
  if (written.rest && !impl.entries.empty()) {
    auto& begun = impl.entries.front();
    impl.queued = impl.queued - begun.text->size() + written.rest->size();
    dropped.push_back(std::move(begun.text));
    begun.text = std::make_shared<const std::string>(std::move(*written.rest));
    if (impl.snapshot_at == 0) impl.snapshot_at.reset();
  }
  wake_reader(impl);
}

// On the writer strand: while the writer sleeps, writes what is queued at
// once when the connection takes it all, and otherwise wakes the writer.
void write_or_wake(const std::shared_ptr<OutgoingQueue::Impl>& impl) {
  std::vector<SharedText> dropped;
  std::unique_lock lock(impl->mutex);
  impl->wake_posted = false;
  if (!impl->waiting) return;  // awake: it takes what is queued itself
  bool open = !impl->closed && !impl->overflowed;
  if (open && impl->write_now && !impl->entries.empty()) write_queued(*impl, dropped);
  if (!open || !impl->entries.empty()) {
    impl->waiting = false;
    impl->wake.cancel();
  }
  lock.unlock();
  release(dropped);
}

// Called with the mutex held; sees to a sleeping writer's texts.
void wake_writer(const std::shared_ptr<OutgoingQueue::Impl>& impl, std::unique_lock<std::mutex>& lock) {
  if (!impl->waiting || impl->wake_posted) return;
  impl->wake_posted = true;
  lock.unlock();
  // Deferred: a producer on a runtime thread has the texts written on that
  // same thread once its own handler returns, instead of waking another one.
  asio::defer(impl->writer, [impl] { write_or_wake(impl); });
}

}  // namespace

void OutgoingQueue::push(std::string text) { push(std::make_shared<const std::string>(std::move(text))); }

void OutgoingQueue::push(SharedText text, TextKind kind) {
  std::vector<SharedText> dropped;
  std::unique_lock lock(impl_->mutex);
  if (impl_->closed || impl_->ended || impl_->overflowed) return;
  std::size_t unsent = impl_->queued + impl_->in_flight;
  if (kind == TextKind::snapshot && impl_->snapshot_at && unsent > impl_->limits.behind_above) {
    auto& older = impl_->entries[*impl_->snapshot_at];
    impl_->queued -= older.text->size();
    unsent -= older.text->size();
    dropped.push_back(std::move(older.text));
  }
  if (unsent > 0 && unsent + text->size() > impl_->limits.max_unsent) {
    impl_->overflowed = true;
    for (auto& entry : impl_->entries) {
      if (entry.text) dropped.push_back(std::move(entry.text));
    }
    impl_->entries.clear();
    impl_->snapshot_at.reset();
    impl_->queued = 0;
    impl_->waiting = false;
    lock.unlock();
    asio::post(impl_->writer, [impl = impl_] {
      if (impl->stop) impl->stop();
      impl->wake.cancel();
      std::lock_guard lock(impl->mutex);
      wake_reader(*impl);
    });
    release(dropped);
    return;
  }
  if (kind == TextKind::snapshot) impl_->snapshot_at = impl_->entries.size();
  impl_->queued += text->size();
  impl_->entries.push_back({std::move(text), kind});
  wake_writer(impl_, lock);
  if (lock.owns_lock()) lock.unlock();
  release(dropped);
}

void OutgoingQueue::close() {
  std::unique_lock lock(impl_->mutex);
  if (impl_->closed) return;
  impl_->closed = true;
  wake_writer(impl_, lock);
}

std::size_t OutgoingQueue::unsent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queued + impl_->in_flight;
}

bool OutgoingQueue::overflowed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->overflowed;
}

Error OutgoingQueue::overflow_error() const {
  return Error{ErrorKind::io, fmt::format("more than {} bytes waiting to be sent", impl_->limits.max_unsent)};
}

asio::awaitable<void> OutgoingQueue::wait_for_room() {
  while (true) {
    {
      std::lock_guard lock(impl_->mutex);
      bool room = impl_->queued + impl_->in_flight <= impl_->limits.behind_above;
      if (room || impl_->ended || impl_->overflowed) co_return;
      impl_->reader_waiting = true;
      impl_->room.expires_at(asio::steady_timer::time_point::max());
    }
    co_await impl_->room.async_wait(detail::nothrow);
  }
}

void OutgoingQueue::on_overflow(std::function<void()> stop) { impl_->stop = std::move(stop); }

void OutgoingQueue::write_at_once(std::function<Written(std::span<const SharedText>)> write) {
  impl_->write_now = std::move(write);
}

asio::awaitable<const std::vector<SharedText>*> OutgoingQueue::take() {
  auto& batch = impl_->batch;
  release(batch);
  while (true) {
    {
      std::lock_guard lock(impl_->mutex);
      impl_->in_flight = 0;
      if (!impl_->overflowed && !impl_->entries.empty()) {
        batch.reserve(impl_->entries.size());
        for (auto& entry : impl_->entries) {
          if (entry.text) batch.push_back(std::move(entry.text));
        }
        impl_->entries.clear();
        impl_->snapshot_at.reset();
        impl_->in_flight = std::exchange(impl_->queued, 0);
        wake_reader(*impl_);
        co_return &batch;
      }
      wake_reader(*impl_);
      if (impl_->closed || impl_->overflowed) co_return nullptr;
      impl_->waiting = true;
      // The wait below starts before this coroutine yields the strand, so a
      // wake-up posted to the strand always finds it.
      impl_->wake.expires_at(asio::steady_timer::time_point::max());
    }
    co_await impl_->wake.async_wait(detail::nothrow);
  }
}

void OutgoingQueue::end_writer() {
  std::vector<SharedText> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->ended = true;
    for (auto& entry : impl_->entries) {
      if (entry.text) dropped.push_back(std::move(entry.text));
    }
    impl_->entries.clear();
    impl_->snapshot_at.reset();
    impl_->queued = 0;
    impl_->in_flight = 0;
    wake_reader(*impl_);
  }
  for (auto& text : impl_->batch) dropped.push_back(std::move(text));
  impl_->batch.clear();
  release(dropped);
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
