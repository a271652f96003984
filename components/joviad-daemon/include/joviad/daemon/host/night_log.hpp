// What a person following the daemon's log wants to see of the party: who
// joined and left, which players were seated on or unseated from a phone,
// and when a game session started and ended. Each change of the party
// snapshot gives one info line per such event. Used only under the
// shared-state lock.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "joviad/protocol/snapshot.hpp"

namespace joviad::daemon {

class NightLog {
 public:
  void observe(const protocol::PartySnapshot& party);

 private:
  struct Session {
    protocol::SessionId id;
    protocol::GameId game;
  };
  std::map<protocol::PlayerId, std::string> players_;
  std::set<protocol::PlayerId> phones_;
  std::optional<Session> playing_;
};

}  // namespace joviad::daemon
