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

}  // namespace joviad::daemon
