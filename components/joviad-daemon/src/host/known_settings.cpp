#include "joviad/daemon/known_settings.hpp"

#include "joviad/protocol/json.hpp"
#include "platform/read_file.hpp"
#include "serial_writer.hpp"

namespace joviad::daemon {

namespace fs = std::filesystem;

namespace {
// game-settings.json -> game-settings.json.tmp
fs::path temporary_for(fs::path path) { return path.replace_extension("json.tmp"); }
}  // namespace

KnownSettings::KnownSettings(fs::path path, protocol::DeclarationsMap games)
    : path_(std::move(path)), games_(std::move(games)),
      writer_(std::make_unique<SerialFileWriter>(path_, temporary_for(path_))) {}

KnownSettings::KnownSettings(KnownSettings&&) noexcept = default;
KnownSettings& KnownSettings::operator=(KnownSettings&&) noexcept = default;
KnownSettings::~KnownSettings() = default;

KnownSettings KnownSettings::open(fs::path path) {
  protocol::DeclarationsMap games;
  if (auto text = platform::read_file(path)) {
    if (auto read = protocol::read_declarations(*text)) games = std::move(*read);
  }
  return KnownSettings(std::move(path), std::move(games));
}

bool KnownSettings::remember(const protocol::GameId& game, std::vector<protocol::SettingSpec> settings) {
  auto found = games_.find(game);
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
