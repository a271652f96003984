// The remembered setting declarations of every game, kept in
// joviad/game-settings.json under the per-user data folder and handed to the
// night at the next start.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "joviad/protocol/settings.hpp"

namespace platform {
class SerialFileWriter;
}  // namespace platform

namespace joviad::daemon {

class KnownSettings {
 public:
  // Reads the file; a missing, unreadable or malformed file gives an empty
  // map (nothing logged, the file left alone).
  static KnownSettings open(std::filesystem::path path);

  KnownSettings(KnownSettings&&) noexcept;
  KnownSettings& operator=(KnownSettings&&) noexcept;
  ~KnownSettings();

  const std::filesystem::path& path() const { return path_; }
  const protocol::DeclarationsMap& games() const { return games_; }

  // Records a game's latest declaration (an empty one forgets the game) and
  // queues the whole map for writing; returns at once. Returns false, writing
  // nothing, when the declaration equals the remembered one.
  bool remember(const protocol::GameId& game, std::vector<protocol::SettingSpec> settings);

  // Waits until every queued write has been carried out (tests, shutdown).
  void flush();

 private:
  KnownSettings(std::filesystem::path path, protocol::DeclarationsMap games);

  std::filesystem::path path_;
  protocol::DeclarationsMap games_;
  // One writer per file: writes never overlap and the latest state wins.
  std::unique_ptr<platform::SerialFileWriter> writer_;
};

}  // namespace joviad::daemon
