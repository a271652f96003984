// JSON forms of the Back menu, game issues and the room log.
#include "codec_support.hpp"

namespace joviad::protocol {

using enum json::Presence;
using json::field;

// In the four enumerations the position of a string is its link to the enumerator: "rb" belongs to
// the first BackChordButton, "lb" to the second. A new activity or issue kind must take the same
// place in its enum and its list, since a string inserted midway shifts all those after it. Of the
// records below, only BackMenu marks a field, `confirm_leave`, as defaulted.
JOVIAD_ENUM(BackChordButton, "rb", "lb", "b")
JOVIAD_ENUM(BackChordAction, "next", "previous", "leave")
JOVIAD_ENUM(GameIssueKind, "closed", "disconnected", "exited_unexpectedly", "failed_to_start", "startup_timeout")
JOVIAD_ENUM(ActivityKind, "joined", "left", "profile", "controller", "phone", "game_started", "round",
            "setting", "action", "game")

JOVIAD_RECORD(BackChord,
              field<&BackChord::button>("button"),
              field<&BackChord::action>("action"),
              field<&BackChord::label>("label"))

JOVIAD_RECORD(BackMenu,
              field<&BackMenu::controller>("controller"),
              field<&BackMenu::player>("player"),
              field<&BackMenu::chords>("chords"),
              field<&BackMenu::confirm_leave>("confirm_leave", defaulted))

JOVIAD_RECORD(GameIssue,
              field<&GameIssue::game>("game"),
              field<&GameIssue::kind>("kind"))

JOVIAD_RECORD(ActivityEntry,
              field<&ActivityEntry::id>("id"),
              field<&ActivityEntry::at>("at"),
              field<&ActivityEntry::kind>("kind"),
              field<&ActivityEntry::text>("text"),
              field<&ActivityEntry::game>("game"))

}  // namespace joviad::protocol
