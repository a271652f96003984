// joviad-daemon: the host of a couch game night.
#include <string>
#include <vector>

#include "joviad/daemon/runtime/daemon_main.hpp"
#include "joviad/daemon/host/posix_launcher.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return joviad::daemon::daemon_main(args, joviad::daemon::posix_launcher());
}
