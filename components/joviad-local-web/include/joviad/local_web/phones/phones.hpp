// The phone watcher: tells the daemon which party players are on a phone,
// and makes a phone-seat player leave once its phone is gone for 10 s.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "joviad/local_web/error.hpp"
#include "joviad/local_web/server/state.hpp"
#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/snapshot.hpp"
#include "json/value.hpp"

namespace joviad::local_web::phones {

inline constexpr std::chrono::seconds kTick{1};
inline constexpr std::chrono::seconds kAbandonAfter{10};
inline constexpr std::chrono::milliseconds kConfirmLimit{2000};

// When a linked phone-seat player was first seen without a binding.
using Gone = std::map<protocol::PlayerId, std::chrono::steady_clock::time_point>;

// The watcher task; runs until the process ends.
boost::asio::awaitable<void> watch(SharedState state);

// The bound players that are in the party, sorted, each once.
std::vector<protocol::PlayerId> linked(const SharedState& state, const protocol::PartySnapshot& party);
// The phone-seat players to remove now; updates the state's phone seats and `gone`.
std::vector<protocol::PlayerId> abandoned(const SharedState& state, const std::vector<protocol::PlayerId>& present,
                                          Gone& gone,
                                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Reports the linked players (set_phones) and waits for the daemon to show
// them; the status 502 or 504 when that fails.
boost::asio::awaitable<std::optional<int>> send(SharedState state, std::vector<protocol::PlayerId> players);
// Makes the player leave the party; failures are not reported.
boost::asio::awaitable<void> remove(SharedState state, protocol::PlayerId player);
// Adds a party player for a phone from a profile object ("display_name",
// "preferred_color", "avatar"), records it among the phone-seat players and
// gives its id, or 502 / 504.
boost::asio::awaitable<std::expected<protocol::PlayerId, Error>> create(SharedState state, json::Value profile);

}  // namespace joviad::local_web::phones
