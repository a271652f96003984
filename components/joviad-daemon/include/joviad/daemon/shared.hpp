// Shared: the host daemon's one state. It owns the night model and
// everything the host keeps beside it: the outgoing queue of every
// connection, launch commands, launched and running processes, game
// problems, the lobby and its choices, the host-update paths, the store
// handle and the room log. Exactly one exists per process; every operation
// on it runs to completion while its owner (one strand) holds it, and none
// of them waits.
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
#include "joviad/daemon/build_stamp.hpp"
#include "joviad/daemon/host_files.hpp"
#include "joviad/daemon/host_services.hpp"
#include "joviad/daemon/known_settings.hpp"
#include "joviad/daemon/processes.hpp"
#include "joviad/daemon/room_log.hpp"
#include "joviad/installer/queue.hpp"
#include "joviad/protocol/messages/client.hpp"
#include "joviad/protocol/messages/server.hpp"
#include "platform/clock.hpp"

namespace joviad::daemon {

using protocol::GameId;
using protocol::PlayerId;
using protocol::SessionId;
using Instant = platform::Clock::MonotonicTime;

// The outgoing queue of one connection: serialized JSON texts, written in
// order by the connection's writer. Pushing never waits; once the writer has
// ended, texts are dropped.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void push(std::string text) = 0;
};
using OutboxPtr = std::shared_ptr<Outbox>;

// Queues one server message on a connection.
void send(Outbox& outbox, const protocol::ServerMessage& message);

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

// The player store as the host core uses it (fire and forget).
class PlayerStore {
 public:
  virtual ~PlayerStore() = default;
  virtual void put_settings(const std::string& owner, const GameId& game, const protocol::SettingsMap& values) = 0;
  virtual void put_data(const std::string& owner, const GameId& game, const core::SavedPlayerData& data) = 0;
  virtual void sync_with(const std::string& url, const std::map<std::string, std::string>& drives) = 0;
};

// The lobby-configuration paths (desktop mode only) and the operations on
// them, supplied by the local web server's lobby pages.
struct HostPaths {
  std::filesystem::path config_file;
  std::filesystem::path local_games;
  std::optional<std::filesystem::path> bundled_lobbies;
};
class LobbyCatalog {
 public:
  virtual ~LobbyCatalog() = default;
  virtual std::vector<protocol::LobbyChoice> list(const HostPaths& paths) = 0;
  // true saved, false not available, or the file-system error text.
  virtual std::expected<bool, std::string> save(const HostPaths& paths, const GameId& lobby) = 0;
};

class Shared;

// The neighbours of the host core that other parts of the system provide.
// Each may be absent; the host then does without (as described per field).
struct HostSeams {
  std::shared_ptr<ProcessLauncher> launcher;  // required
  std::shared_ptr<HostServices> services = platform_services();
  // Delayed work that does not touch the shared state (giving the screen back).
  RunLater run_later = run_later_on_thread;
  const platform::Clock* clock = &platform::real_clock();
  LaunchContext launch_context;
  // Controller input: started once when the lobby speaks the protocol.
  std::function<void(Shared&)> start_controller_input;
  // A game's rumble request for a controller (weak, strong, ms).
  std::function<void(const std::string&, std::uint16_t, std::uint16_t, std::uint32_t)> rumble;
  // Takes over one playtest build announced by the web server.
  std::function<void(Shared&, protocol::Playtest)> start_playtest;
  std::shared_ptr<LobbyCatalog> lobby_catalog;
  // The secret this run's own web server and cloud bridge present as their
  // overlay hello token. Empty: no overlay is trusted.
  std::string web_secret;
};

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
  void sync_held_games();

  // --- snapshots and broadcast ---------------------------------------------
  protocol::PartySnapshot snapshot() const;
  static protocol::PartySnapshot lobby_snapshot(protocol::PartySnapshot full);
  protocol::PartySnapshot game_snapshot(const GameId& game) const;
  void broadcast_party();

  // --- dispatch and effects --------------------------------------------------
  void dispatch(core::Command command, const OutboxPtr& connection);
  bool play_previous();
  void apply_effects(core::Effects effects, const OutboxPtr& connection);

  // --- game processes ----------------------------------------------------------
  void launch(const GameId& game);
  void poll_pending_games();
  void kill_all_children();
  void record_game_issue(const GameId& game, protocol::GameIssueKind kind);
  bool new_build_since_quit(const GameId& game);
  void rewarm_new_builds();

  // --- restart hand-over and host updates -------------------------------------
  std::expected<void, std::string> restart_with_party(std::optional<std::string> lobby);
  std::expected<void, std::string> restart_for_update();
  std::expected<void, std::string> switch_lobby(const GameId& lobby);
  void refresh_update_ready();
  void maybe_update_unattended();
  void refresh_onboarding_error(const std::filesystem::path& path);

  // --- plain-text requests, phone buttons and phone screens -------------------
  void game_command(const protocol::ClientMessage& message, const Registration& from, Outbox& reply);
  void companion(const protocol::ClientMessage& message, const Registration& from, Outbox& reply);

  // --- the night -----------------------------------------------------------------
  core::Joviad night;
  std::shared_ptr<PlayerStore> store;
  std::optional<std::string> store_agent;
  protocol::NestedSettingsMap stored_settings;
  std::optional<KnownSettings> known_settings;
  std::map<GameId, OutboxPtr> games;
  std::map<std::uint64_t, OutboxPtr> overlays;
  std::string addr;
  std::map<GameId, protocol::LaunchSpec> launch_specs;
  std::map<GameId, PendingLaunch> pending;
  std::map<GameId, std::unique_ptr<ChildProcess>> children;
  std::optional<GameId> quitting;
  std::set<GameId> held;
  std::map<GameId, std::optional<BuildStamp>> quit_builds;
  std::optional<StartRequest> start_request;
  std::set<GameId> expected_exits;
  std::map<GameId, protocol::GameIssueKind> issues;
  std::optional<std::string> onboarding_error;
  std::optional<std::string> dismissed_onboarding_error;
  std::optional<installer::PrewarmHandle> prewarm;
  std::optional<GameId> lobby_game;
  std::optional<std::string> lobby_token;
  std::set<GameId> lobby_registrations;
  std::optional<protocol::BackMenu> back_menu;
  std::map<GameId, protocol::CompanionScreen> companions;
  std::map<GameId, protocol::GameCommands> commands;
  std::map<GameId, std::vector<protocol::GameAction>> actions;
  std::optional<HostUpdate> host_update;
  std::optional<std::string> update_ready;
  std::optional<HostPaths> host_paths;
  std::vector<protocol::LobbyChoice> lobbies;
  RoomLog room_log;

  std::optional<Instant> last_chord_at;
  std::optional<Instant> lobby_request_at;
  std::optional<Instant> routed_at;
  std::optional<Instant> update_checked_at;
  std::optional<Instant> unattended_since;
  std::uint64_t next_overlay = 0;
  std::optional<std::uint8_t> prewarm_players = 0;
  bool desktop = false;
  bool lobby_api = false;
  bool back_held = false;
  bool exit_requested = false;
  // Set with the night's last kill: no game starts after it.
  bool night_over = false;
  bool lobby_recovery = false;
  std::uint8_t lobby_restarts = 0;

  HostSeams seams;

  Instant now() const { return seams.clock->monotonic(); }

 private:
  void carry_out_to_game(core::effect::ToGame effect);
  void retire_idle_games();
  void give_screen_back(int pid);
  void note_start_request(const core::Command& command);
  void send_to_game(const GameId& game, const protocol::ServerMessage& message);
};

}  // namespace joviad::daemon
