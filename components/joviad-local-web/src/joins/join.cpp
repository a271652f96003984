/*
 * Signs a web profile in as a player of the daemon's party, and can turn a player back into an
 * anonymous one. A join copies the profile and the daemon's address out of the shared state,
 * connects, and settles which player is meant: one named by seat or claim, one this profile
 * already holds or left unfinished, or a new one. It checks the link revision and the room code
 * before sending any change, then waits until the party shows the new profile. Only then is the
 * profile bound to the player in ServerState. Refusals the player can act on come back as JSON
 * with a status word, others as an Error with an HTTP status.
 */
#include "joviad/local_web/joins/join.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "encoding/uuid.hpp"
#include "joviad/local_web/daemon/daemon_link.hpp"
#include "joviad/local_web/server/web_log.hpp"
#include "joviad/protocol/codecs/codecs.hpp"

namespace joviad::local_web {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using protocol::ClientMessage;
using protocol::PlayerId;

namespace {

constexpr json::Field kJoinRequestFields[] = {
    json::field<&JoinSessionRequest::link_revision>("link_revision", json::Presence::defaulted),
    json::field<&JoinSessionRequest::claim>("claim"),
    json::field<&JoinSessionRequest::seat>("seat"),
    json::field<&JoinSessionRequest::code>("code"),
};
constexpr json::RecordTable kJoinRequestTable{"JoinSessionRequest", kJoinRequestFields};

constexpr std::chrono::seconds kJoinLimit{6};
// Bounds one wait. A join that adds a player waits twice, at most 4 s, which leaves 2 s of the 6 s
// join limit for connecting and sending.
constexpr std::chrono::seconds kStepLimit{2};
constexpr std::chrono::seconds kAnonymizeLimit{4};

constexpr std::string_view kNoSuchSeat =
    "Nobody is on that seat any more —                                         stand on the pad and scan again.";
constexpr std::string_view kUnlinked = "This controller was unlinked. Scan its new QR code to sign in again.";
constexpr std::string_view kAlreadySignedIn =
    "You're already signed in on another character. Leave that one first, or use a different phone.";

// anonymize_player takes its index modulo 8, the number of names here, so the list and that number
// have to change together.
constexpr std::string_view kAnonymousNames[] = {"Rocket", "Panda", "Pickle", "Tiger",
                                                "Comet",  "Disco", "Pixel",  "Mango"};

json::Value id_or_null(const std::optional<PlayerId>& id) {
  return id ? json::Value(id->to_string()) : json::Value(nullptr);
}
json::Value seat_or_null(const std::optional<std::uint8_t>& seat) {
  return seat ? json::Value(static_cast<std::uint64_t>(*seat)) : json::Value(nullptr);
}

// The first seat held in person or remotely by this player.
std::optional<std::uint8_t> seat_of(const protocol::PartySnapshot& party, PlayerId player) {
  for (const auto& seat : party.seats) {
    if (seat.occupant.player() == player) return seat.index;
  }
  return std::nullopt;
}


// A party_state that shows the player wearing this name, skin colour and face.
daemon::Matcher shows_profile(PlayerId player, std::string name, std::string skin, std::string avatar) {
  // Captures copies, because the matcher is used after this function has returned. All the values
  // must appear on the same player at once, so a state that already has the new name but still the
  // old skin colour keeps the wait going. A missing avatar equals an empty one.
  return [=](protocol::ServerMessage& message) {
    auto* state = std::get_if<protocol::server::PartyState>(&message);
    if (!state) return false;
    for (const auto& p : state->party.players) {
      if (p.id == player && p.name == name && p.skin_color == skin && p.avatar.value_or("") == avatar) return true;
    }
    return false;
  };
}

// Reads until `matcher` takes a message, within `limit`.
asio::awaitable<std::expected<void, daemon::ReadError>> read_within(net::WebSocketClient& socket,
                                                                     daemon::Matcher matcher, Clock::duration limit) {
  daemon::Deadline deadline(co_await asio::this_coro::executor, socket, limit);
  auto read = co_await daemon::read_matching(socket, std::move(matcher));
  // An expired deadline ends the connection, which makes the read fail as if the link had broken;
  // asking the deadline first reports the timeout instead.
  if (deadline.passed()) co_return std::unexpected(daemon::ReadError::TimedOut);
  co_return read;
}

asio::awaitable<std::expected<PlayerId, daemon::ReadError>> new_player_within(net::WebSocketClient& socket,
                                                                             std::set<PlayerId> known) {
  daemon::Deadline deadline(co_await asio::this_coro::executor, socket, kStepLimit);
  auto found = co_await daemon::wait_for_new_player(socket, std::move(known));
  if (deadline.passed()) co_return std::unexpected(daemon::ReadError::TimedOut);
  co_return found;
}

// Stops at the first failure. Messages sent before it have already gone to the daemon and are not
// taken back.
asio::awaitable<bool> send_all(net::WebSocketClient& socket, const std::vector<ClientMessage>& messages) {
  for (const auto& message : messages) {
    if (!(co_await daemon::send(socket, message))) co_return false;
  }
  co_return true;
}

json::Value object(json::Object members) { return json::Value(std::move(members)); }

JoinAnswer refused(int status) { return std::unexpected(Error{status}); }

// The room code check of a phone's join that needs one; none when it passed.
std::optional<Error> check_code(ServerState& s, const std::string& phone, const std::optional<std::string>& code) {
  // A request without a code is turned away before it is counted, so only real tries use up
  // attempts. Counting comes before comparing, so once the attempts are used up even the right
  // code gets 429.
  if (!code) return Error{403, std::string(kRoomCodeNeeded)};
  if (!s.room.count_attempt(phone, Clock::now())) return Error{429, std::string(kTooManyCodes)};
  if (!s.room.code_matches(*code)) return Error{403, std::string(kWrongRoomCode)};
  return std::nullopt;
}

// The join itself once connected.
asio::awaitable<JoinAnswer> join_connected(std::string profile_id, JoinSessionRequest request, SharedState state,
                                           JoinCaller caller, Profile profile, daemon::Link link) {
  auto& socket = *link.socket;
  // Taken from the party as it was before JoinParty is sent, so an id outside this set is the
  // player that was added.
  std::set<PlayerId> known;
  for (const auto& p : link.party.players) known.insert(p.id);

  std::optional<PlayerId> target = request.claim;
  if (request.seat) {
    // A seat in the request outranks a claim. The claim is dropped first so that an empty seat is
    // reported instead of quietly falling back to the claimed player.
    target.reset();
    for (const auto& seat : link.party.seats) {
      if (seat.index == *request.seat) target = seat.occupant.player();
    }
    if (!target) {
      web_log().warn({{"seat", static_cast<int>(*request.seat)}}, "claim for a seat nobody is sitting in");
      co_return object({{"message", kNoSuchSeat},
                        {"seat", static_cast<std::uint64_t>(*request.seat)},
                        {"status", "no_such_seat"}});
    }
  }
  if (target) {
    if (!known.contains(*target)) co_return refused(404);
    // A player without an entry has revision 0. If the recorded revision is 2, a request made from
    // a link at revision 1 is answered as unlinked.
    auto revision = state.with([&](ServerState& s) {
      auto found = s.link_revisions.find(*target);
      return found == s.link_revisions.end() ? std::uint64_t{0} : found->second;
    });
    if (revision != request.link_revision) co_return object({{"message", kUnlinked}, {"status", "unlinked"}});
  }
  // A phone changes the party only through a profile that showed the room
  // code from its address (or that the host remembers); any other shows it
  // with this request, whether it adds a player or claims one. Taking over a
  // player that another profile holds needs the code every time.
  bool showed_code = !caller.phone;
  if (caller.phone) {
    auto refusal = state.with([&](ServerState& s) -> std::optional<Error> {
      bool held_by_other = target && std::any_of(s.bindings.begin(), s.bindings.end(), [&](const auto& entry) {
                             return entry.second == *target && entry.first != profile_id;
                           });
      if (!held_by_other && s.may_change_party(profile_id, *caller.phone)) return std::nullopt;
      if (auto refusal = check_code(s, *caller.phone, request.code)) return refusal;
      // Set only when a code was really checked. It is written to the shared state after the join
      // is confirmed, so a join that fails later leaves no record of it.
      showed_code = true;
      return std::nullopt;
    });
    if (refusal) {
      web_log().info({{"profile", profile_id}, {"peer", *caller.phone}, {"status", refusal->status}},
                     "join refused without the room code");
      co_return std::unexpected(*refusal);
    }
  }
  auto held = state.with([&](ServerState& s) -> std::optional<PlayerId> {
    auto found = s.bindings.find(profile_id);
    if (found == s.bindings.end()) return std::nullopt;
    return found->second;
  });
  // Only a held player who is still in the party blocks the claim; a binding to one who has left
  // is ignored and later replaced.
  if (target && held && known.contains(*held) && *held != *target) {
    web_log().info({{"profile", profile_id}, {"held", held->to_string()}, {"want", target->to_string()}},
                   "refusing a second seat for one profile");
    co_return object({{"message", kAlreadySignedIn},
                      {"player_id", held->to_string()},
                      {"seat", seat_or_null(seat_of(link.party, *held))},
                      {"status", "already_signed_in"}});
  }

  // Without a target, the player the profile holds is taken again (one
  // profile, one player), else the player an earlier join of this profile
  // added but never finished, while it is in the party and nobody's.
  std::optional<PlayerId> unfinished;
  if (!target && held && known.contains(*held)) {
    unfinished = held;
  } else if (!target) {
    unfinished = state.with([&](ServerState& s) -> std::optional<PlayerId> {
      auto found = s.unfinished_joins.find(profile_id);
      if (found == s.unfinished_joins.end()) return std::nullopt;
      for (const auto& [other, player] : s.bindings) {
        if (player == found->second) return std::nullopt;
      }
      return found->second;
    });
    // The remembered player may have left the party since, in which case a new one is added.
    if (unfinished && !known.contains(*unfinished)) unfinished.reset();
  }

  // Only a join that would add a player is stopped by a full party; claiming or resuming an
  // existing one still works.
  if (!target && !unfinished && link.party.players.size() >= protocol::kMostPlayers)
    co_return std::unexpected(Error{409, std::string(kPartyFull)});

  const std::string name = player_name(profile.username);
  std::vector<ClientMessage> messages;
  // An existing player is changed by separate messages, and keeps the present colour if the
  // profile prefers none. A new player gets name, colour and avatar within JoinParty.
  if (auto applied = target ? target : unfinished) {
    if (profile.preferred_color) messages.emplace_back(protocol::client::SetPlayerColor{*applied, *profile.preferred_color});
    messages.emplace_back(protocol::client::RenamePlayer{*applied, name});
    messages.emplace_back(protocol::client::SetPlayerAvatar{*applied, profile.avatar});
  } else {
    protocol::client::JoinParty join;
    join.name = name;
    join.color = profile.preferred_color;
    join.avatar = profile.avatar;
    messages.emplace_back(std::move(join));
  }
  if (!(co_await send_all(socket, messages))) co_return refused(502);

  PlayerId player{};
  if (target) {
    player = *target;
  } else if (unfinished) {
    player = *unfinished;
  } else {
    auto added = co_await new_player_within(socket, std::move(known));
    if (!added) co_return refused(daemon::status_of(added.error()));
    player = *added;
    // Noted as soon as the id is known: if a later step fails, the next join of this profile
    // resumes this player instead of adding a second one.
    state.with([&](ServerState& s) { s.unfinished_joins.insert_or_assign(profile_id, player); });
  }
  // These messages name the player by id, which for a new player is known only from here on.
  messages.clear();
  if (auto identity = profile_identity(profile_id)) {
    messages.emplace_back(protocol::client::SetPlayerProfile{player, std::move(identity)});
  }
  messages.emplace_back(protocol::client::SetPlayerSkinColor{player, profile.skin_color});
  if (!(co_await send_all(socket, messages))) co_return refused(502);
  auto shown = co_await read_within(socket, shows_profile(player, name, profile.skin_color, profile.avatar), kStepLimit);
  if (!shown) co_return refused(daemon::status_of(shown.error()));

  std::optional<memory::PendingSave> save;
  // The binding and the removal of the unfinished entry happen together in one step on the shared
  // state. The save is only prepared here and awaited afterwards, outside the callback.
  state.with([&](ServerState& s) {
    s.bindings.insert_or_assign(profile_id, player);
    s.unfinished_joins.erase(profile_id);
    if (showed_code && caller.phone) s.showed_code(profile_id, *caller.phone);
    if (showed_code) s.code_shown.try_emplace(profile_id);
    if (s.cloud) return;
    // Nobody is remembered or becomes the main player without the code.
    if (!s.has_shown_code(profile_id)) return;
    // Copied before linked changes the memory, so that the state from before is at hand for
    // undoing a failed save.
    memory::Memory before = s.memory;
    if (s.memory.linked(profile, std::nullopt)) save = memory::handed_in(std::move(before), s.memory);
  });
  // The player has joined whether or not the host could remember it (a
  // full disk): a change that was not saved is undone and the log says so,
  // and the next join asks again.
  co_await state.saved(std::move(save));
  co_await daemon::close(socket);
  // "claimed" and its status are for a player named by the request. A profile that takes back the
  // player it already held gets null and "joined".
  co_return object({{"claimed", id_or_null(target)},
                    {"player", profile.username},
                    {"player_id", player.to_string()},
                    {"seat", seat_or_null(request.seat)},
                    {"status", target ? "claimed" : "joined"}});
}

asio::awaitable<JoinAnswer> join_inner(std::string profile_id, JoinSessionRequest request, SharedState state,
                                       JoinCaller caller) {
  const auto started = Clock::now();
  auto found = state.with([&](ServerState& s) -> std::optional<std::tuple<Profile, std::string, std::string>> {
    auto it = s.profiles.find(profile_id);
    if (it == s.profiles.end()) return std::nullopt;
    // The tuple holds copies, so later changes to the profile or the daemon's address do not reach
    // a join in progress.
    return std::tuple(it->second, s.daemon_addr, s.daemon_token);
  });
  if (!found) co_return std::unexpected(Error{404, std::string(kUnknownProfile)});
  auto& [profile, addr, token] = *found;
  auto link = co_await daemon::connect_to(addr, token);
  if (!link) {
    if (link.error().status == 502) {
      web_log().error("Failed to connect to Tavelo daemon at ws://{}", addr);
    }
    co_return std::unexpected(std::move(link.error()));
  }
  // If connecting took 1.5 s, 4.5 s are left for everything after it.
  const auto left = kJoinLimit - (Clock::now() - started);
  if (left <= Clock::duration::zero()) co_return refused(504);
  auto& socket = *link->socket;
  // The whole join's limit: when it passes the connection ends, so any wait
  // in progress fails at once.
  daemon::Deadline overall(co_await asio::this_coro::executor, socket, left);
  auto answer = co_await join_connected(std::move(profile_id), std::move(request), std::move(state), std::move(caller),
                                        std::move(profile), std::move(*link));
  // When the limit has passed, the inner answer tells of a broken connection rather than the
  // cause, so 504 replaces it.
  if (overall.passed()) co_return refused(504);
  co_return answer;
}

}  // namespace

const json::RecordTable& json_record(const JoinSessionRequest*) { return kJoinRequestTable; }

asio::awaitable<JoinAnswer> join_session(std::string profile_id, JoinSessionRequest request, SharedState state,
                                         JoinCaller caller) {
  co_return co_await join_inner(std::move(profile_id), std::move(request), std::move(state), std::move(caller));
}

asio::awaitable<bool> anonymize_player(std::string daemon_addr, std::string token, PlayerId player) {
  const auto started = Clock::now();
  auto link = co_await daemon::connect_to(std::move(daemon_addr), std::move(token));
  if (!link) co_return false;
  auto& socket = *link->socket;
  const auto left = kAnonymizeLimit - (Clock::now() - started);
  if (left <= Clock::duration::zero()) co_return false;
  daemon::Deadline overall(co_await asio::this_coro::executor, socket, left);
  // Points into link->party, so it is valid only while link is kept. A player who is not in the
  // party gives false before anything is sent.
  const protocol::Player* current = nullptr;
  for (const auto& p : link->party.players) {
    if (p.id == player) current = &p;
  }
  if (!current) co_return false;
  const auto drawn = encoding::Uuid::new_v4();
  std::size_t index = drawn.bytes()[0] % 8;
  // Keeps the new name different from the present one: drawing index 7 for a player already called
  // "Mango" gives (7 + 1) % 8 = 0, "Rocket".
  if (current->name == kAnonymousNames[index]) index = (index + 1) % 8;
  const std::string name(kAnonymousNames[index]);
  const std::string skin = default_skin_color();
  std::vector<ClientMessage> messages;
  // The empty optional sends no identity, detaching the player from the profile; name, avatar and
  // skin colour are then replaced as well.
  messages.emplace_back(protocol::client::SetPlayerProfile{player, std::nullopt});
  messages.emplace_back(protocol::client::RenamePlayer{player, name});
  messages.emplace_back(protocol::client::SetPlayerAvatar{player, ""});
  messages.emplace_back(protocol::client::SetPlayerSkinColor{player, skin});
  if (!(co_await send_all(socket, messages))) co_return false;
  // No step limit is set here because the overall deadline already bounds this wait. The empty
  // avatar also matches a player shown without one.
  auto shown = co_await daemon::read_matching(socket, shows_profile(player, name, skin, ""));
  if (!shown || overall.passed()) co_return false;
  co_await daemon::close(socket);
  co_return true;
}

}  // namespace joviad::local_web
