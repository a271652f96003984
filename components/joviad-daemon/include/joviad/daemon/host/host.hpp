// The host proper around its main loop: what it does once at start, on
// every 1-second tick and on every 200-millisecond tick, and whether the
// next 200-millisecond tick has to come at its time. The loop itself
// (accepting connections and driving the ticks) lives with the runtime;
// these run while it holds the shared state.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>

#include "joviad/core/carry.hpp"
#include "joviad/daemon/error.hpp"
#include "joviad/daemon/host/shared.hpp"

namespace joviad::daemon {

// What start-up hands the host proper in desktop mode.
struct Desktop {
  std::optional<HostUpdate> host_update;
  std::optional<core::PartyCarry> party;
};

struct HostStart {
  std::optional<GameId> lobby{};
  std::optional<Desktop> desktop{};
  std::optional<std::filesystem::path> known_settings{};// the remembered declarations file
  std::optional<HostPaths> host_paths{};// desktop mode only
};

// The start of the host proper before its loop: remembered declarations,
// the desktop hand-over, the lobby and its launch,
// and the first game warmed.
void start_host(Shared& shared, HostStart start);

// The 1-second tick: the night's clock, the onboarding error (none: no
// status file), rebuilt games.
void one_second_tick(Shared& shared, std::chrono::nanoseconds elapsed, const OnboardingStatus* onboarding);

// The 200-millisecond tick: update readiness, the unattended update, the
// end of the host, pending launches and the lobby watch. True when the host
// is to end now (its children already killed); an error when the lobby
// process cannot be queried.
std::expected<bool, Error> two_hundred_ms_tick(Shared& shared, const std::optional<GameId>& lobby, bool web);

// Whether the next 200-millisecond tick has to come at its time: a process
// whose end only a tick would see (one that gives no wait descriptor to
// watch) waits for its hello or is the watched lobby, or the watched lobby
// is gone or has ended. Otherwise nothing but an event can give that tick
// work: it may wait for the next 1-second tick, or for the runtime to ask
// for it at once (an exit request, a child's end).
bool short_tick_due(Shared& shared, const std::optional<GameId>& lobby);

}  // namespace joviad::daemon
