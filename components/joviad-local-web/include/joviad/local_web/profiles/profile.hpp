// A phone's player profile: a name, a skin colour, an optional clothing
// colour and a drawn face, stored exactly as the phone sent them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace joviad::local_web {

struct Profile {
  std::string id{};
  std::string username{};
  std::string skin_color{"#f5e9be"};
  std::optional<std::string> preferred_color{};
  // The avatar wire string, as received.
  std::string avatar{};

  friend bool operator==(const Profile&, const Profile&) = default;
};

// {"id", "username", "skin_color", "preferred_color" (left out when none),
// "avatar"}; id, username and avatar required, a missing skin colour is
// "#f5e9be".
const json::RecordTable& json_record(const Profile*);

// The longest player name, in characters: the phone app's name field holds
// at most this many, so every name a party shows fits it.
inline constexpr std::size_t kPlayerNameMaxChars = 20;

// The name a party player takes from a profile's name: "Player" when it is
// blank, else the name cut to kPlayerNameMaxChars characters.
std::string player_name(std::string_view username);

}  // namespace joviad::local_web
