// The per-command steps of Joviad::handle. One overload per command; each
// family's steps live in the file of that family.
#pragma once

#include <string>

#include "joviad/core/night.hpp"

namespace joviad::core {

// Carries one command through the room's state. handle builds it on the stack for a single
// std::visit, and both members are references, so it owns nothing and must not outlive that call.
// Steps take the command by non-const reference and may move its strings and lists out, leaving it
// used up afterwards. std::visit needs a matching overload for each alternative of Command, so a
// new command does not compile until one is declared here.
struct Reducer {
  Joviad& n;
  Effects& fx;

  // Only records the refusal: it neither leaves the step nor undoes anything. Hence the form
  // "return reject(...)", placed before the first change to the room.
  void reject(std::string reason) { fx.push_back(effect::Reject{std::move(reason)}); }
  // handle searches for this effect to decide whether to update the running game and sweep old
  // records. Pushing it more than once in a step does no extra work there.
  void changed() { fx.push_back(effect::StateChanged{}); }

  // Party members, seats, controllers, presence (party.cpp, presence.cpp).
  void operator()(command::ControllerInput& c);
  void operator()(command::ControllerJoin& c);
  void operator()(command::PresenceTick& c);
  void operator()(command::JoinParty& c);
  void operator()(command::LeaveParty& c);
  void operator()(command::JoinPhonePlayer& c);
  void operator()(command::SetPhones& c);
  void operator()(command::RenamePlayer& c);
  void operator()(command::SetPlayerSkinColor& c);
  void operator()(command::SetPlayerColor& c);
  void operator()(command::SetPlayerAvatar& c);
  void operator()(command::SetPlayerProfile& c);
  void operator()(command::SetCouchPosition& c);
  void operator()(command::AssignSeat& c);
  void operator()(command::SwapSeats& c);
  void operator()(command::BindController& c);
  // Playlist and queue (playlist.cpp).
  void operator()(command::SetPlaylist& c);
  void operator()(command::MovePlaylistEntry& c);
  void operator()(command::RemovePlaylistEntry& c);
  void operator()(command::Next& c);
  void operator()(command::PlayNext& c);
  void operator()(command::QueueNext& c);
  void operator()(command::QueueGame& c);
  // Game sessions and host services (sessions.cpp).
  void operator()(command::Participation& c);
  void operator()(command::GameConnected& c);
  void operator()(command::GameDisconnected& c);
  void operator()(command::Pause& c);
  void operator()(command::Resume& c);
  void operator()(command::OverlayOpened& c);
  void operator()(command::OverlayClosed& c);
  void operator()(command::RequestStart& c);
  void operator()(command::SessionReady& c);
  void operator()(command::SessionFinished& c);
  void operator()(command::Performance& c);
  void operator()(command::SessionProgress& c);
  void operator()(command::InstallProgress& c);
  void operator()(command::NowPlaying& c);
  void operator()(command::MediaControl& c);
  // Votes (votes.cpp).
  void operator()(command::Vote& c);
  // Settings and saved data (settings_commands.cpp, saved_data.cpp).
  void operator()(command::DeclareSettings& c);
  void operator()(command::SetSetting& c);
  void operator()(command::SetPlayerSetting& c);
  void operator()(command::ControlSettings& c);
  void operator()(command::SavePlayerData& c);
  void operator()(command::PlayerStoreSynced& c);
};

}  // namespace joviad::core
