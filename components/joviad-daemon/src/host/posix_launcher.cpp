// The real process launcher: children started through the platform layer,
// killed when dropped, and reaped on the platform's reaper thread.
#include <optional>

#include "joviad/daemon/posix_launcher.hpp"
#include "platform/process.hpp"

namespace joviad::daemon {

namespace {

class PosixChild final : public ChildProcess {
 public:
  PosixChild(platform::Child child, std::shared_ptr<platform::Reaper> reaper)
      : child_(std::move(child)), reaper_(std::move(reaper)) {}

  // Killed, then waited for on the reaper thread, never here.
  ~PosixChild() override {
    if (!child_) return;
    child_->kill();
    reaper_->adopt(std::move(*child_));
  }

  std::expected<std::optional<ExitStatus>, std::string> try_wait() override {
    auto status = child_->try_wait();
    if (!status) return std::unexpected(status.error().message);
    if (!*status) return std::nullopt;
    return ExitStatus{(*status)->raw};
  }

  void kill() override { child_->kill(); }

  int wait_fd() const override { return child_ ? child_->wait_fd() : -1; }

  // Hands the child to the reaper as it is: a process still running is left
  // to end by itself.
  void reap() && {
    reaper_->adopt(std::move(*child_));
    child_.reset();
  }

 private:
  std::optional<platform::Child> child_;
  std::shared_ptr<platform::Reaper> reaper_;
};

class PosixLauncher final : public ProcessLauncher {
 public:
  std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const SpawnSpec& spec) override {
    auto child = platform::Child::spawn({spec.command, spec.args, spec.cwd, spec.env});
    if (!child) return std::unexpected(child.error().message);
    return std::make_unique<PosixChild>(std::move(*child), reaper_);
  }

  void reap(std::unique_ptr<ChildProcess> child) override {
    if (auto* posix = dynamic_cast<PosixChild*>(child.get())) std::move(*posix).reap();
  }

 private:
  std::shared_ptr<platform::Reaper> reaper_ = std::make_shared<platform::Reaper>();
};

}  // namespace

std::shared_ptr<ProcessLauncher> posix_launcher() { return std::make_shared<PosixLauncher>(); }

}  // namespace joviad::daemon
