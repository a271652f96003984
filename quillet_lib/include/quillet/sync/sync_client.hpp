#pragma once
// Module sync: drive sync with a hub: frames, version vectors, the client,
// the WebSocket transport and applying replicated updates. The top of the
// library: may use every module, the store itself (db/), which it fills,
// included.
//
// One drive synced with a hub over an open transport: hello, challenge and
// authentication as the signing agent, the drive's summary, then the
// exchange, in which the node sends the resources of the drive the hub asks
// for and merges the resources the hub pushes, until the hub has
// acknowledged every push and sent its own. Every wait for the hub is
// bounded. All calls block on the caller's thread.
//
// What the hub may touch is held to the drive being synced: it is served
// only resources of that drive that the signing agent may read, and its
// pushes change only resources that stay inside that drive, parent chain
// included, without making a resource its own ancestor. A pushed state
// whose parent is not here yet waits (bounded) for a later push of the same
// sync to bring it; what still waits when the sync ends is left out, and
// the next sync's request shows the hub it is missing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "quillet/identity/agents.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/sync/protocol.hpp"

namespace quillet {
class Db;
}

namespace quillet::sync {

using protocol::Bytes;

// One frame received, or how the wait ended without one.
struct Incoming {
  enum class Kind : std::uint8_t { Frame, Closed, TimedOut };
  Kind kind = Kind::Frame;
  Bytes frame;
};

// A connection to a hub carrying one frame per message.
class QuilletTransport {
 public:
  virtual ~QuilletTransport() = default;
  virtual Status send(const Bytes& frame) = 0;
  // The next frame, waiting at most `limit`.
  virtual Result<Incoming> recv(std::chrono::milliseconds limit) = 0;
};

inline constexpr std::chrono::milliseconds kRecvLimit{20'000};
// The largest message a hub may send; a larger one ends the connection.
inline constexpr std::size_t kHubMessageLimit = 64 * 1024 * 1024;

// The next frame: "the hub stopped answering" when none came within the
// limit, "the hub closed the connection" when the connection ended.
Result<Bytes> recv(QuilletTransport& transport, std::chrono::milliseconds limit = kRecvLimit);

struct SyncCounts {
  std::uint64_t served = 0;   // resources sent to the hub
  std::uint64_t applied = 0;  // pushed entries merged into the store
  friend bool operator==(const SyncCounts&, const SyncCounts&) = default;
};

// One sync of `drive`, authenticating as `agent` for `requested` (the hub's
// origin). The transport stays open; updates merged before a failure stay.
Result<SyncCounts> sync_drive(QuilletTransport& transport, Db& store, const Agent& agent, std::string_view requested,
                              std::string_view drive, std::chrono::milliseconds recv_limit = kRecvLimit);

// The hub's HTTP origin of its WebSocket URL: ws becomes http, wss https,
// and the path goes.
std::string origin_of(std::string_view url);
// The text of a hub's error frame: "the hub refused: " and its message, or
// "the hub refused" when the payload does not read.
std::string refusal(std::span<const std::uint8_t> frame);

// Whether `id` is the drive's identifier or lies beneath it (the drive's
// identifier followed by "/", "?" or "#").
bool within_drive(std::string_view id, std::string_view drive_id);
// The pure identifiers of the drive's resources, the drive's own included:
// for a quillet identifier its parent hierarchy, for any other drive every
// stored resource within it.
std::unordered_set<std::string> collect_drive_subjects(Db& store, std::string_view drive);

}  // namespace quillet::sync
