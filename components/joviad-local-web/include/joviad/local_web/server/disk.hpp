// Waiting for the disk from a task of the web server without holding up the
// event loop's thread: the work runs where it may block, the task resumes
// once it is done.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/serial_writer.hpp"

namespace joviad::local_web {

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_job(F job) {
  co_return job();
}
}  // namespace detail

// Runs `job` on `blocking` (the process's pool for blocking work) and
// resumes with its result; none: runs it in place. The job must not throw.
// Not a coroutine itself: the job is moved into the one that runs it.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> elsewhere(boost::asio::any_io_executor blocking, F job) {
  if (!blocking) return detail::run_job(std::move(job));
  return boost::asio::co_spawn(blocking, detail::run_job(std::move(job)), boost::asio::use_awaitable);
}

// Resumes once the writer put the content of `ticket` on disk, or a newer
// one (true), or that write failed or there is no writer (false). Await it
// with no lock held.
boost::asio::awaitable<bool> written(std::shared_ptr<platform::SerialFileWriter> writer, std::uint64_t ticket);

}  // namespace joviad::local_web
