// joviad-daemon: the host of a couch game night.
#include <string>
#include <vector>

#include "joviad/daemon/processes.hpp"
#include "joviad/daemon/runtime.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return joviad::daemon::daemon_main(args, joviad::daemon::posix_launcher());
}
