/*
 * Runs a program as a queue of timed blocks on the calling thread. run() tells the delegate of the
 * launch, hands it the arguments that look like links, then runs blocks until the queue is empty
 * or the application is terminated. A running block may queue further blocks.
 */
#include "joviad/link/application.hpp"

#include <algorithm>
#include <iterator>
#include <thread>
#include <tuple>
#include <utility>

namespace joviad::link {

void sleep_until(platform::Clock::MonotonicTime deadline) { std::this_thread::sleep_until(deadline); }

Application::Application(std::vector<std::string> arguments, platform::Clock& clock, WaitUntil wait_until)
    : arguments_(std::move(arguments)), clock_(clock), wait_until_(std::move(wait_until)) {}

void Application::after(std::chrono::nanoseconds delay, std::function<void()> block) {
  queue_.push_back({clock_.monotonic() + delay, scheduled_++, std::move(block)});
}

void Application::run() {
  if (delegate_) delegate_->did_finish_launching(*this);
  std::vector<std::string> links;
  std::copy_if(arguments_.begin(), arguments_.end(), std::back_inserter(links),
               [](const std::string& argument) { return !argument.starts_with('-'); });
  if (delegate_ && !terminated_ && !links.empty()) delegate_->open_urls(*this, links);

  while (!terminated_ && !queue_.empty()) {
    auto next = std::min_element(queue_.begin(), queue_.end(), [](const Scheduled& a, const Scheduled& b) {
      return std::tie(a.due, a.order) < std::tie(b.due, b.order);
    });
    // The wait is followed by a fresh look at queue and clock, so a wait that ends early is simply
    // repeated.
    if (clock_.monotonic() < next->due) {
      wait_until_(next->due);
      continue;
    }
    // Taken out before the call, because a block that calls after() may reallocate queue_ and
    // invalidate next.
    auto block = std::move(next->block);
    queue_.erase(next);
    block();
  }
}

}  // namespace joviad::link
