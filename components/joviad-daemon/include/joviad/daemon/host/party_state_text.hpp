// The text of party_state messages. The players' part (their avatars make
// it most of the text) rarely changes between two broadcasts, so its JSON is
// kept and reused until the players differ.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "joviad/protocol/party.hpp"
#include "joviad/protocol/snapshot.hpp"

namespace joviad::daemon {

class PartyStateText {
 public:
  // The same bytes as the party_state message of `party` written whole.
  std::string text(const protocol::PartySnapshot& party);

 private:
  std::vector<protocol::Player> players_;
  std::string players_json_ = "[]";
  std::size_t last_size_ = 0;
};

}  // namespace joviad::daemon
