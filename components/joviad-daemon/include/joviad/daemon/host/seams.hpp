// The seams of the host core: what it needs from its neighbours and hands
// to them, each as a small interface or record, so the core is tested with
// stand-ins and the neighbours (the runtime's connections, the player
// store, the web server's lobby pages, the platform) plug in from outside.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "joviad/catalog/catalog.hpp"
#include "joviad/core/state.hpp"
#include "joviad/daemon/error.hpp"
#include "joviad/daemon/host_services.hpp"
#include "joviad/daemon/host/processes.hpp"
#include "joviad/protocol/playtest.hpp"
#include "joviad/protocol/messages/server.hpp"
#include "platform/clock.hpp"

namespace joviad::daemon {

using protocol::GameId;
using protocol::PlayerId;
using protocol::SessionId;
using Instant = platform::Clock::MonotonicTime;

class Shared;

// The outgoing queue of one connection: serialized JSON texts, written in
// order by the connection's writer. Pushing never waits; once the writer has
// ended, texts are dropped.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void push(std::string text) = 0;
  // A party_state, its text shared by every connection it is broadcast to;
  // a newer one replaces it while it is still unsent.
  virtual void push_party_state(std::shared_ptr<const std::string> text) { push(*text); }
  // A message whose text is shared by every connection it goes to (a
  // controller frame); it keeps its place like any other.
  virtual void push_shared(std::shared_ptr<const std::string> text) { push(*text); }
};
using OutboxPtr = std::shared_ptr<Outbox>;

// Queues one server message on a connection.
void send(Outbox& outbox, const protocol::ServerMessage& message);

// The player store as the host core uses it (fire and forget).
class PlayerStore {
 public:
  virtual ~PlayerStore() = default;
  virtual void put_settings(const std::string& owner, const GameId& game, const protocol::SettingsMap& values) = 0;
  virtual void put_data(const std::string& owner, const GameId& game, const core::SavedPlayerData& data) = 0;
  virtual void sync_with(const std::string& url, const std::map<std::string, std::string>& drives) = 0;
  // The folders players' new projects are made from, by base key.
  virtual void project_bases(const std::map<std::string, std::filesystem::path>& bases) { (void)bases; }
  // The night is over: what is queued is written and the store let go, even
  // while a job not yet run still holds this store.
  virtual void finish() {}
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
  // true saved, false not available, or the file-system error.
  virtual std::expected<bool, Error> save(const HostPaths& paths, const GameId& lobby) = 0;
};

// A game's rumble request for one controller.
struct Rumble {
  std::string controller;
  std::uint16_t weak = 0;
  std::uint16_t strong = 0;
  std::uint32_t ms = 0;
};

// The host's own settings, read once at start-up (see StartupConfig).
struct HostSettings {
  catalog::Source catalog{};           // the catalog folder and the published catalog over it
  std::filesystem::path install_dir{};  // where catalog games are installed
  // The shelf holds only games launched from outside `install_dir`.
  bool local_shelf = false;
  // The launcher's start-up progress file (see welcome.hpp).
  std::optional<std::filesystem::path> welcome_file{};
  http::Settings tls{};  // the certificates downloads are checked against
};

// The neighbours of the host core that other parts of the system provide.
// Each may be absent; the host then does without (as described per field).
struct HostSeams {
  std::shared_ptr<ProcessLauncher> launcher;  // required
  std::shared_ptr<HostServices> services = platform_services();
  // Delayed work that does not touch the shared state (giving the screen
  // back, the host-music watch); none: such work is not done.
  RunLater run_later;
  const platform::Clock* clock = &platform::real_clock();
  LaunchContext launch_context;
  // Controller input: started once when the lobby speaks the protocol.
  std::function<void(Shared&)> start_controller_input;
  // The host-music watch: started once, at the host's start.
  std::function<void(Shared&)> start_music_watch;
  // The launcher watch: started once, right after the lobby's first launch.
  std::function<void(Shared&, const GameId& lobby)> start_launcher_watch;
  // A game's rumble request for a controller.
  std::function<void(const Rumble&)> rumble;
  // Takes over one playtest build announced by the web server.
  std::function<void(Shared&, protocol::Playtest)> start_playtest;
  std::shared_ptr<LobbyCatalog> lobby_catalog;
  // Runs the Skiff engine's work (game folders read, templates written) off
  // the runtime's threads and the shared state, one job after another.
  // Absent: no project bases are handed to the player store.
  std::function<void(std::function<void()>)> skiff_jobs;
  // Where the Skiff runtime's templates are written; none: no templates.
  std::optional<std::filesystem::path> skiff_templates;
  // The secret this run's own web server and cloud bridge present as their
  // overlay hello token. Empty: no overlay is trusted.
  std::string web_secret;
  HostSettings settings;
};

// The poster: runs `hold` on the shared state's owner, in the order given,
// for threads outside the runtime (the install pump, the player store).
using SharedPoster = std::function<void(std::function<void(Shared&)>)>;

}  // namespace joviad::daemon
