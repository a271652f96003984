// The bridge's poll loop: registration, a poll every three seconds (or at
// once on a wake-up), and the answer carried out step by step: the waiting
// status, cloud players, remote phone seats, deliveries to the daemon,
// remote requests and selections, and fresh pairing links for every seat.
#include "joviad/cloud_bridge/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "joviad/cloud_bridge/phone_relay.hpp"
#include "joviad/cloud_bridge/settings_commands.hpp"
#include "joviad/local_web/discovery/discovery.hpp"
#include "joviad/local_web/joins/join.hpp"
#include "joviad/local_web/phones/phones.hpp"
#include "joviad/local_web/server/state.hpp"
#include "joviad/local_web/server/web_log.hpp"
#include "joviad/protocol/codecs/codecs.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace joviad::local_web::cloud {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using protocol::PlayerId;

namespace {

constexpr std::chrono::seconds kPollPause{3};
constexpr std::chrono::seconds kRefusedPause{30};
constexpr std::chrono::seconds kActivityRepeat{300};
constexpr std::chrono::seconds kPlaytestRepeat{300};
constexpr std::size_t kActivityEntries = 100;
constexpr std::chrono::seconds kJoinLimit{6};
constexpr std::chrono::seconds kAnonymizeLimit{4};
constexpr std::chrono::seconds kApplyLimit{6};
// How long the claim step's walk waits for one seat's link: the request
// running for another seat, then its own.
constexpr std::chrono::milliseconds kClaimWait = 2 * kRequestLimit + std::chrono::seconds(5);

const std::string kUnlinked = "Player is no longer linked to this room";
const std::string kAccepted = "Host accepted the settings. They take effect at the time specified by the game.";
const std::string kRequestFailed = "The request failed";

// A remote request task's outcome, once it has ended.
struct TaskOutcome {
  std::mutex mutex;
  bool ended = false;
  std::expected<std::string, Error> result = std::unexpected(Error{kRequestFailed});
};

struct LoopState {
  std::map<std::string, std::pair<Seat, std::uint64_t>> applied;
  std::optional<std::string> acknowledged;
  std::optional<json::Value> receipt;
  std::optional<std::pair<std::string, std::shared_ptr<TaskOutcome>>> in_flight;
  std::optional<std::map<std::string, std::string>> delivered_drives;
  std::optional<std::pair<PlaytestKey, Clock::time_point>> delivered_playtests;
  std::map<std::string, std::optional<PlayerId>> pickups;
  // The entries among them whose pickup the cloud has taken.
  std::set<std::string> picked;
  std::optional<std::pair<std::optional<std::uint64_t>, Clock::time_point>> activity_mark;
  // Whether the last registration or poll failed, for the operator's log.
  bool failing = false;
  // Set while a walk over the seats asks for their pairing links.
  std::shared_ptr<std::atomic<bool>> claiming = std::make_shared<std::atomic<bool>>(false);

