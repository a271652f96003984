// The host's remembered players, kept in players.json: the profiles that wait
// at their door at the next start, the host's main player and a device
// identity. Every change is made to a copy and adopted only once the copy is
// saved: written to the file, or, once the record writes in the background,
// handed to its writer, which puts the newest record on disk without the
// caller (who may hold the server's state lock) waiting for the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "joviad/local_web/error.hpp"
#include "joviad/local_web/profiles/profile.hpp"
#include "platform/data_dir.hpp"
#include "platform/serial_writer.hpp"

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
  // The background writer of `path` once write_in_background was called
  // (copies share it); none: save writes the file itself.
  std::shared_ptr<platform::SerialFileWriter> writer{};
  // The writer's ticket for the latest save of this record (0: none).
  std::uint64_t ticket = 0;
  // The save at load failed (a full disk): the file is behind the record,
  // and a background writer starts out failing (said once, at load).
  bool unsaved = false;

  // Reads the file, or starts empty when there is none; a record without a
  // device identity gets one and is saved at once, and so is one that holds
  // more than kRemembered profiles, cut down to them (read so, when the file
  // is too large to read whole). A save that fails here is logged and leaves
  // the record `unsaved`, not the load failed.
  static std::expected<Memory, Error> load(const std::filesystem::path& path);
  // Writes the file whole: players.tmp beside it (mode 0600 from its
  // creation on), then renamed over it. Creates missing folders. With a
  // writer, hands the text to it and returns at once; a failed background
  // write is logged and the next save writes the whole record again.
  std::expected<void, Error> save();
  // From now on saves go through a writer thread of this record's own
  // (`write` puts the text on disk; by default the file as save writes it).
  // Nothing without a path.
  void write_in_background(platform::SerialFileWriter::Write write = {});

  // Remembers the profile (replacing an older copy) or forgets it (and clears
  // the main player when it was this profile). Remembering one more than
  // kRemembered forgets the least recently seen other than the main player.
  std::expected<void, Error> set(const Profile& profile, bool remember);
  // Makes the profile the main player (and remembers it), or, when it is the
  // main player, stops it being one and forgets it. Either way the main
  // player is decided from then on.
  std::expected<void, Error> main_player(const Profile& profile, bool main);
  // A profile was linked to a party player: the first one on a host becomes
  // its main player unless it asked not to be remembered; later ones follow
  // their remember choice, if they made one.
  std::expected<void, Error> linked(const Profile& profile, std::optional<bool> remember);

  // The file's content and the path; not how it is being saved.
  friend bool operator==(const Memory& a, const Memory& b) {
    return a.device == b.device && a.profiles == b.profiles && a.main_profile == b.main_profile &&
           a.main_initialized == b.main_initialized && a.seen == b.seen && a.path == b.path;
  }
};

// A change that was handed to the background writer while the state was
// locked, to be awaited once it is not: the record as it was before the
// change, and the writer's ticket for the change.
struct PendingSave {
  std::shared_ptr<platform::SerialFileWriter> writer;
  std::uint64_t ticket = 0;
  Memory before;
};

// The save `after` handed in since `before`; none when it handed in nothing
// (no change, or saves that write the file themselves).
std::optional<PendingSave> handed_in(Memory before, const Memory& after);
// Resumes once the file holds the change or a newer one (true), or the
// write failed (false). Await it with no lock held.
boost::asio::awaitable<bool> landed(const PendingSave& save);
// After a failed write: back to the record before the change, unless a newer
// change was made since (its own write decides).
void undo(Memory& memory, const PendingSave& save);

// The remembered profiles a host keeps, far more than a household has: a
// phone flooding the host with remembered profiles cannot make players.json,
// the start-up or the lobby's answers grow past them.
inline constexpr std::size_t kRemembered = 64;

// {"device", "profiles", "main_profile" (null when none), "main_initialized",
// "seen" (left out while empty)}.
const json::RecordTable& json_record(const Memory*);

// JOVIAD_PLAYER_MEMORY as given, else the per-user data folder joined with
// "joviad/players.json"; an error when there is no data folder.
std::expected<std::filesystem::path, Error> path(const platform::EnvLookup& env = platform::process_env);

}  // namespace joviad::local_web::memory
