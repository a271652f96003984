// joviad-daemon: the host of a couch game night.
#include <string>
#include <vector>

#include "joviad/daemon/runtime.hpp"

namespace {

// Until the platform's process launcher is wired in, every launch fails
// with this text and is recorded as a game that failed to start.
class NoLauncher final : public joviad::daemon::ProcessLauncher {
 public:
  std::expected<std::unique_ptr<joviad::daemon::ChildProcess>, std::string> spawn(
      const joviad::daemon::SpawnSpec&) override {
    return std::unexpected("this build cannot start processes");
  }
  void reap(std::unique_ptr<joviad::daemon::ChildProcess>) override {}
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return joviad::daemon::daemon_main(args, std::make_shared<NoLauncher>());
}
