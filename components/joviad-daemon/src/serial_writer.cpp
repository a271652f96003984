/*
 * Hands file contents from callers to one background thread through a single slot. write() fills
 * waiting_, run() empties it and sets busy_ while it writes with the mutex released, and flush()
 * sleeps until both are clear. mutex_ guards the slot and the flag.
 */
#include "serial_writer.hpp"

#include <expected>
#include <string_view>

#include "log_targets.hpp"
#include "platform/atomic_file.hpp"
#include "platform/thread.hpp"

namespace joviad::daemon {

namespace fs = std::filesystem;

namespace {

const logging::Logger& log = daemon_log();

std::expected<void, std::string> write_through(const fs::path& target, const fs::path& temporary,
                                               std::string_view content) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  if (auto written = platform::replace_file(target, content, {.temporary = temporary}); !written)
    return std::unexpected(written.error().message);
  return {};
}

}  // namespace

SerialFileWriter::SerialFileWriter(fs::path target, fs::path temporary)
    : target_(std::move(target)), temporary_(std::move(temporary)) {
  thread_ = platform::start_named_thread("settings-writer", [this](std::stop_token stop) { run(stop); });
}

SerialFileWriter::~SerialFileWriter() {
  flush();
  thread_.request_stop();
  wake_.notify_all();
}

void SerialFileWriter::write(std::string content) {
  {
    std::lock_guard lock(mutex_);
    waiting_ = std::move(content);
  }
  wake_.notify_all();
}

void SerialFileWriter::flush() {
  std::unique_lock lock(mutex_);
  // Both are checked because run() empties the slot before the disk work starts: an empty slot
  // alone does not mean the content was written.
  idle_.wait(lock, [&] { return !waiting_ && !busy_; });
}

void SerialFileWriter::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, stop, [&] { return waiting_.has_value(); });
    if (!waiting_) return;  // stopped with nothing left to write
    std::string content = std::move(*waiting_);
    waiting_.reset();
    // Set under the same lock that empties the slot, so flush() cannot find both clear in between.
    busy_ = true;
    lock.unlock();
    auto written = write_through(target_, temporary_, content);
    // A failed content is logged and dropped, not retried; flush() returns after it as after a
    // success.
    if (!written) log.warn({{"error", written.error()}, {"path", target_}}, "could not remember game settings");
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
}

}  // namespace joviad::daemon
