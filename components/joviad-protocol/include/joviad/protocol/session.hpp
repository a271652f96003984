// One run of a game for the seated party, its counters and frame samples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "joviad/protocol/ids.hpp"

namespace joviad::protocol {

// Lifecycle order of a session.
enum class SessionPhase : std::uint8_t {
  Created,
  Preparing,
  Ready,
  Running,
  Paused,
  Finished,
  Disposed,
};

// A game's cumulative measurements of its frames for a running session.
struct PerformanceSample {
  std::uint64_t frames = 0;
  std::uint64_t elapsed_us = 0;
  std::uint64_t slow_frames = 0;   // intervals above 33,333 us, as the game counts
  std::uint64_t max_frame_us = 0;
  std::string cpu{};
  std::string gpu{};
  std::string os{};
  std::uint64_t memory_mib = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Whether the sample is plausible on its own (ranges, text lengths, no
  // control characters); comparison with an earlier sample is not done here.
  bool valid() const;

  friend bool operator==(const PerformanceSample&, const PerformanceSample&) = default;
};

struct SessionDiagnostics {
  std::uint64_t active_ms = 0;
  std::uint64_t paused_ms = 0;
  std::uint64_t rounds_reported = 0;
  std::optional<PerformanceSample> performance{};  // absent: unknown

  friend bool operator==(const SessionDiagnostics&, const SessionDiagnostics&) = default;
};

// A session as the party snapshot shows it.
struct SessionInfo {
  SessionId id{};
  GameId game{};
  SessionPhase phase = SessionPhase::Created;
  SessionDiagnostics diagnostics{};
  std::optional<std::uint8_t> progress{};  // whole percent
  std::optional<std::string> progress_label{};

  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

}  // namespace joviad::protocol
