/*
 * Holds what the local room knows of phones joining by code: the code, the joins waiting and how
 * often codes were tried. The join route calls count_attempt first, then code_matches, and only
 * then adds to `pending` and numbers the arrival in `order`; snapshot lists those joins for
 * display. Nothing here takes a lock, so callers must hold the state.
 */
#include "joviad/local_web/local_room/room.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <vector>

#include "encoding/uuid.hpp"
#include "joviad/local_web/host_lobby/host_lobby.hpp"
#include "joviad/local_web/profiles/profile_routes.hpp"
#include "platform/clock.hpp"

namespace joviad::local_web::local_room {

// A clock set before 1970 counts as 0, since a negative value would wrap to a huge one.
std::uint64_t unix_now() {
  auto ms = platform::real_clock().wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kWindow{60};
// Every sender together, and one sender alone, per window.
constexpr std::uint32_t kAttemptsPerWindow = 20;
constexpr std::uint32_t kAttemptsPerAddress = 6;
// Senders tracked at once; beyond that the oldest window is dropped.
constexpr std::size_t kAddressLimit = 256;

// Counts one attempt in the window; false once it holds more than `most`.
bool count_in(AttemptWindow& window, Clock::time_point now, std::uint32_t most) {
  // Refused attempts count too but do not move the start, so a sender is let in again 60 seconds
  // after the window's first attempt.
  if (window.attempts != 0 && now - window.start < kWindow) return ++window.attempts <= most;
  window.start = now;
  window.attempts = 1;
  return true;
}

}  // namespace

// The address's own window is asked first, so its seventh attempt within a minute is refused
// without using up any of the shared 20.
bool Room::count_attempt(std::string_view address, Clock::time_point now) {
  // The host's own programs share only the overall window.
  if (host_lobby::loopback_peer(address)) return count_in_shared(now);
  std::string host(host_lobby::address_of(address));
  auto found = by_address.find(host);
  if (found == by_address.end()) {
    if (by_address.size() >= kAddressLimit) {
      // An ended window would start again at 1 anyway, so dropping it loses nothing.
      std::erase_if(by_address, [&](const auto& entry) { return now - entry.second.start >= kWindow; });
    }
    if (by_address.size() >= kAddressLimit) {
      // Reached only when all 256 windows still run, so the map is not empty and there is an
      // oldest to erase.
      auto oldest = std::min_element(by_address.begin(), by_address.end(), [](const auto& a, const auto& b) {
        return a.second.start < b.second.start;
      });
      by_address.erase(oldest);
    }
    found = by_address.emplace(std::move(host), AttemptWindow{}).first;
  }
  if (!count_in(found->second, now, kAttemptsPerAddress)) return false;
  return count_in_shared(now);
}

bool Room::count_in_shared(Clock::time_point now) {
  AttemptWindow shared{window_start, attempts};
  bool allowed = count_in(shared, now, kAttemptsPerWindow);
  window_start = shared.start;
  attempts = shared.attempts;
  return allowed;
}

// Only the typed text is normalized, so `code` must already be in that form: trimmed and in upper
// case.
bool Room::code_matches(std::string_view typed) const { return normalized_code(typed) == code; }

std::string new_pending_id() { return encoding::Uuid::new_v4().to_string(); }

Room Room::make() {
  Room room;
  const auto id = encoding::Uuid::new_v4();
  const auto& bytes = id.bytes();
  // The mask gives 0 to 31, so the alphabet needs 32 characters. The first six bytes of a version
  // 4 UUID are all random; the seventh carries the version.
  for (std::size_t i = 0; i < 6; ++i) room.code += kCodeAlphabet[bytes[i] & 31];
  room.window_start = std::chrono::steady_clock::now();
  return room;
}

void Room::restore(const std::string& profile_id, std::uint64_t now) {
  // Without an arrival number a restored join is listed last and is the last to be evicted by a
  // new one.
  order.erase(profile_id);
  pending.insert_or_assign(profile_id, Pending{new_pending_id(), now + kRestoredLifetime});
}

bool Room::waiting(const std::string& profile_id, std::uint64_t now) const {
  auto found = pending.find(profile_id);
  // Expired joins stay in `pending` until the next join sweeps them, so being in the map is not
  // enough.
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
  // Compared by hand because the key holds a pointer: the tuple's own order would compare
  // addresses, not ids.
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
        {"id", profile_id},
        {"preferred_color", p.preferred_color ? json::Value(*p.preferred_color) : json::Value(nullptr)},
        {"skin_color", p.skin_color},
    };
    listed.push_back(json::Object{{"expires", join.expires}, {"id", join.id}, {"profile", std::move(shown)}});
  }
  return json::Object{{"pending", std::move(listed)}, {"room_code", code}};
}

}  // namespace joviad::local_web::local_room
