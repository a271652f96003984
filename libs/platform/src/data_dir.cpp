/*
 * Reads the process environment and picks the per-user data folder from it; user_data_dir takes
 * its lookup as a parameter, so it can work on another source of variables.
 */
#include "platform/data_dir.hpp"

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace platform {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  // A later setenv may change getenv's string, so a copy is returned.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> env;
  // environ may itself be null, for instance after clearenv.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first `=` splits: `A=b=c` gives `A` and `b=c`. For a repeated name emplace keeps
    // the first entry.
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

std::expected<std::filesystem::path, Error> user_data_dir(const EnvLookup& env) {
  // An empty value counts as unset: player data must never land relative
  // to whatever the working folder happens to be.
  if (auto local = env("LOCALAPPDATA"); local && !local->empty()) return std::filesystem::path(*local);
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg);
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".local/share";
  return std::unexpected(Error{ErrorKind::not_found, 0,
                               "no per-user data folder: none of LOCALAPPDATA, XDG_DATA_HOME and HOME is set"});
}

}  // namespace platform
