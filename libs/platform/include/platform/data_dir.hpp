// The per-user data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace platform {

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment (read at every call).
std::optional<std::string> process_env(const char* name);
// The whole process environment, name to value (for a child that is to
// inherit it); entries without "=" are skipped.
std::map<std::string, std::string> process_environment();

// The value of LOCALAPPDATA when set, else of XDG_DATA_HOME when set, else
// HOME joined with ".local/share". An empty variable counts as unset. When
// none of the three has a value this is an error (kind not_found) rather
// than a folder relative to the working folder. Creates nothing.
std::expected<std::filesystem::path, Error> user_data_dir(const EnvLookup& env = process_env);

}  // namespace platform
