// The companion hub: the web server's one long-lived connection to the host
// socket, holding the party as the daemon last showed it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "joviad/protocol/snapshot.hpp"

namespace joviad::local_web::companion {

// A handle; copies share one hub.
class Hub {
 public:
  Hub();

  // A copy of the last snapshot from `welcome` or `party_state`; none before
  // the first and after every disconnect.
  std::optional<protocol::PartySnapshot> party() const;
  void update_party(protocol::PartySnapshot party) const;
  void forget_party() const;

 private:
  struct Inner {
    mutable std::mutex mutex;
    std::optional<protocol::PartySnapshot> party;
  };
  std::shared_ptr<Inner> inner_;
};

// The hub's task: connects to "ws://" + `daemon_addr` as an overlay, keeps
// the party from every welcome and party_state, and connects again 1 s
// after the connection ends. Never returns.
boost::asio::awaitable<void> run(Hub hub, std::string daemon_addr, std::string token);

}  // namespace joviad::local_web::companion
