// The companion hub: the web server's one long-lived connection to the host
// socket. It holds the party as the daemon last showed it, hands each
// game's phone-screen message to the phones of that game (or of one
// player), and tells the daemon what the phones say and when they come and go.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/messages/client.hpp"
#include "joviad/protocol/phone.hpp"
#include "joviad/protocol/snapshot.hpp"
#include "json/value.hpp"
#include "net/queue.hpp"

namespace joviad::local_web::companion {

// What one phone may have waiting to be sent, and the daemon connection:
// a phone or a daemon that does not read is dropped past this.
inline constexpr std::size_t kPhoneUnsent = 1 << 20;
inline constexpr std::size_t kDaemonUnsent = 8 << 20;

// The party of a welcome or party_state text as far as the web server reads
// it: the players, the seats, the phones, the phone screens, the running and
// the next session and each library game's id and title; every other member (the artwork among
// them) is skipped unread, so a change costs the hub little whatever the
// library holds. None for any other message or a text that is not one.
std::optional<protocol::PartySnapshot> read_party(std::string_view text);

// A handle; copies share one hub.
class Hub {
 public:
  Hub();

  // A copy of the last party from `welcome` or `party_state` (what
  // read_party keeps of it); none before the first and after every
  // disconnect.
  std::optional<protocol::PartySnapshot> party() const;
  void update_party(protocol::PartySnapshot party) const;
  void forget_party() const;

  // Registers a phone that opened `game`'s screen for `player`: the game's
  // messages for it are pushed onto `queue` (the phone connection's own,
  // bounded), and the daemon hears that the player is present. Gives the
  // phone's number.
  std::uint64_t add_phone(protocol::GameId game, protocol::PlayerId player,
                          std::shared_ptr<net::OutgoingQueue> queue) const;
  // Unregisters the phone (closing its queue) and tells the daemon it left;
  // an unknown number does nothing.
  void remove_phone(std::uint64_t number) const;
  // Queues a message for the daemon; dropped while disconnected.
  void to_daemon(const protocol::ClientMessage& message) const;
  // Hands a game's message to its phones, or to one player's.
  void deliver(const protocol::GameId& game, const std::optional<protocol::PlayerId>& player,
               const json::Value& data) const;

  // The screen `game` declared, while the party lists one.
  std::optional<protocol::CompanionScreen> screen(const protocol::GameId& game) const;
  // The running game's screen and title (the game id when the library has none).
  std::optional<std::pair<protocol::CompanionScreen, std::string>> active() const;
  // The running session's id.
  std::optional<std::string> active_session() const;

  // The session's side: the queue of the daemon connection, none while
  // disconnected (dropping one closes it).
  void set_daemon(std::shared_ptr<net::OutgoingQueue> queue) const;

 private:
  struct Phone {
    protocol::GameId game;
    std::shared_ptr<net::OutgoingQueue> queue;
    protocol::PlayerId player;
  };
  struct Inner {
    mutable std::mutex mutex;
    std::optional<protocol::PartySnapshot> party;
    std::shared_ptr<net::OutgoingQueue> daemon;
    std::map<std::uint64_t, Phone> phones;
    std::uint64_t next_phone = 0;
  };
  std::shared_ptr<Inner> inner_;
};

// The hub's task: connects to "ws://" + `daemon_addr` as an overlay, keeps
// the party, relays phone-screen messages, and connects again 1 s after the
// connection ends. Never returns.
boost::asio::awaitable<void> run(Hub hub, std::string daemon_addr, std::string token);

}  // namespace joviad::local_web::companion
