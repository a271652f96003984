// The store task: one named thread that owns the open Store for the rest of
// the host's life and serves the requests of StoreHandle, one at a time, in
// the order they were queued. Settings and progress writes wait under their
// key (owner, game, kind): a later write for a key still waiting replaces
// the earlier one and keeps its place, so what is queued is bounded by the
// number of distinct keys and one player's flood of writes holds up another
// player's write by at most one write per key. A write that fails (a full
// disk) waits in its key's place and is tried again, less often the longer
// it keeps failing, until it is written or a newer write of its key takes
// its place; a task that ends with writes it still cannot make names them
// in one error. Writes mark their owners for a hub sync two seconds after
// the first of them; every linked owner is synced once a minute. Writes
// waiting when a sync of several owners moves on to the next owner are
// written first, and a stopping host (finish() called, or every handle
// gone) starts no further owner's sync. Every step survives an unexpected
// failure.
//
// A store that cannot be opened when the host starts (a full disk) is
// opened by the task: it is tried again, less often the longer it fails,
// while writes wait under their key as they would for an open store and
// the other requests are kept (the newest of each kind). Once it opens, the
// waiting writes are written, everything stored goes out as one update and
// the kept requests are handled.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>

#include "channel/channel.hpp"
#include "joviad/store/store.hpp"

namespace joviad::store {

// Base name (a game id or template key) -> the folder new projects of that
// base are made from.
using BaseFolders = std::map<std::string, std::filesystem::path>;

// Following the players' projects: the projects file (folders to save into
// the store), the cache folder projects are written out into, where the
// shelf lists go, the list last sent and the current project bases.
struct ProjectsWatch {
  std::filesystem::path file;
  std::filesystem::path cache;
  channel::Sender<ShelfList> sender;
  std::optional<ShelfList> last;
  BaseFolders bases;
  // Digest of each cache folder's files as last written out or saved: a
  // folder that still holds them has no edit of its own to save.
  std::map<std::filesystem::path, std::string> written;
  // Digest of each watched folder's files as last saved (its path text ->
  // digest), kept in the cache's kWatchedDigests file across restarts; read
  // at the first save.
  std::optional<std::map<std::string, std::string>> watched;
  // The failure last warned of for each folder that could not be saved
  // (its path text): the same failure is warned of once, not at every tick.
  std::map<std::string, std::string> refused;
};

// The file in the cache folder that keeps the watched folders' digests.
inline constexpr std::string_view kWatchedDigests = ".watched-folders.json";

namespace request {
struct PutSettings {
  std::string owner;
  std::string game;
  protocol::SettingsMap values;
};
struct PutData {
  std::string owner;
  std::string game;
  protocol::SavedPlayerData saved;
};
// The hub's URL and each owner's drive, from the cloud.
struct SyncWith {
  std::string hub;
  std::map<std::string, std::string> drives;
};
struct FollowProjects {
  ProjectsWatch watch;
};
struct ProjectBases {
  BaseFolders bases;
};
}  // namespace request

// What a waiting write is keyed by: only the newest write of a key matters.
struct WriteKey {
  enum class Kind { settings, data };
  std::string owner;
  std::string game;
  Kind kind;
  friend auto operator<=>(const WriteKey&, const WriteKey&) = default;
};
using Write = std::variant<request::PutSettings, request::PutData>;
// The writes waiting for the task, newest per key; shared by the handles
// and the task.
struct PendingWrites;
// The task's thread, shared by the handles.
struct TaskThread;

namespace request {
// A key whose newest write waits in the pending writes.
struct WriteDue {
  WriteKey key;
};
}  // namespace request
namespace request {
// The host is stopping: what is queued before it is written, then the task ends.
struct Finish {};
}  // namespace request
using Request = std::variant<request::WriteDue, request::SyncWith, request::FollowProjects, request::ProjectBases,
                             request::Finish>;

// What one drive's sync with the hub moved.
struct SyncCounts {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};
// Replicates one drive with the hub (an owner's drive, or the schema drive
// during that owner's sync run); gives up once `stop` is requested (the
// task was told to finish).
using DriveSync = std::function<Result<SyncCounts>(Store& store, const std::string& hub, const std::string& owner,
                                                   const std::string& drive, std::stop_token stop)>;

// The hub sync the host uses: a WebSocket connection to the hub URL (20 s to
// connect and upgrade), the drive synced as the store's host agent for the
// hub's origin, the connection dropped; a stop cuts the connection at once.
Result<SyncCounts> sync_drive_with_hub(Store& store, const std::string& hub, const std::string& owner,
                                       const std::string& drive, std::stop_token stop);

// The schema drive is synced at most this often.
inline constexpr std::chrono::seconds kSchemaSyncEvery{600};

// Opens the store (the daemon's opening, with the old settings moved in).
using Opener = std::function<Result<Store>()>;

struct TaskOptions {
  // Where Saved updates go (called on the store thread); none: nowhere.
  std::function<void(Saved)> updates;
  // Told on the store thread when start_opening's store opened, before its
  // first update (e.g. to learn the host agent).
  std::function<void(const Store&)> opened;
  // The hub sync of a drive; without one, drive lists are remembered but
  // no drive is synced or linked.
  DriveSync sync;
  std::chrono::milliseconds debounce = std::chrono::seconds(2);
  std::chrono::milliseconds owners_every = std::chrono::seconds(60);
  // While projects are followed: changed folders saved, the shelf brought up to date.
  std::chrono::milliseconds project_every = std::chrono::seconds(2);
  // A write that failed is tried again after retry_first, then after twice
  // as long each time it fails again, up to retry_most.
  std::chrono::milliseconds retry_first = std::chrono::seconds(1);
  std::chrono::milliseconds retry_most = std::chrono::seconds(15);
  // This long after the last write with none since, the store lets go of
  // what it kept to make the next writes cheaper (see Store::let_go).
  std::chrono::milliseconds let_go_after = std::chrono::seconds(30);
};

class StoreHandle {
 public:
  // Starts the task on a thread named "player-store"; it ends once finish()
  // is called or every copy of the handle is gone, and every request queued
  // before is handled (the newest write of every waiting key written, a
  // failed one tried once more, no hub sync started). Its owner stops it
  // with stop(); a task whose handles are all let go without one ends on
  // its own, and nothing waits for its thread.
  static StoreHandle start(Store store, TaskOptions options);
  // As start, for a store that could not be opened yet: the task opens it
  // with `open`, right away and then after retry_first, twice as long each
  // time it fails again, up to retry_most. A task that ends before it opens
  // names the writes it could not make in one error.
  static StoreHandle start_opening(Opener open, TaskOptions options);

