// Writes one file from a background thread, one write at a time. A new
// content replaces any content still waiting, so the file always ends up
// holding the latest state handed in and two writes never overlap. Handing
// content in never waits for the disk: callers may do it while they hold a
// lock, which keeps the order of their changes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/error.hpp"

namespace platform {

class SerialFileWriter {
 public:
  // Puts one content on disk; runs on the writer's thread only.
  using Write = std::function<std::expected<void, Error>(std::string_view content)>;
  // Told of a write that failed (e.g. to log it); the next content is
  // written whole again.
  using Failed = std::function<void(const Error&)>;

  // `thread_name` names the writer's thread.
  SerialFileWriter(std::string thread_name, Write write, Failed failed);
  ~SerialFileWriter();  // writes what is waiting, then joins its thread
  SerialFileWriter(const SerialFileWriter&) = delete;
  SerialFileWriter& operator=(const SerialFileWriter&) = delete;

  // Hands the newest content in and returns at once with its ticket (1, 2,
  // ... in the order of the calls).
  std::uint64_t write(std::string content);
  // Calls `done` once the content of `ticket` was written or replaced by a
  // newer one that was: true when that write landed, false when it failed.
  // Called on the writer's thread, or at once on the caller's when the
  // ticket is already done.
  void when_written(std::uint64_t ticket, std::function<void(bool landed)> done);
  // Waits until everything handed in so far is written (or failed): never
  // in a NoDiskWaits section, and so neither is the destructor.
  void flush();

 private:
  void run(std::stop_token stop);

  Write write_;
  Failed failed_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::optional<std::string> waiting_;
  bool busy_ = false;
  std::uint64_t handed_in_ = 0;  // the newest ticket
  std::uint64_t done_ = 0;       // the newest ticket written or failed
  bool landed_ = true;           // how that write went
  std::vector<std::pair<std::uint64_t, std::function<void(bool)>>> callbacks_;
  std::jthread thread_;
};

// The usual Write: creates the target's missing folders, then replaces it
// whole (replace_file with `options`).
SerialFileWriter::Write replace_file_writer(std::filesystem::path target, ReplaceOptions options = {});

}  // namespace platform
