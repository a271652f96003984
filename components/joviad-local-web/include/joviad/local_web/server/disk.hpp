// Waiting for the disk from a task of the web server without holding up the
// event loop's thread: a write handed to a serial writer is awaited here;
// other blocking work goes through net::on_pool.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "platform/serial_writer.hpp"

namespace joviad::local_web {

// Resumes once the writer put the content of `ticket` on disk, or a newer
// one (true), or that write failed or there is no writer (false). Await it
// with no lock held.
boost::asio::awaitable<bool> written(std::shared_ptr<platform::SerialFileWriter> writer, std::uint64_t ticket);

}  // namespace joviad::local_web
