// Blocking work (HTTP exchanges, file reads) awaited from a coroutine.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "http/client.hpp"

namespace joviad::local_web::cloud {

namespace detail {
// Where the job's thread leaves its outcome; the timer is the caller's
// wake-up, cancelled once the outcome is in.
template <class T>
struct Pending {
  explicit Pending(const boost::asio::any_io_executor& executor)
      : done(executor, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer done;
  std::optional<T> outcome;
};
}  // namespace detail

// Runs `job` on `blocking` (the process's one pool for blocking work; none:
// in place) and resumes the caller with its outcome on the caller's
// executor. When the caller's wait is cancelled (a time budget ran out), the
// wait ends with operation_aborted thrown and the job finishes unseen:
// nothing of it reaches the caller.
template <class T>
boost::asio::awaitable<T> elsewhere(boost::asio::any_io_executor blocking, std::function<T()> job) {
  namespace asio = boost::asio;
  if (!blocking) co_return job();
  auto executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<detail::Pending<T>>(executor);
  // The job holds the waiter weakly: a caller that is gone is not woken.
  asio::post(blocking, [weak = std::weak_ptr<detail::Pending<T>>(pending), executor, job = std::move(job)]() mutable {
    T outcome = job();
    if (weak.expired()) return;
    asio::post(executor, [weak = std::move(weak), outcome = std::move(outcome)]() mutable {
      auto waiter = weak.lock();
      if (!waiter) return;
      waiter->outcome = std::move(outcome);
      waiter->done.cancel();
    });
  });
  boost::system::error_code ignored;
  co_await pending->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (!pending->outcome) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*pending->outcome);
}

// One HTTP exchange on `blocking` (see elsewhere).
inline boost::asio::awaitable<std::expected<http::Response, http::Error>> perform_elsewhere(
    boost::asio::any_io_executor blocking, std::shared_ptr<const http::Client> client, http::Request request) {
  std::function<std::expected<http::Response, http::Error>()> job =
      [client = std::move(client), request = std::move(request)] { return client->perform(request); };
  return elsewhere(std::move(blocking), std::move(job));
}

}  // namespace joviad::local_web::cloud
