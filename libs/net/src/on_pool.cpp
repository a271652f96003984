// The wait for a job on the pool for blocking work: a channel of one slot
// carries the job's end from the pool thread to the awaiting coroutine.
#include "net/on_pool.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace net::detail {

namespace {

namespace asio = boost::asio;

// How the job ended: a failed code when it never ran, else what it threw.
// Its one slot keeps the message when the job ends before the wait begins.
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;

// The job's side of the channel: tells the waiter once, after the job ran,
// or from its destructor when the pool drops the job unrun. The channel
// belongs to the waiter's execution context, so it is only touched there:
// the message is posted to the waiter's executor, and the job holds the
// channel weakly, as a waiter that stopped waiting has let it go.
class Delivery {
 public:
  Delivery(const std::shared_ptr<Done>& done, asio::any_io_executor waiter) : done_(done), waiter_(std::move(waiter)) {}
  Delivery(Delivery&& other) noexcept
      : done_(std::move(other.done_)), waiter_(std::move(other.waiter_)), sent_(std::exchange(other.sent_, true)) {}
  Delivery& operator=(Delivery&&) = delete;
  ~Delivery() {
    if (!sent_) send(asio::error::operation_aborted, nullptr);
  }

  void ran(std::exception_ptr thrown) { send(boost::system::error_code{}, std::move(thrown)); }

 private:
  void send(boost::system::error_code code, std::exception_ptr thrown) {
    sent_ = true;
    if (done_.expired()) return;
    asio::post(waiter_, [done = std::move(done_), code, thrown = std::move(thrown)] {
      if (auto channel = done.lock()) channel->try_send(code, thrown);
    });
  }

  std::weak_ptr<Done> done_;
  asio::any_io_executor waiter_;
  bool sent_ = false;
};

}  // namespace

asio::awaitable<void> run_on_pool(asio::any_io_executor pool, std::move_only_function<void()> work) {
  if (!pool) {
    work();
    co_return;
  }
  auto waiter = co_await asio::this_coro::executor;
  auto done = std::make_shared<Done>(waiter, 1);
  asio::post(pool, [work = std::move(work), delivery = Delivery(done, waiter)]() mutable {
    std::exception_ptr thrown;
    try {
      work();
    } catch (...) {
      thrown = std::current_exception();
    }
    work = nullptr;  // what the job held goes here, before the waiter resumes
    delivery.ran(thrown);
  });
  auto [code, thrown] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  // A cancelled wait ends with the channel's own code; both ways the job's
  // outcome is lost, which the caller knows as operation_aborted.
  if (code) throw boost::system::system_error(asio::error::operation_aborted);
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace net::detail
