/*
 * Wraps a process launcher so that a callback runs when a spawned child ends, instead of the
 * caller polling for it. A successful spawn passes the child's wait descriptor to watch_end, which
 * waits on the given executor for it to turn readable. Reaping and the other calls go straight to
 * the inner launcher.
 */
#include "joviad/daemon/runtime/exit_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "log_targets.hpp"

namespace joviad::daemon {

namespace asio = boost::asio;

namespace {

const logging::Logger& log = daemon_log();

class WatchingLauncher final : public ProcessLauncher {
 public:
  WatchingLauncher(std::shared_ptr<ProcessLauncher> inner, asio::any_io_executor executor,
                   std::function<void()> ended)
      : inner_(std::move(inner)), executor_(std::move(executor)), ended_(std::move(ended)) {}

  std::expected<std::unique_ptr<ChildProcess>, Error> spawn(const SpawnSpec& spec) override {
    auto child = inner_->spawn(spec);
    // A child with a negative wait_fd is still returned, but its end never triggers the callback.
    if (child && (*child)->wait_fd() >= 0) watch_end(executor_, (*child)->wait_fd(), ended_);
    return child;
  }

  void reap(std::unique_ptr<ChildProcess> child, std::function<void(const ExitStatus&)> ended) override {
    inner_->reap(std::move(child), std::move(ended));
  }
  void finish() override { inner_->finish(); }
  void record_in(const std::filesystem::path& folder) override { inner_->record_in(folder); }

 private:
  std::shared_ptr<ProcessLauncher> inner_;
  asio::any_io_executor executor_;
  // Copied into each child's watch, so it must stand being called many times.
  std::function<void()> ended_;
};

}  // namespace

void watch_end(const asio::any_io_executor& executor, int fd, std::function<void()> ended) {
  // The stream descriptor closes what it holds, so it gets a duplicate and the child's own fd
  // stays open. Close-on-exec keeps the duplicate out of programs started later.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  auto descriptor = std::make_shared<asio::posix::stream_descriptor>(executor);
  // If assign fails, the descriptor has not taken the copy, which must be closed by hand.
  boost::system::error_code error;
  if (copy < 0) {
    error.assign(errno, boost::system::system_category());
  } else if (descriptor->assign(copy, error); error) {
    ::close(copy);
  }
  if (error) {
    log.warn({{"error", error.message()}}, "cannot watch a child process for its end");
    return;
  }
  // Called once however the wait ends: readable, cut short below, or failed.
  descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                         [descriptor, ended = std::move(ended)](const boost::system::error_code&) { ended(); });
  // The runtime is told of readiness only once: an end that came before the
  // wait above was queued may have been told already, and no one waited.
  pollfd probe{copy, POLLIN, 0};
  // With a timeout of 0 poll returns at once. Cancelling completes a pending wait with an error
  // the handler ignores, so `ended` still runs; if the wait has already completed, cancel changes
  // nothing.
  if (::poll(&probe, 1, 0) > 0) descriptor->cancel();
}

std::shared_ptr<ProcessLauncher> watching_launcher(std::shared_ptr<ProcessLauncher> inner,
                                                   asio::any_io_executor executor, std::function<void()> ended) {
  return std::make_shared<WatchingLauncher>(std::move(inner), std::move(executor), std::move(ended));
}

}  // namespace joviad::daemon
