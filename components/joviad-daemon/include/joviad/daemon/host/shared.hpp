// Shared: the host daemon's one state. It owns the night model and
// everything the host keeps beside it, in named parts: the connections, the
// game processes, the lobby, what games declared for phones and requests,
// the player store link, host updates and onboarding, and the instants the
// controller router and updates remember. Exactly one exists per process;
// every operation on it runs to completion while its owner (one strand)
// holds it, and none of them waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "joviad/core/night.hpp"
#include "joviad/daemon/host/build_stamp.hpp"
#include "joviad/daemon/host_files.hpp"
#include "joviad/daemon/host/known_settings.hpp"
#include "joviad/daemon/host/night_log.hpp"
#include "joviad/daemon/host/party_state_text.hpp"
#include "joviad/daemon/host/room_log.hpp"
#include "joviad/daemon/host/seams.hpp"
#include "joviad/daemon/welcome.hpp"
#include "joviad/installer/queue.hpp"
#include "joviad/protocol/messages/client.hpp"
#include "joviad/protocol/messages/server.hpp"

namespace joviad::daemon {

// What a connection said it is in its hello.
struct GameRegistration {
  GameId game;
};
struct LobbyRegistration {
  GameId game;
};
struct OverlayRegistration {
  std::uint64_t number = 0;
  // The hello carried this run's secret: the host's own web server or cloud
  // bridge, the only overlays trusted with drives and playtests.
  bool trusted = false;
};
using Registration = std::variant<GameRegistration, LobbyRegistration, OverlayRegistration>;

// The role a registration speaks for.
protocol::Role role_of(const Registration& from);

// The last start request, for the "game started" log line.
struct StartRequest {
  GameId game;
  Instant requested_at;
  std::string was;
};

// A launched process that has not said hello yet.
struct PendingLaunch {
  std::unique_ptr<ChildProcess> child;
  std::string token;
  Instant launched_at;
};

// The registered connections of the host socket.
struct Connections {
  std::map<GameId, OutboxPtr> games;  // games and the lobby
  std::map<std::uint64_t, OutboxPtr> overlays;
  std::uint64_t next_overlay = 0;
  std::set<GameId> lobby_registrations;
};

// Game and lobby processes, and why games left the night.
struct GameProcesses {
  std::map<GameId, protocol::LaunchSpec> launch_specs;
  std::map<GameId, PendingLaunch> pending;
  std::map<GameId, std::unique_ptr<ChildProcess>> children;
  // Games whose connection closed while their process ran on: watched until
  // it ends, and stopped before the game is started again, so no second
  // copy runs beside it.
  std::map<GameId, std::unique_ptr<ChildProcess>> lingering;
  // The game whose departure is being recorded: not launched again meanwhile.
  std::optional<GameId> quitting;
  // Games that went away: not launched until the party asks for them.
  std::set<GameId> held;
  std::map<GameId, std::optional<BuildStamp>> quit_builds;
  std::optional<StartRequest> start_request;
  // Games told to stop (a dispose): their departure is no problem.
  std::set<GameId> expected_exits;
  // Games whose process the host stopped itself: their departure is no
  // problem either, even when their hello was still on its way or the night
  // wanted them back before their connection closed. A new launch forgets.
  std::set<GameId> stopped;
  std::map<GameId, protocol::GameIssueKind> issues;
  // Set with the night's last kill: no game starts after it.
  bool night_over = false;
};

// The lobby game, its connection's state and the choice of lobbies.
struct LobbyState {
  std::optional<GameId> game;
  std::optional<std::string> token;
  bool api = false;  // the lobby speaks the host protocol
  bool recovery = false;
  std::uint8_t restarts = 0;
  std::optional<HostPaths> paths;
  std::vector<protocol::LobbyChoice> choices;
  std::optional<protocol::BackMenu> back_menu;
  bool back_held = false;
};

// What games declared for phones and for plain-text requests.
struct GameDeclarations {
  std::map<GameId, protocol::CompanionScreen> companions;
  std::map<GameId, protocol::GameCommands> commands;
  std::map<GameId, std::vector<protocol::GameAction>> actions;
};

// The player store link.
struct StoreLink {
  std::shared_ptr<PlayerStore> player_store;
  std::optional<std::string> agent;
  protocol::NestedSettingsMap stored_settings;
};

// Host updates and the first-run onboarding error.
struct Updates {
  std::optional<HostUpdate> host_update;
  std::optional<std::string> ready;
  // A read of the update-ready file is on the blocking pool.
  bool ready_reading = false;
  std::optional<std::string> onboarding_error;
  std::optional<std::string> dismissed_onboarding_error;
};

// When things last happened.
struct Instants {
  std::optional<Instant> last_chord;
  std::optional<Instant> lobby_request;
  std::optional<Instant> routed;
  std::optional<Instant> update_checked;
  std::optional<Instant> unattended_since;
};

// The build of a game last taken from a playtest offer, and when its
// install failed. An empty build marks a game this machine registers itself.
struct PlaytestBuild {
  std::string build;
  std::optional<Instant> failed_at;
};

// A host-side operation on the night (a shelf change, the lobby, what the
// host remembers) and the effects it asks for.
using NightOperation = std::function<core::Effects(core::Joviad&)>;

class Shared {
 public:
  Shared(std::vector<protocol::GameMeta> library, std::string addr, std::optional<installer::PrewarmHandle> prewarm,
         HostSeams seams);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared();

