#include "joviad/installer/catalog_refresh.hpp"

#include "joviad/catalog/catalog.hpp"

namespace joviad::installer::catalog_refresh {

std::expected<void, std::string> validate(const catalog::PublishedCatalog& published) {
  if (published.schema != 1) return std::unexpected(std::string("Unsupported catalog schema"));
  if (auto hosted = catalog::validate_published(published.games); !hosted) {
    std::string joined;
    for (const auto& problem : hosted.error()) {
      if (!joined.empty()) joined += "; ";
      joined += problem;
    }
    return std::unexpected(std::move(joined));
  }
  if (!catalog::is_sha256_text(published.revision) ||
      catalog::write_entries(published.games).size() > kMaxGamesBytes)
    return std::unexpected(std::string("Invalid catalog revision"));
  return {};
}

}  // namespace joviad::installer::catalog_refresh
