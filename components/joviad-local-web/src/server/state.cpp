/*
 * Holds the rules of the web server's state: what is handed over to a later run, which profiles
 * are kept and who may change the party. carry() copies the lasting parts into a WebCarry, which
 * the two conversion functions turn into JSON and back. showed_code() records addresses that
 * may_change_party() later looks up, and hold_profile() drops those records together with the
 * profiles it evicts.
 */
#include "joviad/local_web/server/state.hpp"

#include <algorithm>
#include <vector>

#include "joviad/local_web/server/base_url.hpp"
#include "joviad/protocol/codecs/codecs.hpp"
#include "json/record.hpp"

namespace joviad::local_web {

namespace {

constexpr json::Field kCarryFields[] = {
    json::field<&WebCarry::profiles>("profiles", json::Presence::required),
    json::field<&WebCarry::bindings>("bindings", json::Presence::required),
    json::field<&WebCarry::link_revisions>("link_revisions", json::Presence::defaulted),
    json::field<&WebCarry::room_code>("room_code", json::Presence::defaulted),
    json::field<&WebCarry::cloud_session>("cloud_session", json::Presence::defaulted),
    json::field<&WebCarry::code_shown>("code_shown", json::Presence::omit_empty),
};
constexpr json::RecordTable kCarryTable{"WebCarry", kCarryFields};

}  // namespace

// The pointer is not read; its type alone selects the table for WebCarry.
const json::RecordTable& json_record(const WebCarry*) { return kCarryTable; }

json::Value carry_to_value(const WebCarry& carry) { return json::to_value(carry); }

std::expected<WebCarry, json::Error> carry_from_value(const json::Value& value) {
  return json::from_value<WebCarry>(value);
}

ServerState ServerState::fresh(std::string daemon_addr, std::string daemon_token) {
  ServerState state;
  state.room = local_room::Room::make();
  // A first value: run_server replaces it once the listener knows its port.
  state.base_url = web_base_url();
  state.daemon_addr = std::move(daemon_addr);
  state.daemon_token = std::move(daemon_token);
  return state;
}

WebCarry ServerState::carry() const {
  WebCarry carry;
  carry.profiles = profiles;
  carry.bindings = bindings;
  carry.link_revisions = link_revisions;
  carry.room_code = room.code;
  // Without a cloud bridge the carry has no session to resume.
  if (cloud) carry.cloud_session = cloud->session_token();
  carry.code_shown = code_shown;
  return carry;
}

void ServerState::showed_code(const std::string& profile_id, std::string_view peer) {
  const std::string address(host_lobby::address_of(peer));
  auto& addresses = code_shown[profile_id];
  // Removing the address before appending it keeps the list free of duplicates and ordered by last
  // showing, so the one dropped at the limit is the one shown longest ago.
  std::erase(addresses, address);
  addresses.push_back(address);
  if (addresses.size() > kShownAddresses) addresses.erase(addresses.begin());
}

bool ServerState::may_change_party(const std::string& profile_id, std::string_view peer) const {
  // A remembered player may act from any address; others need an address on which their code was
  // shown. Both methods pass the peer through address_of, so the stored and compared forms agree.
  if (memory.profiles.contains(profile_id)) return true;
  auto shown = code_shown.find(profile_id);
  if (shown == code_shown.end()) return false;
  const auto address = host_lobby::address_of(peer);
  return std::find(shown->second.begin(), shown->second.end(), address) != shown->second.end();
}

namespace {

std::size_t bytes_of(const Profile& p) {
  return p.id.size() + p.username.size() + p.skin_color.size() + p.preferred_color.value_or("").size() + p.avatar.size();
}

}  // namespace

// Stores or replaces the profile, then evicts the oldest loose ones until both the count and the
// byte limit hold.
void ServerState::hold_profile(const Profile& profile) {
  profiles.insert_or_assign(profile.id, profile);
  profile_posted.insert_or_assign(profile.id, next_posted++);
  // The loose profiles, oldest first (those never posted in this run before
  // every posted one).
  std::vector<std::pair<std::uint64_t, const Profile*>> loose;
  std::size_t bytes = 0;
  for (const auto& [id, held] : profiles) {
    // Bound, remembered and waiting profiles do not count towards the limits and are not evicted.
    if (bindings.contains(id) || memory.profiles.contains(id) || room.waiting(id)) continue;
    auto posted = profile_posted.find(id);
    // The added one keeps 0 free for profiles not posted in this run: posting number 0 sorts as 1,
    // after them.
    loose.emplace_back(posted == profile_posted.end() ? 0 : posted->second + 1, &held);
    bytes += bytes_of(held);
  }
  std::size_t count = loose.size();
  if (count <= kLooseProfiles && bytes <= kLooseProfileBytes) return;
  std::sort(loose.begin(), loose.end());
  for (const auto& [posted, held] : loose) {
    if (count <= kLooseProfiles && bytes <= kLooseProfileBytes) break;
    // The profile just posted stays, even if it alone exceeds the byte limit.
    if (held->id == profile.id) continue;
    // Copied because the first erase destroys the profile that `held` points to, while the id is
    // still needed for the other two maps.
    const std::string id = held->id;
    bytes -= bytes_of(*held);
    --count;
    profiles.erase(id);
    profile_posted.erase(id);
    code_shown.erase(id);
  }
}

SharedState::SharedState(ServerState state) : inner_(std::make_shared<Inner>(std::move(state))) {}

std::optional<std::string> profile_identity(std::string_view id) {
  if (id.empty()) return std::nullopt;
  // Guests must be ruled out before the general prefix: "cloud_guest7" has no identity, "cloud_42"
  // becomes "account:42", and "abc" becomes "local:abc".
  if (id.size() >= 11 && id.starts_with("cloud_guest")) return std::nullopt;
  if (id.starts_with("cloud_")) return "account:" + std::string(id.substr(6));
  return "local:" + std::string(id);
}

std::string default_skin_color() { return "#f5e9be"; }

}  // namespace joviad::local_web
