// joviad-daemon: the host of a couch game night.
#include <string>
#include <vector>

#include "joviad/daemon/config.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (joviad::daemon::allow_foreground(args)) return 0;
  return 0;
}
