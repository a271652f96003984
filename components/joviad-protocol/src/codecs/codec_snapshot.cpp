// JSON form of the party snapshot.
#include "codec_support.hpp"

namespace joviad::protocol {

using enum json::Presence;
using json::field;

// The member pointers are checked by the compiler, so a misspelt member does not build, but a
// misspelt JSON name does and silently changes the format. Three markings are in use:
// `overlay_open`, `library` and `connected_games` are defaulted, ten rows from `game_issues` to
// `activity` are omit_empty, and the rest carry none. A new row has to choose among them. The
// table holds only this outermost level; the form of a nested type such as Player or Seat is set
// by its own table.
JOVIAD_RECORD(PartySnapshot,
              field<&PartySnapshot::back_menu>("back_menu"),
              field<&PartySnapshot::onboarding_error>("onboarding_error"),
              field<&PartySnapshot::game_issues>("game_issues", omit_empty),
              field<&PartySnapshot::presence>("presence", omit_empty),
              field<&PartySnapshot::players>("players"),
              field<&PartySnapshot::seats>("seats"),
              field<&PartySnapshot::playlist>("playlist"),
              field<&PartySnapshot::active_session>("active_session"),
              field<&PartySnapshot::warm_session>("warm_session"),
              field<&PartySnapshot::next_game_index>("next_game_index"),
              field<&PartySnapshot::history>("history"),
              field<&PartySnapshot::vote>("vote"),
              field<&PartySnapshot::overlay_open>("overlay_open", defaulted),
              field<&PartySnapshot::library>("library", defaulted),
              field<&PartySnapshot::connected_games>("connected_games", defaulted),
              field<&PartySnapshot::warming>("warming"),
              field<&PartySnapshot::settings>("settings", omit_empty),
              field<&PartySnapshot::installs>("installs", omit_empty),
              field<&PartySnapshot::now_playing>("now_playing"),
              field<&PartySnapshot::phones>("phones", omit_empty),
              field<&PartySnapshot::companions>("companions", omit_empty),
              field<&PartySnapshot::commands>("commands", omit_empty),
              field<&PartySnapshot::actions>("actions", omit_empty),
              field<&PartySnapshot::update_ready>("update_ready"),
              field<&PartySnapshot::lobbies>("lobbies", omit_empty),
              field<&PartySnapshot::activity>("activity", omit_empty))

}  // namespace joviad::protocol
