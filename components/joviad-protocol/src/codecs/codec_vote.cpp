// JSON forms of the vote, installs and the host's music.
#include "codec_support.hpp"

namespace joviad::protocol {

using enum json::Presence;
using json::field;

// Only the wire names stand here, with no enumerators beside them, so each string has to sit at
// the position of its enumerator. Reordering or inserting in the enum without the same change here
// would write one value under another's name, and messages already in use would read back as a
// different choice.
JOVIAD_ENUM(VoteOption, "replay", "skip", "next_game", "quit")
JOVIAD_ENUM(InstallState, "queued", "downloading", "verifying", "extracting", "installed", "failed")
JOVIAD_ENUM(MediaAction, "play_pause", "next_track", "previous_track", "resume")

JOVIAD_RECORD(VoteSnapshot,
              field<&VoteSnapshot::open>("open", defaulted),
              field<&VoteSnapshot::positions>("positions"),
              field<&VoteSnapshot::decided>("decided"))

JOVIAD_RECORD(InstallStatus,
              field<&InstallStatus::game>("game"),
              field<&InstallStatus::title>("title"),
              field<&InstallStatus::state>("state"),
              field<&InstallStatus::percent>("percent"),
              field<&InstallStatus::label>("label"))

JOVIAD_RECORD(NowPlaying,
              field<&NowPlaying::title>("title"),
              field<&NowPlaying::artist>("artist", omit_empty),
              field<&NowPlaying::playing>("playing"),
              field<&NowPlaying::source>("source"))

}  // namespace joviad::protocol
