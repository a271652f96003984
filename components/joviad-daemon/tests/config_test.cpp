/*
 * Checks how the startup configuration is derived from an argument list and a set of environment
 * variables. Each test passes its own variables through env_of() to StartupConfig::read() and
 * compares the resulting fields, so the tests share no state and can run in any order. Much of
 * what they pin down is the difference between a variable that is missing, one that is empty and
 * one whose text is not valid.
 */
#include "joviad/daemon/config.hpp"

#include <map>

#include <gtest/gtest.h>

#include "joviad/catalog/catalog.hpp"

namespace joviad::daemon {
namespace {

// The returned lookup owns its map, so it may outlive the call. A missing name gives nullopt while
// a name mapped to "" gives an empty string, a difference the tests below depend on.
platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

TEST(StartupConfig, Defaults) {
  auto config = StartupConfig::read({}, env_of({}));
  EXPECT_EQ(config.addr, "127.0.0.1:7912");
  EXPECT_EQ(config.lobby, "lobby");
  EXPECT_FALSE(config.library || config.no_prewarm || config.web || config.desktop || config.startup_gate);
}

TEST(StartupConfig, ArgumentsAndVariables) {
  // The empty values are deliberate. JOVIAD_NO_PREWARM and JOVIAD_WEB count by being present, an
  // empty JOVIAD_LOBBY_GAME replaces the default "lobby" with "", and an empty
  // JOVIAD_LOBBY_FALLBACK counts as unset.
  auto config = StartupConfig::read({"0.0.0.0:1", "--allow-foreground"},
                                    env_of({{"JOVIAD_ADDR", "127.0.0.1:9"},
                                            {"JOVIAD_NO_PREWARM", ""},
                                            {"JOVIAD_LOBBY_GAME", ""},
                                            {"JOVIAD_LOBBY_FALLBACK", ""},
                                            {"JOVIAD_WEB", ""},
                                            {"JOVIAD_LIBRARY", "bad\xff"}}));
  EXPECT_EQ(config.addr, "0.0.0.0:1");  // the argument wins; later arguments are ignored
  EXPECT_TRUE(config.no_prewarm);
  EXPECT_EQ(config.lobby, "");
  EXPECT_FALSE(config.lobby_fallback);
  EXPECT_TRUE(config.web);
  EXPECT_FALSE(config.library);  // not valid text counts as unset
  EXPECT_EQ(StartupConfig::read({}, env_of({{"JOVIAD_ADDR", "127.0.0.1:9"}})).addr, "127.0.0.1:9");
  // Here the lobby is absent altogether, unlike the present but empty name checked above.
  EXPECT_FALSE(StartupConfig::read({}, env_of({{"JOVIAD_NO_LOBBY_WATCH", ""}})).lobby);
  EXPECT_TRUE(allow_foreground({"--allow-foreground"}));
  // The flag counts only as the first argument.
  EXPECT_FALSE(allow_foreground({"x", "--allow-foreground"}));
}

TEST(StartupConfig, HostVariablesAreReadHereToo) {
  auto config = StartupConfig::read({}, env_of({{"JOVIAD_HOST_APP_ID", "app"},
                                                {"JOVIAD_OVERLAY_URL", "https://overlay.example/x"},
                                                {"JOVIAD_ONBOARDING_FILE", "bad\xff"},
                                                {"JOVIAD_UPDATE_READY_FILE", "r"},
                                                {"JOVIAD_RESUME_FILE", "m"},
                                                {"JOVIAD_UPDATE_SPLASH_FILE", "s"}}));
  EXPECT_EQ(config.host_app_id, "app");
  EXPECT_EQ(config.overlay_url, "https://overlay.example/x");
  EXPECT_FALSE(config.onboarding_file);
  // An ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(config.host_update);
  EXPECT_EQ(config.host_update->resume_file, "m");
  // A resume file alone does not make a host update.
  EXPECT_FALSE(StartupConfig::read({}, env_of({{"JOVIAD_RESUME_FILE", "m"}})).host_update);
}

// The settings the catalog, the installer, the log and the host are handed
// come from the given environment, not the process's.
TEST(StartupConfig, LibrarySettingsComeFromTheGivenEnvironment) {
  auto config = StartupConfig::read({}, env_of({{"JOVIAD_CATALOG", "/c"},
                                                {"JOVIAD_PUBLISHED_CATALOG", "/p.json"},
                                                {"JOVIAD_INSTALL_DIR", "/games"},
                                                {"HOME", "/h"},
                                                {"JOVIAD_LOCAL_SHELF", "1"},
                                                {"JOVIAD_WELCOME_FILE", "/w"},
                                                {"SSL_CERT_FILE", "/ca.pem"},
                                                {"SSL_CERT_DIR", "/certs"},
                                                {"SPDLOG_LEVEL", "warn"},
                                                {"NO_COLOR", "1"}}));
  EXPECT_EQ(config.host.catalog.dir, "/c");
  EXPECT_EQ(config.host.catalog.published, "/p.json");
  EXPECT_EQ(config.host.install_dir, "/games");
  EXPECT_TRUE(config.host.local_shelf);
  EXPECT_EQ(config.host.welcome_file, "/w");
  EXPECT_EQ(config.host.tls.ca_file, "/ca.pem");
  EXPECT_EQ(config.host.tls.ca_dir, "/certs");
  EXPECT_EQ(config.console.filter, "warn");
  EXPECT_FALSE(config.console.colour);
  EXPECT_EQ(config.known_settings, "/h/.local/share/joviad/game-settings.json");

  // Near misses: "01" is not "1", and an empty NO_COLOR leaves colour on, although an empty
  // JOVIAD_WEB switches its option on.
  auto unset = StartupConfig::read({}, env_of({{"HOME", "/h"}, {"JOVIAD_LOCAL_SHELF", "01"}, {"NO_COLOR", ""}}));
  EXPECT_EQ(unset.host.catalog.dir, catalog::catalog_dir());
  EXPECT_FALSE(unset.host.catalog.published);
  // With no JOVIAD_INSTALL_DIR the folder is built from HOME, here "/h".
  EXPECT_EQ(unset.host.install_dir, "/h/Library/Application Support/joviad/games");
  EXPECT_FALSE(unset.host.local_shelf);  // only "1" keeps the shelf local
  EXPECT_FALSE(unset.host.welcome_file);
  EXPECT_TRUE(unset.host.tls.ca_file.empty() && unset.host.tls.ca_dir.empty());
  EXPECT_TRUE(unset.console.filter.empty());
  EXPECT_TRUE(unset.console.colour);
  // Without HOME there is no folder to build the default path from, so the setting stays empty.
  EXPECT_FALSE(StartupConfig::read({}, env_of({})).known_settings);
}

}  // namespace
}  // namespace joviad::daemon
