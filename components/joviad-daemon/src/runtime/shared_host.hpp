// The shared state and the strand that owns it. Every hold runs on the
// strand to completion and never awaits, so holds never interleave.
#pragma once

#include <cassert>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "joviad/daemon/host/shared.hpp"

namespace joviad::daemon {

class SharedHost : public std::enable_shared_from_this<SharedHost> {
 public:
  using Hold = std::function<void(Shared&)>;

  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  SharedHost(Strand strand, std::unique_ptr<Shared> shared) : strand_(std::move(strand)), shared_(std::move(shared)) {}

  // Runs `f(shared)` on the strand; the caller resumes on its own executor
  // with the result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, Shared&>> hold(F f) {
    using Result = std::invoke_result_t<F&, Shared&>;
    return boost::asio::co_spawn(
        strand_, [this, f = std::move(f)]() mutable -> boost::asio::awaitable<Result> { co_return f(*shared_); },
        boost::asio::use_awaitable);
  }

  // Runs `f(shared)` at once, for a coroutine that runs on strand() itself.
  template <class F>
  std::invoke_result_t<F&, Shared&> here(F f) {
    assert(strand_.running_in_this_thread());
    return f(*shared_);
  }
  const Strand& strand() const { return strand_; }

  // The same without waiting for it (any thread of the runtime). The handler
  // keeps the host alive: nothing else need outlive it.
  template <class F>
  void post(F f) {
    boost::asio::post(strand_, [self = shared_from_this(), f = std::move(f)]() mutable { f(*self->shared_); });
  }

  // `post` for threads outside the runtime. It keeps no hold on the shared
  // state, and after close_posters() its holds are dropped, so such a
  // thread never touches the runtime after the night.
  std::function<void(Hold)> poster() {
    return [gate = gate_, host = weak_from_this()](Hold hold) {
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
      if (auto alive = host.lock()) alive->post(std::move(hold));
    };
  }
  void close_posters() {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
  }

 private:
  struct Gate {
    std::mutex mutex;
    bool open = true;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  Strand strand_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace joviad::daemon
