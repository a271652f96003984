// The frame router: the Back button's holds, taps and chords, the Back
// menu, a game's deferred request for the lobby, then joining by A and
// activity. Runs once per frame with the shared state held.
#include <algorithm>

#include <fmt/core.h>

#include "joviad/daemon/controllers/lobby_input.hpp"
#include "log_targets.hpp"

namespace joviad::daemon::lobby_input {

namespace {

const logging::Logger& log = daemon_log();
namespace cmd = core::command;
using namespace std::chrono_literals;

constexpr auto kLobbyRequestDelay = 120ms;
// A release 299 ms after the press is still a tap; from 300 ms on it is a hold, which can bring up
// the menu.
constexpr auto kTapThreshold = 300ms;
// About a quarter of the 32767 an axis can reach; an axis at exactly 8000 does not count as
// active.
constexpr std::int16_t kActivityThreshold = 8000;

bool lobby_visible(const protocol::PartySnapshot& party) { return party.overlay_open || !party.active_session; }

// The player seated with this pad, when a local or remote player holds its seat.
std::optional<PlayerId> seated_player(const protocol::PartySnapshot& party, const std::string& controller) {
  for (const auto& seat : party.seats) {
    if (seat.controller == controller) return seat.occupant.player();
  }
  return std::nullopt;
}

bool in_frame(const Frame& frame, const std::string& controller) {
  return std::any_of(frame.begin(), frame.end(), [&](const auto& pad) { return pad.controller == controller; });
}

}  // namespace

void skip_to_next(Shared& shared) {
  log.info("Back+RB pressed on a controller; skipping to the next game");
  shared.instants.last_chord = shared.now();
  shared.dispatch(cmd::Next{}, nullptr);
}

// Only the newest history entry is considered: if it is the running game or is not in the library,
// there is no previous game, and older entries are not tried.
std::optional<GameId> previous_game(const protocol::PartySnapshot& party) {
  if (party.history.empty()) return std::nullopt;
  const GameId& last = party.history.back();
  if (party.active_session && party.active_session->game == last) return std::nullopt;
  bool shelved = std::any_of(party.library.begin(), party.library.end(),
                             [&](const protocol::GameMeta& game) { return game.id == last; });
  if (!shelved) return std::nullopt;
  return last;
}

// The order matters. The deferred request sees the holds as the last frame left them, the menu
// needs the holds as this frame's presses changed them, and joins_and_activity comes last because
// it overwrites prev_buttons_, from which back_presses derives its new presses.
void InputRouter::route(Shared& shared, const Frame& frame) {
  // A pad that vanished while Back was down loses its hold here, so its absence never acts as a
  // release.
  std::erase_if(holds_, [&](const auto& hold) { return !in_frame(frame, hold.first); });
  shared.instants.routed = shared.now();
  deferred_lobby_request(shared, frame);
  back_presses(shared, frame);
  shared.lobby.back_held = !holds_.empty();
  back_menu(shared, frame);
  joins_and_activity(shared, frame);
}

void InputRouter::deferred_lobby_request(Shared& shared, const Frame& frame) {
  if (!shared.instants.lobby_request) return;
  bool back = std::any_of(frame.begin(), frame.end(), [](const auto& pad) { return pad.buttons & kBack; });
  // The buttons show a Back press that has no hold yet; holds_ shows one released in this very
  // frame, which back_presses handles next.
  if (back || !holds_.empty()) {
    // The room comes on Back's release instead.
    shared.instants.lobby_request.reset();
  } else if (shared.now() - *shared.instants.lobby_request >= kLobbyRequestDelay) {
    shared.instants.lobby_request.reset();
    log.info("a game asked for the lobby; opening it");
    shared.dispatch(cmd::OverlayOpened{}, nullptr);
  }
}

void InputRouter::back_presses(Shared& shared, const Frame& frame) {
  bool back_taken = false;
  for (const auto& pad : frame) {
    auto found = prev_buttons_.find(pad.controller);
    // A pad without an entry counts as having had nothing down, so buttons already held when it
    // appears register as new presses.
    std::uint32_t prev = found == prev_buttons_.end() ? 0 : found->second;
    std::uint32_t newly = pad.buttons & ~prev;
    bool back = pad.buttons & kBack;
    auto held = holds_.find(pad.controller);

    if (newly & kBack) {
      BackHold hold{.since = shared.now()};
      if (pad.buttons & kRB) {
        skip_to_next(shared);
        // chorded keeps the later release from touching the lobby, and acted keeps a long hold
        // from bringing up the menu.
        hold.lobby_open = hold.chorded = hold.acted = true;
      } else if (back_taken) {
        // A second pad's Back in the same frame neither opens nor closes anything.
        hold.lobby_open = hold.chorded = true;
      } else {
        // Remembered from the press, because the release opens the lobby if it was closed then,
        // and closes it only after a tap if it was open.
        hold.lobby_open = shared.night().snapshot().overlay_open;
        back_taken = true;
      }
      holds_[pad.controller] = hold;
    } else if (held != holds_.end() && back) {
      BackHold& hold = held->second;
      // Any chord button spends the release, even if the chord itself then does nothing, such as B
      // on an unseated pad.
      if (newly & (kB | kLB | kRB)) hold.chorded = true;
      if (newly & kRB) {
        hold.acted = true;
        hold.leave_armed = false;
        skip_to_next(shared);
      } else if (newly & kLB) {
        // On false, acted and leave_armed stay as they were, so the menu can still show and a
        // pending leave stays armed.
        if (shared.play_previous()) {
          hold.acted = true;
          hold.leave_armed = false;
        }
      } else if (newly & kB) {
        auto player = seated_player(shared.night().snapshot(), pad.controller);
        if (!player) continue;
        // The first B only arms the leave and the second, within the same hold, carries it out.
        // There is no time limit between them, but an RB chord or a successful LB chord disarms
        // it.
        if (!hold.leave_armed) {
          hold.leave_armed = true;
        } else {
          hold.acted = true;
          hold.leave_armed = false;
          log.info({{"player", player->to_string()}}, "Back+B pressed twice on a controller; the player leaves");
          shared.dispatch(cmd::LeaveParty{*player}, nullptr);
        }
      }
    } else if (held != holds_.end() && (prev & kBack)) {
      // Copied because the erase invalidates held, while the decisions below still need its
      // fields.
      BackHold hold = held->second;
      holds_.erase(held);
      if (hold.chorded) continue;
      if (!hold.lobby_open) {
        log.info("Back released on a controller; opening the lobby");
        shared.dispatch(cmd::OverlayOpened{}, nullptr);
      } else if (shared.now() - hold.since < kTapThreshold) {
        log.info("Back tapped on a controller; closing the lobby");
        shared.dispatch(cmd::OverlayClosed{}, nullptr);
      }
    }
  }
}

void InputRouter::back_menu(Shared& shared, const Frame& frame) {
  // Without a hold there is no menu: nothing to look at unless one shows.
  if (holds_.empty() && !shared.lobby.back_menu) return;
  auto party = shared.night().snapshot();
  std::optional<protocol::BackMenu> menu;
  if (!frame.empty() && lobby_visible(party)) {
    for (const auto& pad : frame) {
      auto held = holds_.find(pad.controller);
      if (held == holds_.end()) continue;
      const BackHold& hold = held->second;
      // An armed leave shows its confirmation at once; otherwise the menu waits for 300 ms and
      // stays away once a chord has acted. The first such pad in frame order gets the menu.
      if (hold.leave_armed || (!hold.acted && shared.now() - hold.since >= kTapThreshold)) {
        menu = menu_for(party, pad.controller, hold);
        break;
      }
    }
  }
  // Compared so that a steady menu does not announce a state change on every frame.
  if (menu == shared.lobby.back_menu) return;
  shared.lobby.back_menu = std::move(menu);
  shared.apply_effects({core::effect::StateChanged{}}, nullptr);
}

protocol::BackMenu InputRouter::menu_for(const protocol::PartySnapshot& party, const std::string& controller,
                                         const BackHold& hold) {
  using protocol::BackChordAction;
  using protocol::BackChordButton;
  protocol::BackMenu menu;
  menu.controller = controller;
  menu.confirm_leave = hold.leave_armed;

  std::optional<std::string> next;
  if (party.next_game_index && *party.next_game_index < party.playlist.entries.size()) {
    next = party.playlist.entries[*party.next_game_index].title;
  } else if (party.warming) {
    next = party.warming->title;
  }
  if (next) menu.chords.push_back({BackChordButton::Rb, BackChordAction::Next, "Next: " + *next});

  if (auto previous = previous_game(party)) {
    std::string label = *previous;
    for (const auto& game : party.library) {
      if (game.id == *previous) label = game.title;
    }
    menu.chords.push_back({BackChordButton::Lb, BackChordAction::Previous, "Previous: " + label});
  }

  menu.player = seated_player(party, controller);
  if (menu.player) {
    menu.chords.push_back({BackChordButton::B, BackChordAction::Leave,
                           hold.leave_armed ? "Press B again to leave" : "Leave the party"});
  }
  return menu;
}

void InputRouter::joins_and_activity(Shared& shared, const Frame& frame) {
  // The night changes only through dispatch: one snapshot serves until then.
  std::optional<protocol::PartySnapshot> party;
  auto current = [&]() -> const protocol::PartySnapshot& {
    if (!party) party = shared.night().snapshot();
    return *party;
  };
  // The reset destroys the snapshot that current() returned by reference, so nothing taken from it
  // may be used after a dispatch without a copy.
  auto dispatch = [&](core::Command command) {
    shared.dispatch(std::move(command), nullptr);
    party.reset();
  };

  for (const auto& pad : frame) {
    auto& prev = prev_buttons_[pad.controller];
    std::uint32_t newly = pad.buttons & ~prev;
    prev = pad.buttons;

    if (newly & kA) {
      const auto& before = current();
      bool seated = seated_player(before, pad.controller).has_value();
      if (lobby_visible(before)) {
        // A seat whose player has no pad counts as room too, since the pad can go to that player.
        bool room = std::any_of(before.seats.begin(), before.seats.end(), [](const protocol::Seat& seat) {
          return seat.occupant.kind() == protocol::SeatOccupant::Kind::Empty || !seat.controller;
        });
        if (!before.seats.empty() && room && !seated) {
          auto padless = std::find_if(before.seats.begin(), before.seats.end(), [](const protocol::Seat& seat) {
            return seat.occupant.player() && !seat.controller;
          });
          if (padless != before.seats.end()) {
            dispatch(cmd::BindController{*padless->occupant.player(), pad.controller});
          } else {
            // The dispatch of JoinParty gives back no id, so the new player is found as the one
            // absent from these copied ids. With two players known, the newcomer is named "Player
            // 3".
            std::vector<PlayerId> known;
            for (const auto& player : before.players) known.push_back(player.id);
            dispatch(cmd::JoinParty{.name = fmt::format("Player {}", known.size() + 1)});
            const auto& after = current();
            for (const auto& player : after.players) {
              if (std::find(known.begin(), known.end(), player.id) != known.end()) continue;
              dispatch(cmd::BindController{player.id, pad.controller});
              // Needed for more than speed: the dispatch above has destroyed the list this loop
              // walks.
              break;
            }
          }
        }
      } else if (!seated) {
        dispatch(cmd::ControllerJoin{pad.controller});
        if (seated_player(current(), pad.controller)) {
          log.info({{"controller", pad.controller}}, "controller joined during a game");
        }
      }
    }

    bool active = pad.buttons != 0 || std::any_of(pad.axes.begin(), pad.axes.end(), [](std::int16_t axis) {
                    return axis > kActivityThreshold || axis < -kActivityThreshold;
                  });
    if (active) {
      auto last = last_activity_.find(pad.controller);
      // A stick held over the threshold reports at once and then at most once a second per pad.
      if (last == last_activity_.end() || shared.now() - last->second >= 1s) {
        last_activity_[pad.controller] = shared.now();
        dispatch(cmd::ControllerInput{std::nullopt, std::nullopt, pad.controller});
      }
    }
  }
  std::erase_if(prev_buttons_, [&](const auto& entry) { return !in_frame(frame, entry.first); });
}

}  // namespace joviad::daemon::lobby_input
