/*
 * Compares normalized paths component by component without touching the disk, so symbolic links
 * are not resolved.
 */
#include "files.hpp"

namespace joviad::daemon {

bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.lexically_normal();
  auto f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    // A path that ends first lies above the folder.
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

}  // namespace joviad::daemon
