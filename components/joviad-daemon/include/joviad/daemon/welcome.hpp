// The launcher's start-up progress file (JOVIAD_WELCOME_FILE): the progress
// with two decimals, a line feed and the text. Replaced whole, and only
// when the launcher already created the file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class SerialFileWriter;
}  // namespace platform

namespace joviad::daemon::welcome {

// Replaces the file's content with the progress line; nothing when there is
// no file (none named, or it does not exist). A write failure is logged and
// otherwise ignored. It waits for the disk.
void step(const std::optional<std::filesystem::path>& file, std::string_view text, float progress);

// Removes the file (the lobby is ready); failures are ignored.
void done(const std::optional<std::filesystem::path>& file);

// The host's steps and the removal, carried out as step and done do but on
// a writer thread of their own, in the order given, so that the host's
// state never waits for the disk; a step after the removal is none, as the
// file is gone. The file is the one named at each call (none: nothing is
// done).
class Progress {
 public:
  Progress();
  ~Progress();  // carries out what waits
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void step(const std::optional<std::filesystem::path>& file, std::string_view text, float progress);
  void done(const std::optional<std::filesystem::path>& file);
  // Waits until everything handed in is carried out (tests).
  void flush();

 private:
  // An empty content removes the file.
  void hand_in(const std::filesystem::path& file, std::string content);

  std::optional<std::filesystem::path> file_;
  bool removed_ = false;  // done was handed in for file_
  std::unique_ptr<platform::SerialFileWriter> writer_;
};

}  // namespace joviad::daemon::welcome
