// The local room: the six-character code the television shows, and the
// profiles that joined by it and wait at their door to be picked up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "joviad/local_web/profiles/profile.hpp"
#include "json/value.hpp"

namespace joviad::local_web::local_room {

inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::uint64_t kRestoredLifetime = 86'400;  // seconds

struct Pending {
  std::string id;            // the pending id the lobby picks the profile up by
  std::uint64_t expires = 0; // Unix seconds; live while now < expires
};

// Wall-clock Unix seconds, 0 before the epoch.
std::uint64_t unix_now();

// One sender's window of room-code attempts.
struct AttemptWindow {
  std::chrono::steady_clock::time_point start{};
  std::uint32_t attempts = 0;
};

struct Room {
  std::string code;
  // Profile id to its pending join.
  std::map<std::string, Pending> pending{};
  // Profile id to the arrival number of its latest join by code.
  std::map<std::string, std::uint64_t> order{};
  std::uint64_t next_order = 0;
  std::chrono::steady_clock::time_point window_start{};
  std::uint32_t attempts = 0;
  // The same window per sender address: one address that guesses is stopped
  // long before the shared window fills, so the other phones still get in.
  std::map<std::string, AttemptWindow> by_address{};

  // A fresh code from the OS's random source; nothing pending.
  static Room make();

  // Puts the profile on the pending list for one day under a new pending id,
  // without an arrival number (it lists after every joined profile).
  void restore(const std::string& profile_id, std::uint64_t now = unix_now());
  // Whether the profile has a live pending join.
  bool waiting(const std::string& profile_id, std::uint64_t now = unix_now()) const;
  void set_code(std::string carried) { code = std::move(carried); }
  // Counts one attempt at the code from `address` (a peer's socket address;
  // its port is left out; loopback addresses count only in the shared
  // window). False when that address has used its share of
  // the window (the attempt is then not counted for everyone) or all
  // addresses together have used theirs.
  bool count_attempt(std::string_view address, std::chrono::steady_clock::time_point now);
  // Counts one attempt in the window shared by every address.
  bool count_in_shared(std::chrono::steady_clock::time_point now);
  // Whether `typed` is this room's code once trimmed and upper-cased.
  bool code_matches(std::string_view typed) const;
  // {"pending": [...], "room_code": code}: the live joins whose profile is
  // known, joined ones first in arrival order, then restored ones by id.
  // Each names its profile's id, which a program on the television's
  // machine (the only caller given the room) hands to the phone-seat route.
  json::Value snapshot(const std::map<std::string, Profile>& profiles, std::uint64_t now = unix_now()) const;
};

// A fresh random version-4 UUID as hyphenated text.
std::string new_pending_id();

}  // namespace joviad::local_web::local_room
