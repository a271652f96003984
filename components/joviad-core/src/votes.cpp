// The party vote and carrying out its decision.
#include "reducer.hpp"

namespace joviad::core {

using protocol::VoteOption;

// Records a vote and, once it makes the party unanimous, carries out the decision. Quit disposes
// both sessions and ends the party, while the other options request an advance; Replay first puts
// the active game back in front.
void Joviad::apply_vote_decision(VoteOption option, Effects& fx) {
  switch (option) {
    case VoteOption::Quit:
      dispose_warm(fx);
      dispose_active(fx);
      advance_requested = false;
      fx.push_back(effect::PartyOver{});
      return;
    case VoteOption::Replay:
      if (active) select_next(GameId(active->game), true, fx);
      [[fallthrough]];
    case VoteOption::Skip:
    case VoteOption::NextGame:
      advance_requested = true;
      try_transition(fx);
      return;
  }
}

void Reducer::operator()(command::Vote& c) {
  if (auto decision = n.vote.place(c.player_id, c.option, n.eligible_voters())) n.apply_vote_decision(*decision, fx);
  changed();
}

}  // namespace joviad::core
