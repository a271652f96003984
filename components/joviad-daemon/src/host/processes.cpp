#include "joviad/daemon/processes.hpp"
#include "platform/process.hpp"

namespace joviad::daemon {

std::string ExitStatus::display() const { return platform::WaitStatus{raw}.display(); }

std::map<std::string, std::string> launch_environment(const LaunchContext& context, const protocol::LaunchSpec& spec,
                                                      const std::string& game, bool is_lobby,
                                                      const std::string& token) {
  auto env = context.host_env;
  if (is_lobby && context.host_app_id) {
    env["JOVIAD_APP_ID"] = *context.host_app_id;
  } else {
    env.erase("JOVIAD_APP_ID");
  }
  for (const auto& [name, value] : spec.env) env[name] = value;
  env["JOVIAD"] = std::string("1");  // a std::string: GCC 12 warns falsely on assigning the literal
  env["JOVIAD_ADDR"] = context.addr;
  env["JOVIAD_GAME_ID"] = game;
  env["JOVIAD_TOKEN"] = token;
  if (context.overlay_url) env["JOVIAD_OVERLAY_URL"] = *context.overlay_url;
  return env;
}

}  // namespace joviad::daemon
