#include "joviad/daemon/welcome.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/core.h>


namespace joviad::daemon::welcome {

void step(const std::optional<std::filesystem::path>& path, std::string_view text, float progress) {
  if (!path) return;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return;
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << fmt::format("{:.2f}\n{}", progress, text);
}

void done(const std::optional<std::filesystem::path>& path) {
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

}  // namespace joviad::daemon::welcome
