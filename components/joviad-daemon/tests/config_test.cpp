#include "joviad/daemon/config.hpp"

#include <map>

#include <gtest/gtest.h>

namespace joviad::daemon {
namespace {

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
  EXPECT_FALSE(StartupConfig::read({}, env_of({{"JOVIAD_NO_LOBBY_WATCH", ""}})).lobby);
  EXPECT_TRUE(allow_foreground({"--allow-foreground"}));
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
  ASSERT_TRUE(config.host_update);
  EXPECT_EQ(config.host_update->resume_file, "m");
  EXPECT_FALSE(StartupConfig::read({}, env_of({{"JOVIAD_RESUME_FILE", "m"}})).host_update);
}

}  // namespace
}  // namespace joviad::daemon
