#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "joviad/local_web/server/callers.hpp"
#include "joviad/local_web/joins/join.hpp"
#include "joviad/local_web/profiles/profile_routes.hpp"
#include "local_room_routes.hpp"
#include "platform/utf8.hpp"

namespace joviad::local_web {

namespace asio = boost::asio;

std::string normalized_code(std::string_view typed) {
  // The codes are ASCII: besides a-z only the few characters whose upper
  // case is ASCII letters need mapping; every other character stays what it
  // is and so never matches.
  std::string out;
  std::string_view text = platform::utf8::trim(typed);
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = platform::utf8::next_code_point(text, pos);
    if (c >= U'a' && c <= U'z') {
      out += static_cast<char>(c - U'a' + U'A');
      continue;
    }
    switch (c) {
      case U'\u0131': out += "I"; break;    // dotless i
      case U'\u017F': out += "S"; break;    // long s
      case U'\u00DF': out += "SS"; break;   // sharp s
      case U'\uFB00': out += "FF"; break;   // the Latin ligatures
      case U'\uFB01': out += "FI"; break;
      case U'\uFB02': out += "FL"; break;
      case U'\uFB03': out += "FFI"; break;
      case U'\uFB04': out += "FFL"; break;
      case U'\uFB05':
      case U'\uFB06': out += "ST"; break;
      default: out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

namespace local_room {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPendingLimit = 4;
// The join's own mark for "no such profile", answered with its text.
constexpr int kNoProfile = -404;
// The room of a TV whose cloud bridge is on is the cloud's: a code typed on
// the local page cannot join it, and the phone is told why.
constexpr int kOnTheCloud = -409;
constexpr std::string_view kRoomOnTheCloud =
    "This TV's room is on the cloud: its code works only on the cloud's page. Scan the QR code on the TV to join.";
constexpr std::string_view kCloudUnreachable =
    "This TV's room is on the cloud, and the cloud can't be reached right now, so no phone can join by code. Try "
    "again in a moment, or check the TV's internet connection.";
constexpr std::uint64_t kJoinLifetime = 300;

struct Join {
  std::string code;
  std::string profile;
  std::optional<bool> remember;
};
constexpr json::Field kJoinFields[] = {
    json::field<&Join::code>("code"),
    json::field<&Join::profile>("profile"),
    json::field<&Join::remember>("remember"),
};
constexpr json::RecordTable kJoinTable{"Join", kJoinFields};
const json::RecordTable& json_record(const Join*) { return kJoinTable; }

struct Remember {
  bool remember = false;
};
constexpr json::Field kRememberFields[] = {json::field<&Remember::remember>("remember")};
constexpr json::RecordTable kRememberTable{"Remember", kRememberFields};
const json::RecordTable& json_record(const Remember*) { return kRememberTable; }

struct MainPlayer {
  bool enabled = false;
};
constexpr json::Field kMainPlayerFields[] = {json::field<&MainPlayer::enabled>("enabled")};
constexpr json::RecordTable kMainPlayerTable{"MainPlayer", kMainPlayerFields};
const json::RecordTable& json_record(const MainPlayer*) { return kMainPlayerTable; }

// Removes one pending join (the earliest arrival; restored profiles last)
// when the list is full and the joining profile is not on it.
void make_room(Room& room, const std::string& profile) {
  if (room.pending.size() < kPendingLimit || room.pending.contains(profile)) return;
  auto arrival = [&](const std::string& id) {
    auto found = room.order.find(id);
    return found == room.order.end() ? std::numeric_limits<std::uint64_t>::max() : found->second;
  };
  auto evicted = room.pending.begin();
  for (auto it = room.pending.begin(); it != room.pending.end(); ++it) {
    if (arrival(it->first) < arrival(evicted->first)) evicted = it;
  }
  room.pending.erase(evicted);
}

asio::awaitable<net::HttpResponse> join(SharedState state, net::HttpRequest& request) {
  auto body = bounded_body<Join>(request);
  if (!body) co_return body.error().answer();
  std::optional<memory::PendingSave> save;
  bool added = false;
  bool cloud_answered = false;
  int status = state.with([&](ServerState& s) {
    if (s.cloud) {
      // The cloud names the room once a poll of it went through.
      auto waiting = s.cloud->waiting();
      cloud_answered = waiting.is_object() && waiting.find("room_code") != nullptr;
      return kOnTheCloud;
    }
    Room& room = s.room;
    if (!room.count_attempt(request.peer, Clock::now())) return 429;
    if (!room.code_matches(body->code)) return 404;
    auto profile = s.profiles.find(body->profile);
    if (profile == s.profiles.end()) return kNoProfile;
    if (s.bindings.contains(body->profile)) return 409;
    const auto now = unix_now();
    std::erase_if(room.pending, [&](const auto& entry) { return entry.second.expires <= now; });
    make_room(room, body->profile);
    memory::Memory before = s.memory;
    if (!s.memory.linked(profile->second, body->remember) && body->remember) return 500;
    save = memory::handed_in(std::move(before), s.memory);
    s.showed_code(body->profile, request.peer);
    if (!room.pending.contains(body->profile)) {
      room.order.insert_or_assign(body->profile, room.next_order++);
      room.pending.emplace(body->profile, Pending{new_pending_id(), now + kJoinLifetime});
      added = true;
    }
    return 204;
  });
  // A join that asked to be remembered (or not) and could not be does not
  // wait at the door. One that left it to the host waits whether or not the
  // host could remember it (a full disk): the change that was not saved is
  // undone and the log says so, and the next join tries again.
  if (!co_await state.saved(std::move(save), [&](ServerState& s) {
        if (added && body->remember) s.room.pending.erase(body->profile);
      }) &&
      body->remember) {
    status = 500;
  }
  if (status == kNoProfile) co_return net::HttpResponse::text(404, std::string(kUnknownProfile));
  if (status == kOnTheCloud) {
    co_return net::HttpResponse::text(409, std::string(cloud_answered ? kRoomOnTheCloud : kCloudUnreachable));
  }
  co_return net::HttpResponse::empty(status);
}

net::HttpResponse cancel(const SharedState& state, net::HttpRequest& request) {
  std::string id(request.param("id").value_or(""));
  if (auto refusal = refuse_party_change(state, request, id)) return std::move(*refusal);
  state.with([&](ServerState& s) { s.room.pending.erase(id); });
  return net::HttpResponse::empty(204);
}

// The remember and main-player switches: only for a profile in this room
// (bound to a party player, or waiting) whose phone has shown the room code
// (from this address, for a phone), and without a cloud bridge.
template <class Body, class Change>
asio::awaitable<net::HttpResponse> switch_route(SharedState state, net::HttpRequest& request, Change change) {
  auto body = bounded_body<Body>(request);
  if (!body) co_return body.error().answer();
  std::string id(request.param("id").value_or(""));
  if (auto refusal = refuse_party_change(state, request, id)) co_return std::move(*refusal);
  std::optional<memory::PendingSave> save;
  int status = state.with([&](ServerState& s) {
    if (s.cloud) return 404;
    if (!s.bindings.contains(id) && !s.room.waiting(id)) return 403;
    if (!s.has_shown_code(id)) return 403;
    auto profile = s.profiles.find(id);
    if (profile == s.profiles.end()) return 404;
    Profile copy = profile->second;
    memory::Memory before = s.memory;
    if (!change(s.memory, copy, *body)) return 500;
    save = memory::handed_in(std::move(before), s.memory);
    return 204;
  });
  if (!co_await state.saved(std::move(save))) status = 500;
  co_return net::HttpResponse::empty(status);
}

}  // namespace

void add_routes(net::Router& router, const SharedState& state) {
  router.post("/api/local-room/join", [state](net::HttpRequest& r) { return join(state, r); });
  router.post("/api/profiles/:id/remember", [state](net::HttpRequest& r) {
    return switch_route<Remember>(state, r, [](memory::Memory& m, const Profile& p, const Remember& b) {
      return m.set(p, b.remember).has_value();
    });
  });
  router.post("/api/profiles/:id/main-player", [state](net::HttpRequest& r) {
    return switch_route<MainPlayer>(state, r, [](memory::Memory& m, const Profile& p, const MainPlayer& b) {
      return m.main_player(p, b.enabled).has_value();
    });
  });
  router.post("/api/local-room/cancel/:id", [state](net::HttpRequest& r) { return cancel(state, r); });
}

}  // namespace local_room
}  // namespace joviad::local_web
