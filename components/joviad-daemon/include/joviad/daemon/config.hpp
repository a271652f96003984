// What the daemon reads from its command line and environment at start-up:
// the one place the daemon reads its environment variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "joviad/daemon/host_files.hpp"
#include "joviad/daemon/host/seams.hpp"
#include "joviad/daemon/store_link/store_link.hpp"
#include "joviad/local_web/host_lobby/host_lobby.hpp"
#include "joviad/protocol/ids.hpp"
#include "log/log.hpp"
#include "platform/data_dir.hpp"

namespace joviad::daemon {

inline constexpr const char* kDefaultAddr = "127.0.0.1:7912";

// "--allow-foreground" as the first argument: end at once with success.
bool allow_foreground(const std::vector<std::string>& args);

// A presence switch: set to any value, the empty one included.
bool env_present(const platform::EnvLookup& env, const char* name);
// A text setting: set to valid UTF-8; anything else counts as unset.
std::optional<std::string> env_text(const platform::EnvLookup& env, const char* name);

struct StartupConfig {
  bool startup_gate = false;                   // JOVIAD_STARTUP_GATE
  std::string addr;                            // first argument, JOVIAD_ADDR, or the default
  std::optional<std::string> library;          // JOVIAD_LIBRARY
  bool no_prewarm = false;                     // JOVIAD_NO_PREWARM
  std::optional<std::string> catalog_feed;     // JOVIAD_CATALOG_FEED
  std::optional<std::string> lobby_fallback;   // JOVIAD_LOBBY_FALLBACK, when non-empty
  std::optional<protocol::GameId> lobby;       // none with JOVIAD_NO_LOBBY_WATCH
  bool web = false;                            // JOVIAD_WEB
  // The web server's players.json: JOVIAD_PLAYER_MEMORY, else in the per-user
  // data folder; none without one.
  std::optional<std::filesystem::path> player_memory;
  std::optional<std::filesystem::path> dev_web_dir;      // JOVIAD_DEV_WEB_DIR
  std::optional<std::filesystem::path> dev_catalog_dir;  // JOVIAD_DEV_CATALOG_DIR
  // JOVIAD_LOBBY_CONFIG, JOVIAD_LOCAL_GAMES and JOVIAD_BUNDLED_LOBBIES.
  std::optional<local_web::host_lobby::Paths> lobby_paths;
  bool desktop = false;                        // JOVIAD_EXIT_WITH_LOBBY
  std::optional<std::string> host_app_id;      // JOVIAD_HOST_APP_ID
  std::optional<std::string> overlay_url;      // JOVIAD_OVERLAY_URL
  std::optional<std::string> onboarding_file;  // JOVIAD_ONBOARDING_FILE
  std::optional<HostUpdate> host_update;       // see HostUpdate::from_env
  bool no_controllers = false;                 // JOVIAD_TEST_NO_CONTROLLERS
  // JOVIAD_TEST_GAMEPADS: a script of pads played instead of the real ones.
  std::optional<std::string> gamepad_script;
  bool no_music = false;                       // JOVIAD_NO_MUSIC
  logging::ConsoleSettings console;            // SPDLOG_LEVEL, NO_COLOR
  std::optional<std::filesystem::path> known_settings;  // in the user data folder (LOCALAPPDATA, XDG_DATA_HOME, HOME)
  // Where the daemon writes down the process groups it starts (run_record.hpp): in the user data folder.
  std::optional<std::filesystem::path> run_folder;
  StoreLocation store;  // JOVIAD_STORE, else in the user data folder; the old player-settings.json there
  // JOVIAD_CATALOG (else the folder found beside the program) with
  // JOVIAD_PUBLISHED_CATALOG; JOVIAD_INSTALL_DIR (else under HOME);
  // JOVIAD_LOCAL_SHELF; JOVIAD_WELCOME_FILE; SSL_CERT_FILE and SSL_CERT_DIR.
  HostSettings host;

  // `args` are the arguments after the program name.
  static StartupConfig read(const std::vector<std::string>& args,
                            const platform::EnvLookup& env = platform::process_env);
};

}  // namespace joviad::daemon
