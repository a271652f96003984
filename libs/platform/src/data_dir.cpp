#include "platform/data_dir.hpp"

#include <cstdlib>

namespace platform {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<std::filesystem::path, Error> user_data_dir(const EnvLookup& env) {
  if (auto local = env("LOCALAPPDATA")) return std::filesystem::path(*local);
  if (auto xdg = env("XDG_DATA_HOME")) return std::filesystem::path(*xdg);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".local/share";
  return std::unexpected(Error{ErrorKind::not_found, 0,
                               "no per-user data folder: none of LOCALAPPDATA, XDG_DATA_HOME and HOME is set"});
}

}  // namespace platform
