// Host services the snapshot shows: catalog installs and the host's music.
#include <algorithm>

#include "reducer.hpp"

namespace joviad::core {

using protocol::InstallState;
using protocol::MediaAction;

namespace {

// Keeps the install list and the current track, and reports a state change only when an update
// differs from what is held. An install report replaces the entry of the same game or adds one,
// and the list is then sorted by state; a media action adjusts the held track before it is passed
// on as an effect.
int install_order(InstallState state) {
  switch (state) {
    case InstallState::Downloading:
    case InstallState::Verifying:
    case InstallState::Extracting: return 0;
    case InstallState::Queued: return 1;
    case InstallState::Installed: return 2;
    case InstallState::Failed: return 3;
  }
  return 3;
}

}  // namespace

void Reducer::operator()(command::InstallProgress& c) {
  auto& status = c.status;
  if (status.percent) status.percent = std::min<std::uint8_t>(*status.percent, 100);
  auto it = std::find_if(n.installs.begin(), n.installs.end(), [&](const auto& s) { return s.game == status.game; });
  if (it != n.installs.end()) {
    if (*it == status) return;
    *it = std::move(status);
  } else {
    n.installs.push_back(std::move(status));
  }
  // The sort is stable, so games of equal rank keep their order. Going from downloading to
  // verifying keeps rank 0 and moves nothing.
  std::stable_sort(n.installs.begin(), n.installs.end(),
                   [](const auto& a, const auto& b) { return install_order(a.state) < install_order(b.state); });
  changed();
}

void Reducer::operator()(command::NowPlaying& c) {
  if (c.track == n.now_playing) return;
  n.now_playing = std::move(c.track);
  changed();
}

void Reducer::operator()(command::MediaControl& c) {
  if (!n.now_playing) {
    // With no track known there is nothing to toggle, so every action but Resume is dropped.
    if (c.action == MediaAction::Resume) fx.push_back(effect::MediaControl{c.action});
    return;
  }
  switch (c.action) {
    case MediaAction::PlayPause:
      // The held flag flips at once; a NowPlaying that then reports the same track state is no
      // change.
      n.now_playing->playing = !n.now_playing->playing;
      changed();
      break;
    case MediaAction::Resume:
      if (!n.now_playing->playing) {
        n.now_playing->playing = true;
        changed();
      }
      break;
    default: break;
  }
  fx.push_back(effect::MediaControl{c.action});
}

}  // namespace joviad::core
