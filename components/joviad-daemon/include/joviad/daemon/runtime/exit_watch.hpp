// Hearing that a child process ended without asking it over and over: its
// wait descriptor is watched on the runtime, and a launcher does so for
// every child it starts.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "joviad/daemon/host/processes.hpp"

namespace joviad::daemon {

// Calls `ended` once, on `executor`, when `fd` (a process's wait descriptor)
// becomes readable: soon when it already is. The watch keeps a copy of the
// descriptor, so the caller may close its own at any time. A descriptor that
// cannot be watched is logged and `ended` is never called.
void watch_end(const boost::asio::any_io_executor& executor, int fd, std::function<void()> ended);

// A launcher that starts children with `inner` and calls `ended` on
// `executor` each time one of them ends (one that gives no wait descriptor
// is not watched). The children are `inner`'s own, and so is reaping them.
std::shared_ptr<ProcessLauncher> watching_launcher(std::shared_ptr<ProcessLauncher> inner,
                                                   boost::asio::any_io_executor executor,
                                                   std::function<void()> ended);

}  // namespace joviad::daemon
