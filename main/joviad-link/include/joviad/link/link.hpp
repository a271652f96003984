// The link receiver's decisions, free of any platform: which links it takes,
// which program it starts for them and with which arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace joviad::link {

// The link as the URL parser writes it, when `text` is a URL of the scheme
// "joviad" with host "play"; a port, user information, path, query and
// fragment may follow. None for any other text.
std::optional<std::string> play_link(std::string_view text);

// The main executable of the application bundle whose folder is `bundle`:
// its last two path components removed (a trailing separator does not
// count), then "MacOS/Joviad".
std::filesystem::path main_executable(const std::filesystem::path& bundle);

// The main executable's arguments for a link: "--open-url", then the link
// whole, as one argument.
std::vector<std::string> start_arguments(std::string_view link);

// Whether the process was started only to register the link scheme: an
// argument is exactly "--register".
bool register_only(const std::vector<std::string>& arguments);

}  // namespace joviad::link
