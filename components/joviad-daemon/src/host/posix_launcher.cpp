// The real process launcher: every child started in a process group of its
// own, stopped with that group, and reaped on the platform's reaper thread.
#include <optional>

#include "joviad/daemon/host/posix_launcher.hpp"
#include "platform/process.hpp"

namespace joviad::daemon {

namespace {

// Stopping: SIGTERM to the group, SIGKILL to what is left after this.
constexpr auto kGrace = platform::Reaper::kGrace;
// How long the end of the host waits for stopped groups beyond their grace.
constexpr auto kFinishBound = kGrace + std::chrono::seconds(3);

class PosixChild final : public ChildProcess {
 public:
  PosixChild(platform::Child child, std::shared_ptr<platform::Reaper> reaper)
      : child_(std::move(child)), reaper_(std::move(reaper)) {}

  // Stopped, then waited for on the reaper thread, never here.
  ~PosixChild() override {
    if (!child_) return;
    child_->terminate(kGrace);
    reaper_->adopt(std::move(*child_));
  }

  std::expected<std::optional<ExitStatus>, Error> try_wait() override {
    auto status = child_->try_wait();
    if (!status) return std::unexpected(Error::from_platform(status.error()));
    if (!*status) return std::nullopt;
    return ExitStatus{(*status)->raw};
  }

  void kill() override { child_->terminate(kGrace); }

  int wait_fd() const override { return child_ ? child_->wait_fd() : -1; }

  // Hands the child to the reaper as it is: a process still running and
  // not stopped is left to end by itself.
  void reap(std::function<void(const ExitStatus&)> ended) && {
    std::function<void(const platform::WaitStatus&)> told;
    if (ended) told = [ended = std::move(ended)](const platform::WaitStatus& status) { ended(ExitStatus{status.raw}); };
    reaper_->adopt(std::move(*child_), std::move(told));
    child_.reset();
  }

 private:
  std::optional<platform::Child> child_;
  std::shared_ptr<platform::Reaper> reaper_;
};

class PosixLauncher final : public ProcessLauncher {
 public:
  std::expected<std::unique_ptr<ChildProcess>, Error> spawn(const SpawnSpec& spec) override {
    platform::SpawnOptions options{spec.command, spec.args, spec.cwd, spec.env};
    options.own_group = true;
    auto child = platform::Child::spawn(options);
    if (!child) return std::unexpected(Error::from_platform(child.error()));
    return std::make_unique<PosixChild>(std::move(*child), reaper_);
  }

  void reap(std::unique_ptr<ChildProcess> child, std::function<void(const ExitStatus&)> ended) override {
    if (auto* posix = dynamic_cast<PosixChild*>(child.get())) std::move(*posix).reap(std::move(ended));
  }

  void finish() override { reaper_->finish(kFinishBound); }

 private:
  std::shared_ptr<platform::Reaper> reaper_ = std::make_shared<platform::Reaper>(kGrace);
};

}  // namespace

std::shared_ptr<ProcessLauncher> posix_launcher() { return std::make_shared<PosixLauncher>(); }

}  // namespace joviad::daemon
