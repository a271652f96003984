// A game's saved documents, and the form every free-form JSON payload (a
// saved document among them) is held and passed on in.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "joviad/protocol/ids.hpp"
#include "json/value.hpp"

namespace joviad::protocol {

// Objects of a free-form payload keep one member per name (the last) in
// ascending byte order of the names, at every depth.
void normalise_free_form(json::Value& value);

// A game's saved document for one owner, with its revision (0: nothing).
struct SavedPlayerData {
  json::Value data{};
  std::uint64_t revision = 0;
  friend bool operator==(const SavedPlayerData&, const SavedPlayerData&) = default;
};

// owner -> game -> document, in byte order of the texts.
using PlayerDataMap = std::map<std::string, std::map<GameId, SavedPlayerData>>;

}  // namespace joviad::protocol
