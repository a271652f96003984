#include "files.hpp"

#include <array>
#include <fstream>

namespace joviad::daemon {

std::optional<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  std::array<char, 8192> chunk;
  while (in) {
    in.read(chunk.data(), chunk.size());
    if (in.bad()) return std::nullopt;
    text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit) return std::nullopt;
  }
  return text;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  // Host files are small; anything past 1 GiB is not one of them.
  return read_file_limited(path, std::size_t{1} << 30);
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.lexically_normal();
  auto f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

}  // namespace joviad::daemon