  // Fire and forget: each queues one request and returns at once.
  void put_settings(std::string owner, std::string game, protocol::SettingsMap values) const;
  void put_data(std::string owner, std::string game, protocol::SavedPlayerData saved) const;
  void sync_with(std::string hub, std::map<std::string, std::string> drives) const;
  // Starts following the players' projects (replacing an earlier follower,
  // whose channel then closes): folders listed in `file` are saved into the
  // store, every linked owner's projects are written out below `cache`, and
  // the complete list goes out on the returned channel whenever it changed.
  channel::Receiver<ShelfList> follow_projects(std::filesystem::path file, std::filesystem::path cache) const;
  // The folders new mod and template projects are made from.
  void project_bases(BaseFolders bases) const;
  // Ends the task once what is queued now is written, whether or not a copy
  // of the handle is still held (a job that has not run yet may hold one);
  // what is sent afterwards is dropped.
  void finish() const;
  // As finish(), then waits until the task has ended and joins its thread
  // (a hub sync under way is waited for). Called on the task's own thread
  // (from an update), it only asks the task to finish.
  void stop() const;

  // Ready once the task has ended and released the store.
  std::shared_future<void> ended() const { return ended_; }

 private:
  static StoreHandle launch(Opener open, TaskOptions options, bool late);
  StoreHandle(channel::Sender<Request> sender, std::shared_ptr<PendingWrites> pending, std::shared_future<void> ended,
              std::shared_ptr<TaskThread> thread)
      : sender_(std::move(sender)),
        pending_(std::move(pending)),
        ended_(std::move(ended)),
        thread_(std::move(thread)) {}
  void queue(WriteKey key, Write write) const;
  channel::Sender<Request> sender_;
  std::shared_ptr<PendingWrites> pending_;
  std::shared_future<void> ended_;
  std::shared_ptr<TaskThread> thread_;
};

}  // namespace joviad::store
