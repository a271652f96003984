// Field tables of the shelf entry, launch command, phone records and
// playtest offers.
#include "codec_support.hpp"

namespace joviad::protocol {

using enum json::Presence;
using json::field;

// The strings match the enumerators of PlayWith by position alone, so an enumerator that is added
// or moved needs the same change here, or values would be read and written under the wrong name.
// In the record tables below, a row ties a member to its JSON name: renaming the member leaves the
// JSON as it was, while editing the string changes the format for whoever reads or writes it.
// `play_with` is the one row built with field_unless_default, and in Playtest `entry` is marked
// required but `versions` defaulted.
JOVIAD_ENUM(PlayWith, "controller", "phone", "controller_and_phone", "controller_or_phone")

JOVIAD_RECORD(LaunchSpec,
              field<&LaunchSpec::command>("command"),
              field<&LaunchSpec::args>("args", omit_empty),
              field<&LaunchSpec::cwd>("cwd"),
              field<&LaunchSpec::env>("env", omit_empty))

JOVIAD_RECORD(GameMeta,
              field<&GameMeta::id>("id"),
              field<&GameMeta::title>("title"),
              field<&GameMeta::tagline>("tagline"),
              field<&GameMeta::cover>("cover"),
              field<&GameMeta::icon>("icon"),
              field<&GameMeta::screenshot>("screenshot"),
              field<&GameMeta::color>("color"),
              field<&GameMeta::emoji>("emoji"),
              field<&GameMeta::players>("players"),
              field<&GameMeta::min_players>("min_players"),
              field<&GameMeta::max_players>("max_players"),
              field<&GameMeta::best_players>("best_players"),
              json::field_unless_default<&GameMeta::play_with>("play_with"),
              field<&GameMeta::min_phones>("min_phones"),
              field<&GameMeta::launch>("launch"))

JOVIAD_RECORD(GameAction,
              field<&GameAction::key>("key"),
              field<&GameAction::label>("label"),
              field<&GameAction::description>("description"),
              field<&GameAction::confirm>("confirm", omit_false))

JOVIAD_RECORD(GameActions,
              field<&GameActions::game>("game"),
              field<&GameActions::actions>("actions"))

JOVIAD_RECORD(GameCommands,
              field<&GameCommands::game>("game"),
              field<&GameCommands::description>("description"),
              field<&GameCommands::examples>("examples", omit_empty),
              field<&GameCommands::mcp>("mcp"))

JOVIAD_RECORD(CompanionApp,
              field<&CompanionApp::name>("name"),
              field<&CompanionApp::android>("android"),
              field<&CompanionApp::download>("download"))

JOVIAD_RECORD(CompanionScreen,
              field<&CompanionScreen::game>("game"),
              field<&CompanionScreen::entry>("entry"),
              field<&CompanionScreen::root>("root"),
              field<&CompanionScreen::app>("app"))

JOVIAD_RECORD(Playtest,
              field<&Playtest::entry>("entry", required),
              field<&Playtest::versions>("versions", defaulted))

}  // namespace joviad::protocol
