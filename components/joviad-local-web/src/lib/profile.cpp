/*
 * Maps Profile to and from JSON through a field table, which json_record hands to the JSON code by
 * overload. The skin color is the one field marked as defaulted.
 */
#include "joviad/local_web/profile.hpp"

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

}  // namespace joviad::local_web
