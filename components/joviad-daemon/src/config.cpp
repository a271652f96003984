/*
 * Turns the program's arguments and environment into one StartupConfig, which start-up then works
 * from. Every variable is read through the lookup passed in, so a caller can supply an environment
 * of its own. Two small helpers set how a variable counts, by mere presence or as valid text,
 * while paths and a few others are taken raw. Nothing here reports an error: a value that can't be
 * used leaves its field at the default.
 */
#include "joviad/daemon/config.hpp"

#include "joviad/catalog/catalog.hpp"
#include "joviad/installer/folders.hpp"
#include "joviad/local_web/host_lobby/host_lobby.hpp"
#include "joviad/local_web/memory/memory.hpp"
#include "platform/utf8.hpp"

namespace joviad::daemon {

// Only the first argument is looked at; the flag in a later place doesn't count.
bool allow_foreground(const std::vector<std::string>& args) {
  return !args.empty() && args.front() == "--allow-foreground";
}

// Presence alone decides, so a switch set to "0" or to nothing is still on.
bool env_present(const platform::EnvLookup& env, const char* name) { return env(name).has_value(); }

// Text that isn't valid UTF-8 is treated as unset, but an empty value is returned as it is.
std::optional<std::string> env_text(const platform::EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || !platform::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

StartupConfig StartupConfig::read(const std::vector<std::string>& args, const platform::EnvLookup& env) {
  StartupConfig config;
  config.startup_gate = env_present(env, "JOVIAD_STARTUP_GATE");
  if (!args.empty()) {
    // Taken unchecked, and it wins over JOVIAD_ADDR.
    config.addr = args.front();
  } else {
    config.addr = env_text(env, "JOVIAD_ADDR").value_or(kDefaultAddr);
  }
  config.library = env_text(env, "JOVIAD_LIBRARY");
  config.no_prewarm = env_present(env, "JOVIAD_NO_PREWARM");
  config.catalog_feed = env_text(env, "JOVIAD_CATALOG_FEED");
  // Unlike the other texts, an empty fallback counts as none.
  if (auto fallback = env_text(env, "JOVIAD_LOBBY_FALLBACK"); fallback && !fallback->empty()) {
    config.lobby_fallback = fallback;
  }
  // With the watch switched off, JOVIAD_LOBBY_GAME isn't read at all.
  if (!env_present(env, "JOVIAD_NO_LOBBY_WATCH")) {
    config.lobby = env_text(env, "JOVIAD_LOBBY_GAME").value_or("lobby");
  }
  config.web = env_present(env, "JOVIAD_WEB");
  if (auto players = local_web::memory::path(env)) config.player_memory = std::move(*players);
  if (auto dir = env("JOVIAD_DEV_WEB_DIR")) config.dev_web_dir = std::move(*dir);
  if (auto dir = env("JOVIAD_DEV_CATALOG_DIR")) config.dev_catalog_dir = std::move(*dir);
  config.lobby_paths = local_web::host_lobby::host_paths(env);
  config.desktop = env_present(env, "JOVIAD_EXIT_WITH_LOBBY");
  config.host_app_id = env_text(env, "JOVIAD_HOST_APP_ID");
  config.overlay_url = env_text(env, "JOVIAD_OVERLAY_URL");
  config.onboarding_file = env_text(env, "JOVIAD_ONBOARDING_FILE");
  config.host_update = HostUpdate::from_env(env);
  config.no_controllers = env_present(env, "JOVIAD_TEST_NO_CONTROLLERS");
  config.gamepad_script = env_text(env, "JOVIAD_TEST_GAMEPADS");
  config.no_music = env_present(env, "JOVIAD_NO_MUSIC");
  config.console = logging::console_settings(env("SPDLOG_LEVEL"), env("NO_COLOR"));
  // Without a per-user data folder these three paths stay unset.
  if (auto data = platform::user_data_dir(env)) {
    config.known_settings = *data / "joviad" / "game-settings.json";
    config.store.old_settings = *data / "joviad" / "player-settings.json";
    config.run_folder = *data / "joviad" / "run";
  }
  config.store.dir = store::default_dir(env);
  HostSettings& host = config.host;
  host.catalog.dir = catalog::catalog_dir(env("JOVIAD_CATALOG"));
  host.catalog.published = env("JOVIAD_PUBLISHED_CATALOG");
  host.install_dir = installer::install_dir(env("JOVIAD_INSTALL_DIR"), env("HOME"));
  // Needs exactly "1": "true" or "0" leaves it off, unlike the presence switches above.
  host.local_shelf = env("JOVIAD_LOCAL_SHELF") == "1";
  host.welcome_file = env("JOVIAD_WELCOME_FILE");
  host.tls.ca_file = env("SSL_CERT_FILE").value_or("");
  host.tls.ca_dir = env("SSL_CERT_DIR").value_or("");
  return config;
}

}  // namespace joviad::daemon
