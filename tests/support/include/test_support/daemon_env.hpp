// The environment of a daemon a test (or benchmark) starts: everything it
// reads or writes lies in `folder`, and nothing of the machine it runs on
// takes part.
//
//   auto env = test_support::daemon_env(folder);
//   env["JOVIAD_WEB"] = "";  // then what this test wants on top
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace test_support {

// Makes the per-user folders below `folder` (home, data, config, cache) and
// names them, with the library file (`folder`/library.json, which the caller
// writes), the catalog, install and store folders below `folder`. No
// controllers, music, cloud, lobby watch or background installs; plain log
// lines. PATH is the test's own.
inline std::map<std::string, std::string> daemon_env(const std::filesystem::path& folder) {
  for (const char* sub : {"home", "data", "config", "cache"}) std::filesystem::create_directories(folder / sub);
  const char* path = std::getenv("PATH");
  return {
      {"PATH", path ? path : "/usr/bin:/bin"},
      {"HOME", (folder / "home").string()},
      {"XDG_DATA_HOME", (folder / "data").string()},
      {"XDG_CONFIG_HOME", (folder / "config").string()},
      {"XDG_CACHE_HOME", (folder / "cache").string()},
      {"NO_COLOR", "1"},
      {"JOVIAD_LIBRARY", (folder / "library.json").string()},
      {"JOVIAD_CATALOG", (folder / "catalog").string()},
      {"JOVIAD_INSTALL_DIR", (folder / "installs").string()},
      {"JOVIAD_STORE", (folder / "store").string()},
      {"JOVIAD_TEST_NO_CONTROLLERS", "1"},
      {"JOVIAD_NO_MUSIC", "1"},
      {"JOVIAD_OFFLINE", "1"},  // no cloud bridge unless a test names its cloud
      {"JOVIAD_NO_LOBBY_WATCH", ""},
      {"JOVIAD_NO_PREWARM", ""},
  };
}

}  // namespace test_support
