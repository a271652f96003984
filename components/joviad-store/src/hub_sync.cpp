// One drive synced with the hub over a connection of its own.
#include "joviad/store/task.hpp"
#include "quillet/sync/sync_client.hpp"
#include "quillet/sync/ws_transport.hpp"

namespace joviad::store {

// Connects before asking the store for its signer, then syncs the drive as that agent; the first
// step to fail ends the call with its error, and the owner plays no part.
Result<SyncCounts> sync_drive_with_hub(Store& store, const std::string& hub, const std::string&,
                                       const std::string& drive, std::stop_token stop) {
  namespace sync = ::quillet::sync;
  auto connection = sync::WsTransport::connect(hub, sync::kConnectLimit, std::move(stop));
  if (!connection) return quillet(connection.error());
  auto agent = store.signer();
  if (!agent) return std::unexpected(agent.error());
  auto counts = sync::sync_drive(**connection, *store.db, *agent, sync::origin_of(hub), drive);
  if (!counts) return quillet(counts.error());
  // What was served to the hub counts as sent, what was applied here as received.
  return SyncCounts{counts->served, counts->applied};
}

}  // namespace joviad::store
