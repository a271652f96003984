// The frame that Joviad::handle runs around every command.
#include "reducer.hpp"

#include <algorithm>

namespace joviad::core {

namespace {

// Keeps just the profiles of the listed players, so a profile change by someone the game does not
// know causes no message to it. Players without a profile get no entry.
std::map<PlayerId, std::string> profiles_of(const std::vector<protocol::Player>& list,
                                            const std::map<PlayerId, std::string>& profiles) {
  std::map<PlayerId, std::string> out;
  for (const auto& p : list)
    if (auto it = profiles.find(p.id); it != profiles.end()) out[p.id] = it->second;
  return out;
}

}  // namespace

// Runs one command to its end and returns the effects for the host to carry out. The step comes
// first, then the follow-up work, which depends on what the step pushed.
Effects Joviad::handle(Command cmd) {
  Effects fx;
  if (person_caused(cmd)) quiet = Duration::zero();
  Reducer step{*this, fx};
  std::visit(step, cmd);

  refresh_autoplay(fx);

  // The search comes after refresh_autoplay, so effects from there count too. A step that changes
  // state without pushing StateChanged skips all the syncing below.
  const bool state_changed = std::any_of(fx.begin(), fx.end(), [](const Effect& e) {
    return std::holds_alternative<effect::StateChanged>(e);
  });
  if (state_changed) {
    if (active) {
      // The running game keeps the players it was told about: leavers stay
      // with their last record, newcomers are not added.
      std::vector<protocol::Player> known;
      known.reserve(active_players.size());
      for (const auto& old : active_players) {
        auto it = std::find_if(players.begin(), players.end(), [&](const auto& p) { return p.id == old.id; });
        known.push_back(it != players.end() ? *it : old);
      }
      auto known_profiles = profiles_of(known, profiles);
      // Profiles are compared separately, because a change of profile can leave the player records
      // equal and the game still has to hear of it.
      if (known != active_players || known_profiles != active_profiles) {
        fx.push_back(effect::ToGame{active->game, active->id, to_game::PlayersUpdated{known}});
        active_players = std::move(known);
        active_profiles = std::move(known_profiles);
      }
    }
    // Sweeps up records of people who left; on_leave does not remove them itself.
    std::erase_if(presence, [&](const auto& entry) {
      return std::none_of(players.begin(), players.end(), [&](const auto& p) { return p.id == entry.first; });
    });
    // Only the active and the warm session may keep a participation entry.
    std::erase_if(participation, [&](const auto& entry) {
      return !(active && active->id == entry.first) && !(warm && warm->id == entry.first);
    });
    send_participation(fx);
  }

  if (lobby_game) {
    const bool focus = !active || overlay_open;
    // Sent only when the value flips. The lobby has focus with no active game or with the overlay
    // open.
    if (focus != lobby_focus_sent) {
      lobby_focus_sent = focus;
      fx.push_back(effect::LobbyFocus{*lobby_game, focus});
    }
  }
  return fx;
}

}  // namespace joviad::core
