// The party vote, background installs and the host's music.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "joviad/protocol/ids.hpp"

namespace joviad::protocol {

enum class VoteOption : std::uint8_t { Replay, Skip, NextGame, Quit };

struct VoteSnapshot {
  bool open = false;
  std::vector<std::pair<PlayerId, VoteOption>> positions{};  // by player id
  std::optional<VoteOption> decided{};

  friend bool operator==(const VoteSnapshot&, const VoteSnapshot&) = default;
};

enum class InstallState : std::uint8_t {
  Queued,
  Downloading,
  Verifying,
  Extracting,
  Installed,
  Failed,
};

struct InstallStatus {
  GameId game{};
  std::string title{};
  InstallState state = InstallState::Queued;
  std::optional<std::uint8_t> percent{};
  std::optional<std::string> label{};  // for a failed install, the reason

  friend bool operator==(const InstallStatus&, const InstallStatus&) = default;
};

struct NowPlaying {
  std::string title{};
  std::string artist{};  // empty when unknown
  bool playing = false;
  std::string source{};  // the player application's own name

  friend bool operator==(const NowPlaying&, const NowPlaying&) = default;
};

enum class MediaAction : std::uint8_t { PlayPause, NextTrack, PreviousTrack, Resume };

}  // namespace joviad::protocol
