// An offer of a game's preview build to the people at this table.
#pragma once

#include <map>
#include <string>

#include "json/value.hpp"

namespace joviad::protocol {

// `entry` is the catalog entry exactly as the cloud sent it, held unread; the
// shelf reads it later. `versions` maps platform names to build versions.
struct Playtest {
  json::Value entry{};
  std::map<std::string, std::string> versions{};

  friend bool operator==(const Playtest&, const Playtest&) = default;
};

}  // namespace joviad::protocol
