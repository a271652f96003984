/*
 * Gives the JSON field table for a profile and turns a username into the name a player carries in
 * the party.
 */
#include "joviad/local_web/profiles/profile.hpp"

#include "platform/utf8.hpp"

namespace joviad::local_web {

namespace {

constexpr json::Field kProfileFields[] = {
    json::field<&Profile::id>("id"),
    json::field<&Profile::username>("username"),
    json::field<&Profile::skin_color>("skin_color", json::Presence::defaulted),
    json::field<&Profile::preferred_color>("preferred_color"),
    json::field<&Profile::avatar>("avatar"),
};
constexpr json::RecordTable kProfileTable{"Profile", kProfileFields};

}  // namespace

const json::RecordTable& json_record(const Profile*) { return kProfileTable; }

std::string player_name(std::string_view username) {
  // Trimming serves only this test: a name of nothing but blanks becomes "Player", while " Ann "
  // keeps its spaces.
  if (platform::utf8::trim(username).empty()) return "Player";
  return std::string(platform::utf8::truncate_code_points(username, kPlayerNameMaxChars));
}

}  // namespace joviad::local_web
