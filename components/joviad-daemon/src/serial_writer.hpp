// Writes one file from a background thread, one write at a time. A new
// content replaces any content still waiting, so the file always ends up
// holding the latest state and two writes never share the temporary file.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace joviad::daemon {

class SerialFileWriter {
 public:
  // `temporary` is the sibling the content is written to before the rename.
  SerialFileWriter(std::filesystem::path target, std::filesystem::path temporary);
  ~SerialFileWriter();  // writes what is waiting, then stops
  SerialFileWriter(const SerialFileWriter&) = delete;
  SerialFileWriter& operator=(const SerialFileWriter&) = delete;

  void write(std::string content);
  void flush();

 private:
  void run(std::stop_token stop);

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::optional<std::string> waiting_;
  bool busy_ = false;
  std::jthread thread_;
};

}  // namespace joviad::daemon
