// A phone's player profile: a name, a skin colour, an optional clothing
// colour and a drawn face, stored exactly as the phone sent them.
#pragma once

#include <optional>
#include <string>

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

}  // namespace joviad::local_web
