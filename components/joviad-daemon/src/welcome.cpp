#include "joviad/daemon/welcome.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "log_targets.hpp"
#include "platform/atomic_file.hpp"
#include "platform/serial_writer.hpp"

namespace joviad::daemon::welcome {

namespace {

std::string line(std::string_view text, float progress) { return fmt::format("{:.2f}\n{}", progress, text); }

void write_line(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  // Replaced whole, so the launcher never reads half a line. A failure only
  // costs the launcher this step's text: it is logged, and the start goes on.
  if (auto written = platform::replace_file(path, content); !written)
    daemon_log().warn({{"error", written.error().message}}, "could not write the welcome progress file");
}

void remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

void step(const std::optional<std::filesystem::path>& path, std::string_view text, float progress) {
  if (path) write_line(*path, line(text, progress));
}

void done(const std::optional<std::filesystem::path>& path) {
  if (path) remove_file(*path);
}

Progress::Progress() = default;
Progress::~Progress() = default;

void Progress::step(const std::optional<std::filesystem::path>& file, std::string_view text, float progress) {
  if (file) hand_in(*file, line(text, progress));
}

void Progress::done(const std::optional<std::filesystem::path>& file) {
  if (file) hand_in(*file, {});
}

void Progress::flush() {
  if (writer_) writer_->flush();
}

void Progress::hand_in(const std::filesystem::path& file, std::string content) {
  if (file_ != file) {
    writer_.reset();  // what the earlier file waited for is carried out first
    file_ = file;
    removed_ = false;
    writer_ = std::make_unique<platform::SerialFileWriter>(
        "welcome-writer",
        [file](std::string_view content) -> std::expected<void, platform::Error> {
          if (content.empty()) {
            remove_file(file);
          } else {
            write_line(file, content);
          }
          return {};
        },
        nullptr);
  }
  // A newer content replaces one still waiting: nothing may replace the
  // removal.
  if (removed_) return;
  removed_ = content.empty();
  writer_->write(std::move(content));
}

}  // namespace joviad::daemon::welcome
