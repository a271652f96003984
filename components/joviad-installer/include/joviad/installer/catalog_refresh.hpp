// The check a downloaded published catalog passes before it replaces the
// published catalog file.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "joviad/catalog/entry.hpp"

namespace joviad::installer::catalog_refresh {

// The largest accepted `games` list, as compact JSON.
inline constexpr std::size_t kMaxGamesBytes = 16 * 1024 * 1024;

// Schema 1 ("Unsupported catalog schema"), the hosted rules (their problems
// joined with "; "), a revision of exactly 64 hex digits and a games list of
// at most 16 MiB of compact JSON ("Invalid catalog revision").
std::expected<void, std::string> validate(const catalog::PublishedCatalog& published);

}  // namespace joviad::installer::catalog_refresh
