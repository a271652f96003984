// The shared state and the strand that owns it. Every hold runs on the
// strand to completion and never awaits, so holds never interleave.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "joviad/daemon/shared.hpp"

namespace joviad::daemon {

class SharedHost {
 public:
  SharedHost(boost::asio::io_context& io, std::unique_ptr<Shared> shared)
      : strand_(boost::asio::make_strand(io)), shared_(std::move(shared)) {}

  // Runs `f(shared)` on the strand; the caller resumes on its own executor
  // with the result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, Shared&>> hold(F f) {
    using Result = std::invoke_result_t<F&, Shared&>;
    return boost::asio::co_spawn(
        strand_, [this, f = std::move(f)]() mutable -> boost::asio::awaitable<Result> { co_return f(*shared_); },
        boost::asio::use_awaitable);
  }

  // The same without waiting for it (any thread).
  template <class F>
  void post(F f) {
    boost::asio::post(strand_, [this, f = std::move(f)]() mutable { f(*shared_); });
  }

 private:
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace joviad::daemon
