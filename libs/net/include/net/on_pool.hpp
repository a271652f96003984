// Blocking work awaited from a coroutine: `co_await net::on_pool(pool, job)`
// runs `job` on the pool for blocking work (file reads, HTTP exchanges,
// outside programs) and resumes the awaiting coroutine with what it returned.
// The one way the process's coroutines wait for that pool.
//
// The contract:
// - The awaiting coroutine resumes on its own executor (the one
//   `this_coro::executor` gives), never on a pool thread, whichever way the
//   wait ends.
// - A null `pool` runs `job` in place, on the awaiting coroutine's thread.
// - An exception `job` throws is rethrown in the awaiting coroutine.
// - A cancelled wait (the awaiting coroutine's cancellation slot fires: a
//   race it lost, a time budget that ran out) ends at once with
//   boost::system::system_error(operation_aborted). `job` is not stopped,
//   since blocking work cannot be cut from outside (a stop token it holds
//   is how): it runs to its end on the pool, and its result is destroyed
//   there, unseen.
// - A pool that is stopped and destroyed before it ran `job` drops it: the
//   wait ends with system_error(operation_aborted) too, provided the awaiting
//   coroutine's executor still runs.
// - What `job` holds (its captures) is destroyed on the pool thread before
//   the awaiting coroutine resumes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace net {

namespace detail {
// Runs `work` on `pool` as on_pool describes; its outcome is what `work`
// leaves where it writes.
boost::asio::awaitable<void> run_on_pool(boost::asio::any_io_executor pool, std::move_only_function<void()> work);

// The job that runs `job` and keeps its result in `result` (built outside a
// coroutine, where GCC 12 handles the lambda's captures correctly).
template <class Job, class R>
std::move_only_function<void()> keeping_result(Job job, std::shared_ptr<std::optional<R>> result) {
  return [job = std::move(job), result = std::move(result)]() mutable { result->emplace(job()); };
}
}  // namespace detail

template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> on_pool(boost::asio::any_io_executor pool, Job job) {
  using R = std::invoke_result_t<Job&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_on_pool(std::move(pool), std::move(job));
  } else {
    auto result = std::make_shared<std::optional<R>>();
    co_await detail::run_on_pool(std::move(pool), detail::keeping_result(std::move(job), result));
    co_return std::move(**result);
  }
}

}  // namespace net
