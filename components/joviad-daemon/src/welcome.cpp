#include "joviad/daemon/welcome.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "log_targets.hpp"
#include "platform/atomic_file.hpp"

namespace joviad::daemon::welcome {

void step(const std::optional<std::filesystem::path>& path, std::string_view text, float progress) {
  if (!path) return;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return;
  // Replaced whole, so the launcher never reads half a line. A failure only
  // costs the launcher this step's text: it is logged, and the start goes on.
  if (auto written = platform::replace_file(*path, fmt::format("{:.2f}\n{}", progress, text)); !written)
    daemon_log().warn({{"error", written.error().message}}, "could not write the welcome progress file");
}

void done(const std::optional<std::filesystem::path>& path) {
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

}  // namespace joviad::daemon::welcome
