// The wait for blocking work: what the job gives or throws reaches the
// waiter on its own executor; a cancelled wait and a pool that drops the job
// end the wait at once, and the job's result goes on the pool.
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "net/on_pool.hpp"

namespace net {
namespace {

namespace asio = boost::asio;

// What one wait ended with, as text: the job's text ("value" for another
// result), "threw: <what>", or "aborted" for operation_aborted; "<pending>"
// while it waits.
struct Ended {
  std::string text = "<pending>";
  std::thread::id resumed_on;
};

template <class Job>
asio::awaitable<void> wait_for(asio::any_io_executor pool, Job job, Ended& ended) {
  try {
    auto result = co_await on_pool(std::move(pool), std::move(job));
    if constexpr (std::is_same_v<decltype(result), std::string>) ended.text = std::move(result);
    else ended.text = "value";
  } catch (const boost::system::system_error& e) {
    ended.text = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  } catch (const std::exception& e) {
    ended.text = std::string("threw: ") + e.what();
  }
  ended.resumed_on = std::this_thread::get_id();
}

// A result that notes the thread it was destroyed on.
struct Noted {
  std::shared_ptr<std::atomic<std::thread::id>> destroyed_on;
  ~Noted() {
    if (destroyed_on) *destroyed_on = std::this_thread::get_id();
  }
  explicit Noted(std::shared_ptr<std::atomic<std::thread::id>> on) : destroyed_on(std::move(on)) {}
  Noted(Noted&& other) noexcept : destroyed_on(std::move(other.destroyed_on)) {}
};

TEST(OnPool, TheJobsValueOrExceptionReachesTheWaiterOnItsOwnExecutor) {
  asio::io_context io;
  asio::thread_pool pool(2);
  const auto here = std::this_thread::get_id();
  std::thread::id ran_on;
  Ended value, thrown, in_place;
  asio::co_spawn(io, wait_for(pool.get_executor(), [&] {
    ran_on = std::this_thread::get_id();
    return std::string("done");
  }, value), asio::detached);
  asio::co_spawn(io, wait_for(pool.get_executor(), []() -> std::string { throw std::runtime_error("disk gone"); },
                              thrown), asio::detached);
  asio::co_spawn(io, wait_for(asio::any_io_executor{}, [&] { return std::string(std::this_thread::get_id() == here ? "here" : "elsewhere"); },
                              in_place), asio::detached);
  io.run();
  EXPECT_EQ(value.text, "done");
  EXPECT_NE(ran_on, here);
  EXPECT_EQ(value.resumed_on, here);
  EXPECT_EQ(thrown.text, "threw: disk gone");
  EXPECT_EQ(thrown.resumed_on, here);
  EXPECT_EQ(in_place.text, "here");  // no pool: in place
}

TEST(OnPool, ACancelledWaitEndsAtOnceAndTheResultIsDroppedOnThePool) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto destroyed_on = std::make_shared<std::atomic<std::thread::id>>();
  std::atomic<std::thread::id> pool_thread;
  Ended ended;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, wait_for(pool.get_executor(), [&, released] {
    pool_thread = std::this_thread::get_id();
    released.wait();
    Noted result(destroyed_on);
    return result;
  }, ended), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  EXPECT_EQ(ended.text, "<pending>");
  cancel.emit(asio::cancellation_type::terminal);
  io.run();  // ends without the job: nothing else keeps it running
  EXPECT_EQ(ended.text, "aborted");
  release.set_value();
  pool.join();
  EXPECT_EQ(*destroyed_on, pool_thread.load());
}

TEST(OnPool, APoolThatDropsTheJobEndsTheWait) {
  asio::io_context io;
  auto pool = std::make_unique<asio::thread_pool>(1);
  std::promise<void> release;
  asio::post(*pool, [released = release.get_future().share()] { released.wait(); });
  bool ran = false;
  Ended ended;
  asio::co_spawn(io, wait_for(pool->get_executor(), [&] {
    ran = true;
    return std::string("ran");
  }, ended), asio::detached);
  io.poll();
  pool->stop();
  release.set_value();
  pool.reset();  // joins the one busy thread, then drops the queued job
  io.run();
  EXPECT_FALSE(ran);
  EXPECT_EQ(ended.text, "aborted");
}

}  // namespace
}  // namespace net
