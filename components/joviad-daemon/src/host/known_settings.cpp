/*
 * Keeps the settings each game declared in a map and mirrors that map to one file. Opening fills
 * the map from the file; remember changes one entry and hands the whole map, as text, to the
 * writer.
 */
#include "joviad/daemon/host/known_settings.hpp"

#include "joviad/protocol/codecs/json.hpp"
#include "log_targets.hpp"
#include "platform/read_file.hpp"
#include "platform/serial_writer.hpp"

namespace joviad::daemon {

namespace fs = std::filesystem;

namespace {
// game-settings.json -> game-settings.json.tmp
fs::path temporary_for(fs::path path) { return path.replace_extension("json.tmp"); }

// The failure callback holds its own copy of the path, as the writer keeps it beyond this call. A
// failed write is logged and not reported to remember's caller.
std::unique_ptr<platform::SerialFileWriter> writer_for(const fs::path& path) {
  return std::make_unique<platform::SerialFileWriter>(
      "settings-writer", platform::replace_file_writer(path, {.temporary = temporary_for(path)}),
      [path](const platform::Error& error) {
        daemon_log().warn({{"error", error.message}, {"path", path}}, "could not remember game settings");
      });
}
}  // namespace

KnownSettings::KnownSettings(fs::path path, protocol::DeclarationsMap games)
    : path_(std::move(path)), games_(std::move(games)),
      writer_(writer_for(path_)) {}

KnownSettings::KnownSettings(KnownSettings&&) noexcept = default;
KnownSettings& KnownSettings::operator=(KnownSettings&&) noexcept = default;
KnownSettings::~KnownSettings() = default;

KnownSettings KnownSettings::open(fs::path path) {
  protocol::DeclarationsMap games;
  // A file that cannot be read or parsed leaves the map empty instead of failing.
  if (auto text = platform::read_file(path)) {
    if (auto read = protocol::read_declarations(*text)) games = std::move(*read);
  }
  return KnownSettings(std::move(path), std::move(games));
}

bool KnownSettings::remember(const protocol::GameId& game, std::vector<protocol::SettingSpec> settings) {
  auto found = games_.find(game);
  // Unchanged settings cause no write. An empty list removes the game; for a game not in the map
  // it still writes and returns true.
  if (found != games_.end() && found->second == settings) return false;
  if (settings.empty()) {
    games_.erase(game);
  } else {
    games_[game] = std::move(settings);
  }
  writer_->write(protocol::write_declarations(games_));
  return true;
}

void KnownSettings::flush() { writer_->flush(); }

}  // namespace joviad::daemon
