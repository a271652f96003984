// The real process launcher: every child started in a process group of its
// own, stopped with that group and with whatever carries its mark, and
// reaped on the platform's reaper thread.
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "joviad/daemon/host/posix_launcher.hpp"
#include "joviad/daemon/host/run_record.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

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

// The one thread that starts every child. The kernel's parent-death signal
// follows the thread that started a process, so they are all started from
// this one, which lives as long as the launcher; it writes each start down
// in the run record afterwards, while the caller goes on.
class Starter {
 public:
  using Job = std::function<void()>;

  Starter() : thread_(platform::start_named_thread("game-starter", [this](std::stop_token stop) { run(stop); })) {}
  ~Starter() {
    thread_.request_stop();
    ready_.notify_all();
  }

  void post(Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        if (!ready_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Job> jobs_;
  std::jthread thread_;  // last: started once the rest is in place
};

class PosixLauncher final : public ProcessLauncher {
 public:
  std::expected<std::unique_ptr<ChildProcess>, Error> spawn(const SpawnSpec& spec) override {
    platform::SpawnOptions options{spec.command, spec.args, spec.cwd, spec.env};
    options.own_group = true;
    options.mark = spec.mark;
    options.die_with_starter = true;
    std::promise<std::expected<platform::Child, platform::Error>> started;
    auto result = started.get_future();
    starter_.post([&options, &started, mark = spec.mark, record = record_.get()] {
      auto child = platform::Child::spawn(options);
      const pid_t leader = child ? child->pid() : 0;
      started.set_value(std::move(child));
      // `options` and `started` are gone once the value is set.
      if (leader != 0 && record && mark) record->started(leader, *mark);
    });
    auto child = result.get();
    if (!child) return std::unexpected(Error::from_platform(child.error()));
    return std::make_unique<PosixChild>(std::move(*child), reaper_);
  }

  void reap(std::unique_ptr<ChildProcess> child, std::function<void(const ExitStatus&)> ended) override {
    if (auto* posix = dynamic_cast<PosixChild*>(child.get())) std::move(*posix).reap(std::move(ended));
  }

  void finish() override { reaper_->finish(kFinishBound); }

  void record_in(const std::filesystem::path& folder) override { record_ = RunRecord::open(folder); }

 private:
  std::shared_ptr<platform::Reaper> reaper_ = std::make_shared<platform::Reaper>(kGrace);
  std::unique_ptr<RunRecord> record_;
  Starter starter_;  // last: its thread ends before the rest goes
};

}  // namespace

std::shared_ptr<ProcessLauncher> posix_launcher() { return std::make_shared<PosixLauncher>(); }

}  // namespace joviad::daemon