  // --- shared state (restore, lobbies, held games) -------------------------
  void restore_party(core::PartyCarry carry);
  void refresh_lobbies();
  // The lobby speaks the host protocol: the party stays when it exits, and
  // controller input starts (once).
  void lobby_speaks_protocol();
  void sync_held_games();

  // --- snapshots and broadcast ---------------------------------------------
  protocol::PartySnapshot snapshot() const;
  // The night's snapshot with what the host adds to it (issues, screens, activity...).
  protocol::PartySnapshot with_host_state(protocol::PartySnapshot party) const;
  static protocol::PartySnapshot lobby_snapshot(protocol::PartySnapshot full);
  protocol::PartySnapshot game_snapshot(const GameId& game) const;
  void broadcast_party();

  // --- dispatch and effects --------------------------------------------------
  // The one way into the night: a command (with the connection that asked,
  // for replies) or a host-side operation. Either is followed by the host's
  // own decisions: held games, the effects, the music for games and the
  // party size for the install queue.
  void dispatch(core::Command command, const OutboxPtr& connection);
  void dispatch(const NightOperation& operation);
  // The night as it stands, to read.
  const core::Joviad& night() const { return night_; }
  bool play_previous();
  void apply_effects(core::Effects effects, const OutboxPtr& connection);

  // --- game processes ----------------------------------------------------------
  void launch(const GameId& game);
  void poll_pending_games();
  void reap_game(const GameId& game, std::unique_ptr<ChildProcess> child);
  void kill_all_children();
  void record_game_issue(const GameId& game, protocol::GameIssueKind kind);
  bool new_build_since_quit(const GameId& game);
  void rewarm_new_builds();

  // --- restart hand-over and host updates -------------------------------------
  // Ends the host on the main loop's next tick, which it asks for at once.
  void request_exit();
  std::expected<void, Error> restart_with_party(std::optional<std::string> lobby);
  std::expected<void, Error> restart_for_update();
  std::expected<void, Error> switch_lobby(const GameId& chosen);
  // At most every 5 seconds reads the update-ready file: on the blocking
  // pool when there is one (run_later and a poster), its outcome posted back.
  void refresh_update_ready();
  // The update-ready file's version as it was read.
  void take_update_ready(std::optional<std::string> version);
  void maybe_update_unattended();
  // The onboarding status file's first-run error as it stands (none: no error).
  void refresh_onboarding_error(std::optional<std::string> error);

  // --- plain-text requests, phone buttons and phone screens -------------------
  void game_command(const protocol::ClientMessage& message, const Registration& from, Outbox& reply);
  void companion(const protocol::ClientMessage& message, const Registration& from, Outbox& reply);

  // --- the parts ---------------------------------------------------------------
  Connections connections;
  GameProcesses processes;
  LobbyState lobby;
  GameDeclarations declared;
  StoreLink store;
  Updates updates;
  Instants instants;
  std::optional<KnownSettings> known_settings;
  // The launcher's start-up progress file, written off the strand.
  welcome::Progress welcome_progress;
  std::map<GameId, PlaytestBuild> playtest_builds;
  std::optional<installer::PrewarmHandle> prewarm;
  std::optional<std::uint8_t> prewarm_players = 0;
  RoomLog room_log;
  NightLog night_log;
  std::string addr;
  bool desktop = false;
  bool exit_requested = false;

  HostSeams seams;
  // Posts holds from threads outside the runtime (set by the runtime; empty
  // in a host core without one).
  SharedPoster poster;
  // Runs the main loop's next tick at once instead of at its time (set by
  // the runtime; empty in a host core without one).
  std::function<void()> tick_now;

  Instant now() const { return seams.clock->monotonic(); }

 private:
  void follow_through(const NightOperation& operation, const OutboxPtr& connection);
  void carry_out_to_game(core::effect::ToGame effect);
  void retire_idle_games();
  void give_screen_back(int pid);
  void note_start_request(const core::Command& command);
  void send_to_game(const GameId& game, const protocol::ServerMessage& message);

  core::Joviad night_;
  PartyStateText party_text_;
};

}  // namespace joviad::daemon
