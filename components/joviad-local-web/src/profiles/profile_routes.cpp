#include "joviad/local_web/profiles/profile_routes.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "joviad/local_web/host_lobby/host_lobby.hpp"
#include "joviad/local_web/joins/join.hpp"
#include "joviad/local_web/qr/qr.hpp"
#include "joviad/protocol/avatar/avatar.hpp"
#include "joviad/protocol/codecs/codecs.hpp"
#include "json/write.hpp"
#include "local_room_routes.hpp"

namespace joviad::local_web {

namespace asio = boost::asio;

namespace {

net::HttpResponse profile_answer(const Profile& profile) { return net::HttpResponse::json(200, json::to_text(profile)); }

// The longest face the face editor writes: every cell of its largest
// canvas a colour.
std::size_t largest_face() {
  static const std::size_t size = [] {
    const auto side = protocol::avatar::kCanvasSide;
    return protocol::Avatar::encode({side, side, std::vector<protocol::Cell>(side * side, protocol::Rgb{})}).size();
  }();
  return size;
}

// No face, or a face as the face editor writes it, no larger than its largest.
bool drawn_face(std::string_view avatar) {
  return avatar.empty() || (avatar.size() <= largest_face() && protocol::avatar::read_face(avatar).has_value());
}

asio::awaitable<net::HttpResponse> save_profile(SharedState state, net::HttpRequest& request) {
  auto profile = bounded_body<Profile>(request);
  if (!profile) co_return profile.error().answer();
  // No route can name a profile stored under the empty id.
  if (profile->id.empty()) co_return net::HttpResponse::text(422, "the profile id is empty");
  if (!drawn_face(profile->avatar)) {
    co_return net::HttpResponse::text(422, "the avatar is not a face of the face editor");
  }
  std::optional<memory::PendingSave> save;
  bool saved = state.with([&](ServerState& s) {
    if (s.memory.profiles.contains(profile->id)) {
      memory::Memory before = s.memory;
      if (!s.memory.set(*profile, true)) return false;
      save = memory::handed_in(std::move(before), s.memory);
    }
    s.hold_profile(*profile);
    return true;
  });
  if (!saved || !co_await state.saved(std::move(save))) co_return net::HttpResponse::empty(500);
  co_return profile_answer(*profile);
}

net::HttpResponse get_profile(const SharedState& state, net::HttpRequest& request) {
  std::string id(request.param("id").value_or(""));
  auto profile = state.with([&](ServerState& s) -> std::optional<Profile> {
    auto found = s.profiles.find(id);
    if (found == s.profiles.end()) return std::nullopt;
    return found->second;
  });
  if (!profile) return net::HttpResponse::empty(404);
  return profile_answer(*profile);
}

// A phone gets only what its page needs: the links and their revisions.
// The room code, its join link and QR code, the waiting profiles and the
// pairing links are for the television, which asks from the host itself.
json::Value phone_links(ServerState& s) {
  json::Array linked;
  for (const auto& [profile, player] : s.bindings) linked.push_back(player.to_string());
  json::Object revisions;
  for (const auto& [player, revision] : s.link_revisions) revisions.push_back({player.to_string(), revision});
  return json::Object{{"cloud", s.cloud != nullptr}, {"linked", std::move(linked)}, {"revisions", std::move(revisions)}};
}

// The names the party's players go by, as the companion hub last saw the
// party (read with the state unlocked): a phone that draws a name at random
// draws one nobody in the party has.
json::Value party_names(const SharedState& state) {
  auto hub = state.with([](ServerState& s) { return s.hub; });
  json::Array names;
  if (auto party = hub.party()) {
    for (const auto& player : party->players) names.push_back(player.name);
  }
  return names;
}

net::HttpResponse player_links(const SharedState& state, net::HttpRequest& request) {
  if (!host_lobby::on_this_machine(request)) {
    json::Value links = state.with([](ServerState& s) { return phone_links(s); });
    json::put_sorted(links.as_object(), "names", party_names(state));
    return net::HttpResponse::json(200, json::to_compact(links));
  }
  std::string base;
  json::Value answer = state.with([&](ServerState& s) {
    std::optional<json::Value> room;
    if (s.cloud) room = s.cloud->waiting();
    if (!room) room = s.room.snapshot(s.profiles);
    base = s.cloud ? s.cloud->origin() : s.base_url;
    json::Object pairing;
    if (s.cloud) {
      for (auto& [player, url] : s.cloud->pairing_urls()) pairing.push_back({player, url});
    }
    json::Value links = phone_links(s);
    json::put_sorted(links.as_object(), "pairing_urls", std::move(pairing));
    json::put_sorted(links.as_object(), "room", std::move(*room));
    return links;
  });
  json::put_sorted(answer.as_object(), "names", party_names(state));
  // The room's artwork is drawn with the state unlocked.
  json::Value& room = answer["room"];
  add_room_artwork(room, base);
  json::sort_members(room);
  return net::HttpResponse::json(200, json::to_compact(answer));
}

}  // namespace

void add_profile_routes(net::Router& router, const SharedState& state) {
  router.get("/api/player-links", [state](net::HttpRequest& r) { return player_links(state, r); });
  local_room::add_routes(router, state);
  router.post("/api/profiles", [state](net::HttpRequest& r) { return save_profile(state, r); });
  router.get("/api/profiles/:id", [state](net::HttpRequest& r) { return get_profile(state, r); });
  add_join_routes(router, state);
}

}  // namespace joviad::local_web
