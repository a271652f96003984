#include "joviad/daemon/host_services.hpp"

#include <thread>

#include <fmt/core.h>

namespace joviad::daemon {

namespace {

class PlatformServices final : public HostServices {
 public:
  std::optional<int> frontmost_pid() override { return std::nullopt; }
  void restore_frontmost(int) override {}
  void control_music(const std::string&, protocol::MediaAction) override {}
  void resume_last_music() override {}
  std::expected<void, std::string> open_recovery() override {
    return std::unexpected("no browser to open on this platform");
  }
};

const char* action_name(protocol::MediaAction action) {
  switch (action) {
    case protocol::MediaAction::PlayPause: return "play_pause";
    case protocol::MediaAction::NextTrack: return "next_track";
    case protocol::MediaAction::PreviousTrack: return "previous_track";
    case protocol::MediaAction::Resume: return "resume";
  }
  return "?";
}

}  // namespace

std::shared_ptr<HostServices> platform_services() { return std::make_shared<PlatformServices>(); }

void run_later_on_thread(std::chrono::milliseconds delay, std::function<void()> work) {
  std::thread([delay, work = std::move(work)] {
    std::this_thread::sleep_for(delay);
    work();
  }).detach();
}

std::optional<int> RecordingServices::frontmost_pid() { return frontmost; }
void RecordingServices::restore_frontmost(int pid) { note(fmt::format("restore {}", pid)); }
void RecordingServices::control_music(const std::string& application, protocol::MediaAction action) {
  note(fmt::format("music {} {}", application, action_name(action)));
}
void RecordingServices::resume_last_music() { note("resume"); }
std::expected<void, std::string> RecordingServices::open_recovery() {
  note("recovery");
  return {};
}

std::vector<std::string> RecordingServices::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingServices::note(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

}  // namespace joviad::daemon
