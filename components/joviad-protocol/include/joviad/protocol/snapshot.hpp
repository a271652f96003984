// The whole party as one value, broadcast to every client of the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joviad/protocol/game_meta.hpp"
#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/lobby.hpp"
#include "joviad/protocol/party.hpp"
#include "joviad/protocol/phone.hpp"
#include "joviad/protocol/playlist.hpp"
#include "joviad/protocol/room.hpp"
#include "joviad/protocol/session.hpp"
#include "joviad/protocol/settings.hpp"
#include "joviad/protocol/vote.hpp"

namespace joviad::protocol {

// Gathers the party's lists and optional states into one plain value, which Welcome and PartyState
// carry whole. Records refer to each other by id: a seat's occupant and a presence entry name a
// PlayerId, settings and phone entries a GameId. The struct checks none of these links, so code
// that changes one list has to keep the others in step.
struct PartySnapshot {
  std::optional<BackMenu> back_menu{};
  std::optional<std::string> onboarding_error{};
  std::vector<GameIssue> game_issues{};
  std::vector<PlayerPresence> presence{};
  std::vector<Player> players{};
  std::vector<Seat> seats{};
  PlaylistSnapshot playlist{};
  std::optional<SessionInfo> active_session{};
  std::optional<SessionInfo> warm_session{};
  std::optional<std::uint64_t> next_game_index{};
  std::vector<GameId> history{};
  VoteSnapshot vote{};
  bool overlay_open = false;
  std::vector<GameMeta> library{};
  std::vector<GameId> connected_games{};
  std::optional<PlaylistEntry> warming{};
  std::vector<GameSettings> settings{};
  std::vector<InstallStatus> installs{};
  std::optional<NowPlaying> now_playing{};
  std::vector<PlayerId> phones{};
  std::vector<CompanionScreen> companions{};
  std::vector<GameCommands> commands{};
  std::vector<GameActions> actions{};
  std::optional<std::string> update_ready{};
  std::vector<LobbyChoice> lobbies{};
  std::vector<ActivityEntry> activity{};

  // Lists compare element by element in order, so the same seats in another order make two
  // snapshots differ, as does a changed counter in a session's diagnostics.
  friend bool operator==(const PartySnapshot&, const PartySnapshot&) = default;
};

}  // namespace joviad::protocol
