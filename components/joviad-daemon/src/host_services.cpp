/*
 * Supplies the default HostServices, in which the focus and music calls do nothing and only
 * opening the recovery page does work.
 */
#include "joviad/daemon/host_services.hpp"

#include "joviad/local_web/host_lobby/host_lobby.hpp"

namespace joviad::daemon {

namespace {

class PlatformServices final : public HostServices {
 public:
  // With no pid to return to, Shared::launch schedules no give-back of the screen.
  std::optional<int> frontmost_pid() override { return std::nullopt; }
  void restore_frontmost(int) override {}
  void control_music(const std::string&, protocol::MediaAction) override {}
  void resume_last_music() override {}
  std::expected<void, Error> open_recovery() override {
    auto opened = local_web::host_lobby::open_recovery();
    if (!opened) return std::unexpected(Error{ErrorKind::io, opened.error().text});
    return {};
  }
};

}  // namespace

std::shared_ptr<HostServices> platform_services() { return std::make_shared<PlatformServices>(); }

}  // namespace joviad::daemon
