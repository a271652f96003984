#include "joviad/daemon/welcome.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/core.h>

#include "platform/data_dir.hpp"

namespace joviad::daemon::welcome {

void step(std::string_view text, float progress) {
  auto path = platform::process_env("JOVIAD_WELCOME_FILE");
  if (!path) return;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return;
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << fmt::format("{:.2f}\n{}", progress, text);
}

void done() {
  auto path = platform::process_env("JOVIAD_WELCOME_FILE");
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

}  // namespace joviad::daemon::welcome
