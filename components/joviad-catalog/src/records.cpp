// The small accessors of the catalog records.
#include <algorithm>
#include <string>
#include <string_view>

#include "joviad/catalog/entry.hpp"

namespace joviad::catalog {

Download RuntimeDownload::download() const {
  // Leaving out the runtime ends the nesting at one level. The entrypoint is copied into an
  // optional that then always holds a value, even an empty string.
  return Download{.url = url, .sha256 = sha256, .size_mb = std::nullopt, .entrypoint = entrypoint,
                  .runtime = std::nullopt};
}

bool Download::is_archive() const {
  std::string lower = url;
  // Only A to Z are changed, so the result does not depend on the locale.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  return lower.ends_with(".tar.gz") || lower.ends_with(".tgz") || lower.ends_with(".zip");
}

const Download* CatalogEntry::download_for(std::string_view platform) const {
  // The map uses the default ordering, which cannot search by string_view, hence the temporary
  // string.
  auto it = downloads.find(std::string(platform));
  return it == downloads.end() ? nullptr : &it->second;
}

const Download* CatalogEntry::auto_download_here() const { return download_for(kHostPlatform); }

}  // namespace joviad::catalog
