// Single steps of the reducer, for tests that set up a night by hand and
// check one step on its own.
#pragma once

#include "joviad/core/night.hpp"

namespace joviad::core {

struct Steps {
  static void apply_entries(Joviad& n, const EntryList& list, std::size_t queued) { n.apply_entries(list, queued); }
  static void try_transition(Joviad& n, Effects& fx) { n.try_transition(fx); }
  static void arrange_couch(Joviad& n, std::optional<std::pair<PlayerId, std::uint8_t>> mover) {
    n.arrange_couch(std::move(mover));
  }
  static void close_room(Joviad& n, Effects& fx) { n.close_room(fx); }
  static void apply_vote_decision(Joviad& n, protocol::VoteOption option, Effects& fx) {
    n.apply_vote_decision(option, fx);
  }
};

}  // namespace joviad::core
