// The link receiver's decisions, free of any platform: which links it takes,
// which program it starts for them and with which arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace joviad::link {

// The parts of a link that decide whether it is taken, read by the generic
// URI syntax as written: the scheme and host are not case-folded or
// percent-decoded.
struct LinkParts {
  std::string scheme;
  std::optional<std::string> host;  // none without "//" after the scheme
};

// None when `text` is not a URI: no scheme, or a character that a URI
// cannot hold (space, control, non-ASCII, '"', '<', '>', '\\', '^', '`', '{',
// '|', '}').
std::optional<LinkParts> parse_link(std::string_view text);

// Whether `text` is a link of the scheme "joviad" with host "play", both
// exactly so; a port, user information, path, query and fragment may follow.
bool is_play_link(std::string_view text);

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
