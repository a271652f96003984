// The night's starting shelf: the library file named by JOVIAD_LIBRARY, or
// the built-in demo library; artwork paths become PNG data URIs, and missing
// artwork is taken from the game catalog.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "joviad/catalog/catalog.hpp"
#include "joviad/catalog/entry.hpp"
#include "joviad/daemon/error.hpp"
#include "joviad/protocol/game_meta.hpp"

namespace joviad::daemon {

// Reads the JSON array of shelf entries at `path` (a leading byte-order mark
// skipped). Artwork given as a safe relative path is read from the file's
// folder and embedded as a PNG data URI; unusable artwork is dropped with a
// warning. Fails on a read error or with "bad library file <path>: <reason>".
std::expected<std::vector<protocol::GameMeta>, Error> load_library(std::string_view path);

// The one-game demo shelf; its launch is demo_game_launch().
std::vector<protocol::GameMeta> demo_library();

// The demo game's executable beside this program, or under target/debug or
// target/release of the working folder; none when there is none.
std::optional<protocol::LaunchSpec> demo_game_launch();

// Fills each game's absent or empty cover, icon and screenshot from the
// first catalog entry with the same id.
void add_catalog_art(std::vector<protocol::GameMeta>& library, const std::vector<catalog::CatalogEntry>& entries);

// One game with the artwork of the catalog's entry (none when the catalog
// folder reports problems).
protocol::GameMeta with_catalog_art(protocol::GameMeta game, const catalog::Source& catalog);

// A safe relative path: not empty, no leading slash or backslash, no colon,
// and no ".." segment between slashes or backslashes.
bool relative_path(std::string_view text);

}  // namespace joviad::daemon
