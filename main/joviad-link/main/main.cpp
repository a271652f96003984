// joviad-link: opens "joviad://play" links by starting the application's
// main executable with the link, then quits.
#include <string>
#include <vector>

#include "joviad/link/application.hpp"
#include "joviad/link/link_receiver.hpp"
#include "log/log.hpp"
#include "platform/data_dir.hpp"

int main(int argc, char** argv) {
  // The program's one setting from its environment: how it logs.
  logging::init_console(
      logging::console_settings(platform::process_env("SPDLOG_LEVEL"), platform::process_env("NO_COLOR")));
  joviad::link::Application app(std::vector<std::string>(argv + 1, argv + argc));
  joviad::link::LinkReceiver receiver(joviad::link::system_services());
  app.set_delegate(&receiver);
  app.run();
  return 0;
}
