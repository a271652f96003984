/*
 * Turns the file writer's completion callback into something a coroutine can await: whether the
 * write behind a ticket landed.
 */
#include "joviad/local_web/server/disk.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

namespace joviad::local_web {

namespace asio = boost::asio;

asio::awaitable<bool> written(std::shared_ptr<platform::SerialFileWriter> writer, std::uint64_t ticket) {
  if (!writer) co_return false;
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  // The callback shares ownership of the channel, and its one-slot buffer keeps a result that
  // arrives before the receive below has started.
  auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  writer->when_written(ticket, [signal](bool landed) { signal->try_send(boost::system::error_code{}, landed); });
  co_return co_await signal->async_receive(asio::use_awaitable);
}

}  // namespace joviad::local_web
