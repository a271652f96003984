// The host's remembered players, kept in players.json: the profiles that wait
// at their door at the next start, the host's main player and a device
// identity. Every change is written to a copy first and adopted only once the
// file holds it, so the file and the live record never disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "joviad/local_web/profile.hpp"
#include "platform/data_dir.hpp"
#include "platform/error.hpp"

namespace joviad::local_web::memory {

struct Memory {
  // 64 lower-case hex digits, made once per file.
  std::string device{};
  std::map<std::string, Profile> profiles{};
  std::optional<std::string> main_profile{};
  // True once a main player was chosen or declined.
  bool main_initialized = false;
  // When each remembered profile was last remembered or posted (Unix
  // seconds): past kRemembered the least recently seen are forgotten first.
  std::map<std::string, std::uint64_t> seen{};
  // Where the record is saved; not part of the file. None: saves do nothing.
  std::optional<std::filesystem::path> path{};

  // Reads the file, or starts empty when there is none; a record without a
  // device identity gets one and is saved at once, and so is one that holds
  // more than kRemembered profiles, cut down to them.
  static std::expected<Memory, platform::Error> load(const std::filesystem::path& path);
  // Writes the file whole: players.tmp beside it (mode 0600 from its
  // creation on), then renamed over it. Creates missing folders.
  std::expected<void, platform::Error> save() const;

  // Remembers the profile (replacing an older copy) or forgets it (and clears
  // the main player when it was this profile). Remembering one more than
  // kRemembered forgets the least recently seen other than the main player.
  std::expected<void, platform::Error> set(const Profile& profile, bool remember);
  // Makes the profile the main player (and remembers it), or, when it is the
  // main player, stops it being one and forgets it. Either way the main
  // player is decided from then on.
  std::expected<void, platform::Error> main_player(const Profile& profile, bool main);
  // A profile was linked to a party player: the first one on a host becomes
  // its main player unless it asked not to be remembered; later ones follow
  // their remember choice, if they made one.
  std::expected<void, platform::Error> linked(const Profile& profile, std::optional<bool> remember);

  friend bool operator==(const Memory&, const Memory&) = default;
};

// The remembered profiles a host keeps, far more than a household has: a
// phone flooding the host with remembered profiles cannot make players.json,
// the start-up or the lobby's answers grow past them.
inline constexpr std::size_t kRemembered = 64;

// {"device", "profiles", "main_profile" (null when none), "main_initialized",
// "seen" (left out while empty)}.
const json::RecordTable& json_record(const Memory*);

// JOVIAD_PLAYER_MEMORY as given, else the per-user data folder joined with
// "joviad/players.json"; an error when there is no data folder.
std::expected<std::filesystem::path, platform::Error> path(const platform::EnvLookup& env = platform::process_env);

}  // namespace joviad::local_web::memory
