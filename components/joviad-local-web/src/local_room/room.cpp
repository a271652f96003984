#include "joviad/local_web/room.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <vector>

#include "encoding/uuid.hpp"
#include "platform/clock.hpp"

namespace joviad::local_web::local_room {

std::uint64_t unix_now() {
  auto ms = platform::real_clock().wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

std::string new_pending_id() { return encoding::Uuid::new_v4().to_string(); }

Room Room::make() {
  Room room;
  const auto id = encoding::Uuid::new_v4();
  const auto& bytes = id.bytes();
  for (std::size_t i = 0; i < 6; ++i) room.code += kCodeAlphabet[bytes[i] & 31];
  room.window_start = std::chrono::steady_clock::now();
  return room;
}

void Room::restore(const std::string& profile_id, std::uint64_t now) {
  order.erase(profile_id);
  pending.insert_or_assign(profile_id, Pending{new_pending_id(), now + kRestoredLifetime});
}

bool Room::waiting(const std::string& profile_id, std::uint64_t now) const {
  auto found = pending.find(profile_id);
  return found != pending.end() && now < found->second.expires;
}

json::Value Room::snapshot(const std::map<std::string, Profile>& profiles, std::uint64_t now) const {
  using Key = std::tuple<std::uint64_t, const std::string*>;
  std::vector<std::pair<Key, const std::pair<const std::string, Pending>*>> entries;
  for (const auto& entry : pending) {
    auto arrival = order.find(entry.first);
    std::uint64_t number = arrival == order.end() ? std::numeric_limits<std::uint64_t>::max() : arrival->second;
    entries.push_back({{number, &entry.first}, &entry});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    auto [na, ia] = a.first;
    auto [nb, ib] = b.first;
    return na != nb ? na < nb : *ia < *ib;
  });
  json::Array listed;
  for (const auto& [key, entry] : entries) {
    const auto& [profile_id, join] = *entry;
    if (now >= join.expires) continue;
    auto profile = profiles.find(profile_id);
    if (profile == profiles.end()) continue;
    const Profile& p = profile->second;
    json::Object shown{
        {"avatar", p.avatar},
        {"display_name", p.username},
        {"preferred_color", p.preferred_color ? json::Value(*p.preferred_color) : json::Value(nullptr)},
        {"skin_color", p.skin_color},
    };
    listed.push_back(json::Object{{"expires", join.expires}, {"id", join.id}, {"profile", std::move(shown)}});
  }
  return json::Object{{"pending", std::move(listed)}, {"room_code", code}};
}

}  // namespace joviad::local_web::local_room
