// The one-time import of the old player-settings.json.
#include "joviad/protocol/codecs/codecs.hpp"
#include "joviad/store/store.hpp"
#include "json/read.hpp"
#include "log.hpp"
#include "platform/read_file.hpp"

namespace joviad::store {

// Writes the owners' settings into the store game by game, then renames the file so that a later
// call finds nothing at this path. An error before the rename leaves the file where it was, and
// the next call starts over from the first owner.
Status migrate_settings_file(Store& store, const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  // A file that cannot be read, a missing one included, counts as nothing to import.
  if (!bytes) return {};
  auto value = json::parse(*bytes);
  if (!value) return std::unexpected(Error{value.error().display()});
  json::Value players;
  if (const auto* found = value->find("players")) players = *found;
  // The whole map is read before the first write.
  auto owners = json::from_value<protocol::NestedSettingsMap>(players);
  if (!owners) return std::unexpected(Error{owners.error().display()});
  std::uint64_t count = 0;
  for (const auto& [owner, games] : *owners) {
    if (owner.starts_with("party:")) continue;
    for (const auto& [game, values] : games) {
      if (auto written = store.put_settings(owner, game, values); !written) return written;
      ++count;
    }
  }
  std::filesystem::path migrated = path;
  // The old extension is kept inside the new one: player-settings.json becomes
  // player-settings.json.migrated.
  migrated.replace_extension(path.extension().string() + ".migrated");
  std::error_code ec;
  std::filesystem::rename(path, migrated, ec);
  if (ec) return std::unexpected(Error{"could not rename " + path.string() + ": " + ec.message()});
  store_log().info({{"count", count}, {"path", path}}, "player settings moved into the store");
  return {};
}

}  // namespace joviad::store