  void registered() {
    applied.clear();
    acknowledged.reset();
    receipt.reset();
    activity_mark.reset();
  }
};

bool success(long status) { return status >= 200 && status <= 299; }

json::Value receipt_of(const std::string& id, bool ok, const std::string& message) {
  return json::Object{{"id", id}, {"message", message}, {"ok", ok}};
}

// Runs `work` under `limit`; none when the time ran out first.
template <class T>
asio::awaitable<std::optional<T>> limited(asio::awaitable<T> work, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (std::move(work) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// Built in plain functions: GCC 12 can destroy a braced temporary inside a
// coroutine twice.
protocol::ClientMessage drives_message(std::string url, std::map<std::string, std::string> drives) {
  return protocol::ClientMessage(protocol::client::PlayerStoreDrives{std::move(url), std::move(drives)});
}
protocol::ClientMessage playtests_message(std::vector<protocol::Playtest> playtests) {
  return protocol::ClientMessage(protocol::client::Playtests{std::move(playtests)});
}
JoinSessionRequest claim_request(std::uint64_t revision, PlayerId player) {
  return JoinSessionRequest{.link_revision = revision, .claim = player, .seat = std::nullopt};
}

json::Value poll_body(const RoomSnapshot& room, const LoopState& loop, bool with_activity) {
  json::Value discovery = discovery::snapshot(room.party, loop.acknowledged);
  json::put_sorted(discovery.as_object(), "agent_receipt", loop.receipt ? *loop.receipt : json::Value(nullptr));
  json::Object body;
  if (with_activity) {
    const auto& log = room.party.activity;
    json::Array entries;
    const std::size_t skip = log.size() > kActivityEntries ? log.size() - kActivityEntries : 0;
    for (std::size_t i = skip; i < log.size(); ++i) entries.push_back(json::to_value(log[i]));
    body.push_back({"activity", std::move(entries)});
  }
  body.push_back({"discovery", std::move(discovery)});
  if (room.store_agent) body.push_back({"quillet_agent", *room.store_agent});
  json::Array seats;
  for (const auto& seat : room.seats) seats.push_back(seat_value(seat));
  body.push_back({"seats", std::move(seats)});
  return body;
}

bool lists(const std::vector<Seat>& seats, const Seat& seat) {
  return std::find(seats.begin(), seats.end(), seat) != seats.end();
}

// Step 13: cloud players take their seats as linked players.
asio::awaitable<void> seat_cloud_players(SharedState state, const RoomSnapshot& room, const Updates& answer,
                                         LoopState& loop) {
  auto retired = state.with([&](ServerState& s) { return retire_unreported(s, answer.updates); });
  std::erase_if(loop.applied, [&](const auto& entry) {
    return std::none_of(answer.updates.begin(), answer.updates.end(),
                        [&](const Update& u) { return u.account == entry.first; });
  });
  for (const auto& update : answer.updates) {
    if (!lists(room.seats, update.seat)) continue;
    auto applied = loop.applied.find(update.account);
    if (applied != loop.applied.end() && applied->second.first == update.seat &&
        applied->second.second == update.profile_revision) {
      continue;
    }
    auto player = PlayerId::parse(update.seat.player);
    if (!player) continue;
    const std::string profile_id = "cloud_" + update.account;
    const bool go = state.with([&](ServerState& s) {
      auto found = s.link_revisions.find(*player);
      if ((found == s.link_revisions.end() ? 0 : found->second) != update.seat.revision) return false;
      for (auto it = s.bindings.begin(); it != s.bindings.end();) {
        if (it->first.starts_with("cloud_") && it->first != profile_id && it->second == *player) {
          loop.applied.erase(it->first.substr(6));
          it = s.bindings.erase(it);
        } else {
          ++it;
        }
      }
      const bool held = std::any_of(s.bindings.begin(), s.bindings.end(), [&](const auto& b) {
        return b.first != profile_id && b.second == *player;
      });
      if (held) {
        s.link_revisions[*player] += 1;
        return false;
      }
      auto bound = s.bindings.find(profile_id);
      if (bound != s.bindings.end() && bound->second != *player) {
        retired.push_back(bound->second);
        s.bindings.erase(bound);
      }
      s.profiles.insert_or_assign(profile_id, Profile{.id = profile_id,
                                                      .username = update.profile.display_name,
                                                      .skin_color = update.profile.skin_color,
                                                      .preferred_color = update.profile.preferred_color,
                                                      .avatar = update.profile.avatar});
      return true;
    });
    if (!go) continue;
    auto joined = co_await limited(join_session(profile_id, claim_request(update.seat.revision, *player), state),
                                   kJoinLimit);
    if (!joined || !*joined) continue;
    const auto* status = (*joined)->find("status");
    if (status && status->is_string() && (status->as_string() == "claimed" || status->as_string() == "joined")) {
      loop.applied.insert_or_assign(update.account, std::pair(update.seat, update.profile_revision));
    }
  }
  std::vector<PlayerId> present;
  for (const auto& player : room.party.players) present.push_back(player.id);
  auto [vacant, addr, token] = state.with([&](ServerState& s) {
    return std::tuple(still_vacant(retired, s, present), s.daemon_addr, s.daemon_token);
  });
  for (const auto& player : vacant) co_await limited(anonymize_player(addr, token, player), kAnonymizeLimit);
}

// A pickup of one of the cloud's phone-seat entries, and how the cloud answered.
struct PhonePick {
  std::string id;
  PlayerId player{};
  int status = 0;
};

asio::awaitable<PhonePick> pick_up(Bridge bridge, SharedState state, std::string id, PlayerId player) {
  PhonePick pick;
  pick.status = co_await bridge.pickup(std::move(state), id, player);
  pick.id = std::move(id);
  pick.player = player;
  co_return pick;
}

// Runs the tasks side by side on this executor and gives their results in
// the tasks' order, once all have ended.
asio::awaitable<std::vector<PhonePick>> side_by_side(std::vector<asio::awaitable<PhonePick>> tasks) {
  if (tasks.empty()) co_return std::vector<PhonePick>{};
  auto executor = co_await asio::this_coro::executor;
  using Started = decltype(asio::co_spawn(executor, std::move(tasks.front()), asio::deferred));
  std::vector<Started> started;
  for (auto& task : tasks) started.push_back(asio::co_spawn(executor, std::move(task), asio::deferred));
  auto [order, failures, picks] = co_await asio::experimental::make_parallel_group(std::move(started))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  co_return std::move(picks);
}

// Step 14: phone seats the cloud's pending requests ask for. New entries'
// players are made one after another (a join tells its new player from the
// party's change, so two at once could swap them); the pickups, which the
// cloud answers and repeats every cycle while it lists an entry, go side by
// side, so a slow cloud holds the poll for its slowest answer, not the sum.
asio::awaitable<void> seat_phones(const Bridge& bridge, SharedState state, const RoomSnapshot& room,
                                  const Updates& answer, LoopState& loop) {
  auto listed = [&](const std::string& id) {
    return std::any_of(answer.pending.begin(), answer.pending.end(), [&](const json::Value& entry) {
      const auto* value = entry.find("id");
      return value && value->is_string() && value->as_string() == id;
    });
  };
  auto known = loop.pickups;
  // Whether a cloud account plays this player now.
  auto named = [&](const std::string& player) {
    return std::any_of(answer.updates.begin(), answer.updates.end(),
                       [&](const Update& u) { return u.seat.player == player; });
  };
  for (const auto& [id, player] : known) {
    if (listed(id)) continue;
    loop.pickups.erase(id);
    loop.picked.erase(id);
    if (!player) continue;
    if (!named(player->to_string())) co_await phones::remove(state, *player);
  }
  std::vector<asio::awaitable<PhonePick>> tasks;
  std::set<std::string> taken;
  for (const auto& entry : answer.pending) {
    if (!entry.is_object()) continue;
    const auto* asks = entry.find("phone_seat");
    const auto* id_value = entry.find("id");
    if (!asks || !asks->is_bool() || !asks->as_bool() || !id_value || !id_value->is_string()) continue;
    std::string id = id_value->as_string();
    // An entry the cloud lists twice is taken once.
    if (!taken.insert(id).second) continue;
    auto found = loop.pickups.find(id);
    if (found == loop.pickups.end()) {
      // Made in a statement of its own: GCC 12 destroys a temporary of a
      // conditional inside a co_await expression twice.
      const auto* given = entry.find("profile");
      json::Value profile = given ? *given : json::Value(nullptr);
      auto made = co_await phones::create(state, std::move(profile));
      loop.pickups[id] = made ? std::optional(*made) : std::nullopt;
      bridge.wake();
      continue;
    }
    if (!found->second) continue;
    const PlayerId player = *found->second;
    const std::string text = player.to_string();
    if (std::none_of(room.seats.begin(), room.seats.end(), [&](const Seat& s) { return s.player == text; })) continue;
    // A cloud that is slow to drop an entry may already report the account
    // that took its seat: that player is picked up and bound, and a pickup
    // now would be refused for the binding and send the player away.
    if (named(text)) continue;
    tasks.push_back(pick_up(bridge, state, std::move(id), player));
  }
  auto picks = co_await side_by_side(std::move(tasks));
  for (auto& pick : picks) {
    const int status = pick.status;
    web_log().info({{"status", std::to_string(status) + " " + std::string(http::reason_phrase(status))}},
                   "linking a phone player");
    // The cloud hears of a pickup at once, once: an entry it keeps listing
    // is picked up again in each cycle, every three seconds.
    if (success(status) && loop.picked.insert(pick.id).second) bridge.wake();
    if (success(status) || status == 410) continue;
    co_await phones::remove(state, pick.player);
    loop.pickups[pick.id] = std::nullopt;
  }
}

// Step 15: the player store's drives and the playtests, each when changed.
asio::awaitable<void> deliver_changes(const Bridge& bridge, SharedState state, const Updates& answer,
                                      LoopState& loop) {
  if (answer.quillet && loop.delivered_drives != answer.quillet->drives) {
    auto url = hub_url(bridge.origin(), answer.quillet->path);
    if (!url) {
      // Told once per change of drives, so a cloud that keeps sending it does not flood the log.
      web_log().warn("the cloud's hub path does not start with \"/\"; the player store's drives are not handed over");
      loop.delivered_drives = answer.quillet->drives;
    } else {
      auto message = drives_message(*url, answer.quillet->drives);
      if (co_await deliver(state, std::move(message))) loop.delivered_drives = answer.quillet->drives;
    }
  }
  if (answer.playtests.empty()) co_return;
  auto key = playtest_key(answer.playtests);
  const auto now = Clock::now();
  const bool due = !loop.delivered_playtests || loop.delivered_playtests->first != key ||
                   now - loop.delivered_playtests->second > kPlaytestRepeat;
  if (!due) co_return;
  auto message = playtests_message(answer.playtests);
  if (co_await deliver(state, std::move(message))) {
    loop.delivered_playtests = std::pair(std::move(key), now);
  }
}

// The remote request task, built in a plain function so that the
// coroutine is handed values made beforehand.
asio::awaitable<std::expected<std::string, Error>> request_task(Bridge bridge, SharedState state,
                                                                Selection selection,
                                                                std::optional<std::string> owner) {
  std::optional<Bridge> assistant(std::move(bridge));
  return settings::run_command(std::move(state), std::move(assistant), std::move(selection), std::move(owner));
}

// Step 16: a finished request's receipt, then the answer's selection.
asio::awaitable<void> handle_selection(const Bridge& bridge, SharedState state, const RoomSnapshot& room,
                                       const Updates& answer, LoopState& loop) {
  if (loop.in_flight) {
    auto& [id, outcome] = *loop.in_flight;
    std::unique_lock lock(outcome->mutex);
    if (outcome->ended) {
      const auto& result = outcome->result;
      loop.receipt = receipt_of(id, result.has_value(), result ? *result : result.error().text);
      lock.unlock();
      loop.in_flight.reset();
      bridge.wake();
    }
  }
  if (!answer.selection) co_return;
  const Selection& selection = *answer.selection;
  auto agreed = std::find_if(answer.updates.begin(), answer.updates.end(),
                             [&](const Update& u) { return u.seat == selection.seat; });
  const bool agrees = lists(room.seats, selection.seat) && agreed != answer.updates.end();
  const json::Value* answered = loop.receipt ? loop.receipt->find("id") : nullptr;
  const bool receipted = answered && answered->is_string() && answered->as_string() == selection.id;
  if (selection.game_command) {
    if (receipted || (loop.in_flight && loop.in_flight->first == selection.id)) co_return;
    if (!agrees) {
      loop.receipt = receipt_of(selection.id, false, kUnlinked);
      co_return;
    }
    auto outcome = std::make_shared<TaskOutcome>();
    // The task is made in a statement of its own: GCC 12 mishandles the
    // temporaries of a full expression that also holds a co_await.
    auto executor = co_await asio::this_coro::executor;
    auto task = request_task(bridge, state, selection, "account:" + agreed->account);
    asio::co_spawn(executor, std::move(task),
                   [outcome](std::exception_ptr failed, std::expected<std::string, Error> result) {
                     std::lock_guard lock(outcome->mutex);
                     outcome->ended = true;
                     if (!failed) outcome->result = std::move(result);
                   });
    loop.in_flight = std::pair(selection.id, std::move(outcome));
    co_return;
  }
  if (selection.command) {
    if (receipted) co_return;
    if (!agrees) {
      loop.receipt = receipt_of(selection.id, false, kUnlinked);
      co_return;
    }
    auto applied = co_await settings::apply(state, selection);
    loop.receipt = receipt_of(selection.id, applied.has_value(), applied ? kAccepted : applied.error().text);
    co_return;
  }
  if (loop.acknowledged == selection.id || room.seats.empty() || !agrees) co_return;
  if (selection.expires <= settings::unix_seconds()) co_return;
  auto player = PlayerId::parse(selection.seat.player);
  if (!player) co_return;
  auto daemon = state.with([&](ServerState& s) -> std::optional<std::pair<std::string, std::string>> {
    auto found = s.link_revisions.find(*player);
    if ((found == s.link_revisions.end() ? 0 : found->second) != selection.seat.revision) return std::nullopt;
    return std::pair(s.daemon_addr, s.daemon_token);
  });
  if (!daemon) co_return;
  if (co_await discovery::apply(state, daemon->first, daemon->second, selection, kApplyLimit)) {
    loop.acknowledged = selection.id;
  }
}

// Asks for each seat's pairing link in turn (the cached ones cost nothing),
// then lets the next claim step start another walk.
asio::awaitable<void> claim_each(Bridge bridge, std::vector<Seat> seats, std::shared_ptr<std::atomic<bool>> claiming) {
  struct Done {
    std::shared_ptr<std::atomic<bool>> claiming;
    ~Done() { claiming->store(false); }
  } done{std::move(claiming)};
  for (const auto& seat : seats) {
    std::map<std::string, std::string> query{{"claim", seat.player}};
    co_await bridge.pairing_url(std::move(query), kClaimWait);
  }
}

// Step 17: a fresh pairing link ready for every seat. The links are asked
// for off the poll's path, by one walk over the seats at a time, so a cloud
// slow to give tickets never stretches the three-second cycle.
void claim_seats(const Bridge& bridge, const std::vector<Seat>& seats, LoopState& loop,
                 const asio::any_io_executor& executor) {
  bridge.prune_pairings(seats);
  if (loop.claiming->exchange(true)) return;
  asio::co_spawn(executor, claim_each(bridge, seats, loop.claiming), asio::detached);
}

// The operator's log of the cloud's health: one warning when the bridge's
// requests start failing, with the reason, and one line when they work
// again; nothing for each poll in between. While the bridge is on, the local
// room takes no joins by code, so a failing cloud leaves phones no way in.
void failed(LoopState& loop, const std::string& reason) {
  if (loop.failing) return;
  loop.failing = true;
  web_log().warn({{"reason", reason}},
                 "Cloud requests are failing: phones cannot join by room code until they work again, not even on the "
                 "local network (unset JOVIAD_CLOUD_URL for an offline night)");
}

void worked(LoopState& loop) {
  if (!loop.failing) return;
  loop.failing = false;
  web_log().info("Cloud requests work again");
}

asio::awaitable<void> cycle(const Bridge& bridge, SharedState state, LoopState& loop) {
  auto room = co_await snapshot(state);
  if (!room) co_return;
  bridge.set_seats(room->seats);
  auto token = bridge.session_token();
  if (!token) {
    auto device = state.with([](ServerState& s) { return s.memory.device; });
    std::string body = json::to_compact(json::Value(json::Object{{"device", device}}));
    auto answer = co_await bridge.post("/v1/lobbies/register", std::move(body), std::nullopt);
    if (!answer) {
      failed(loop, failure_reason(answer));
      co_return;
    }
    if (!success(answer->status)) {
      failed(loop, failure_reason(answer));
      asio::steady_timer pause(co_await asio::this_coro::executor, kRefusedPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    auto registration = read_registration(answer->body);
    if (!registration) {
      failed(loop, "unreadable answer");
      co_return;
    }
    token = registration->token;
    bridge.resume_session(token);
    loop.registered();
  }
  std::optional<std::uint64_t> newest;
  if (!room->party.activity.empty()) newest = room->party.activity.back().id;
  const auto now = Clock::now();
  const bool activity_due = !loop.activity_mark || loop.activity_mark->first != newest ||
                            now - loop.activity_mark->second > kActivityRepeat;
  std::string body = json::to_compact(poll_body(*room, loop, activity_due));
  auto answer = co_await bridge.post("/v1/lobbies/poll", std::move(body), token);
  if (!answer) {
    failed(loop, failure_reason(answer));
    co_return;
  }
  if (success(answer->status) && activity_due) loop.activity_mark = std::pair(newest, now);
  if (answer->status == 401) {
    failed(loop, failure_reason(answer));
    bridge.resume_session(std::nullopt);
    bridge.clear_pairings();
    bridge.set_waiting(json::Object{});
    co_return;
  }
  if (!success(answer->status)) {
    failed(loop, failure_reason(answer));
    co_return;
  }
  auto updates = read_updates(answer->body);
  if (!updates) {
    failed(loop, "unreadable answer");
    co_return;
  }
  worked(loop);
  bridge.set_waiting(json::Object{{"pending", json::Array(updates->pending.begin(), updates->pending.end())},
                                  {"room_code", updates->room_code}});
  co_await seat_cloud_players(state, *room, *updates, loop);
  co_await seat_phones(bridge, state, *room, *updates, loop);
  co_await deliver_changes(bridge, state, *updates, loop);
  co_await handle_selection(bridge, state, *room, *updates, loop);
  claim_seats(bridge, room->seats, loop, co_await asio::this_coro::executor);
}

}  // namespace

asio::awaitable<void> Bridge::serve(SharedState state) const { return run(*this, std::move(state)); }

asio::awaitable<void> Bridge::run(Bridge bridge, SharedState state) {
  auto executor = co_await asio::this_coro::executor;
  auto relay = companion::run(bridge, state);
  asio::co_spawn(executor, std::move(relay), asio::detached);
  LoopState loop;
  for (;;) {
    co_await bridge.wait_for_wake(kPollPause);
    co_await cycle(bridge, state, loop);
  }
}

}  // namespace joviad::local_web::cloud
