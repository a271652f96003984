// The party carried across a host restart, and its JSON form.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "joviad/core/state.hpp"
#include "joviad/protocol/party.hpp"
#include "joviad/protocol/playlist.hpp"
#include "joviad/protocol/room.hpp"
#include "joviad/protocol/settings.hpp"
#include "json/error.hpp"

namespace json {
class Input;
class Writer;
}  // namespace json

namespace joviad::core {

struct PartyCarry {
  std::vector<protocol::Player> players{};
  std::map<PlayerId, std::string> preferred_colors{};
  std::map<PlayerId, std::string> profiles{};
  protocol::NestedSettingsMap player_settings{};
  PlayerDataMap player_data{};
  std::vector<protocol::Seat> seats{};
  std::vector<protocol::PlaylistEntry> playlist{};
  std::uint64_t queued = 0;
  std::vector<GameId> history{};
  std::vector<protocol::GameSettings> settings{};
  std::vector<protocol::ActivityEntry> activity{};  // filled in by the host core
  std::uint64_t quiet_secs = 0;

  friend bool operator==(const PartyCarry&, const PartyCarry&) = default;
};

// Compact JSON. "player_data" is left out when empty, "activity" when empty
// and "quiet_secs" when 0; everything else is always written.
std::string write_carry(const PartyCarry& carry);
void write_carry(json::Writer& out, const PartyCarry& carry);
// "players" and "seats" are required; unknown members are skipped; a member
// given twice, a wrong shape or a bad nested record fails the whole read.
std::expected<PartyCarry, json::Error> read_carry(std::string_view text);

// Record-layer hooks, so the resume file can nest the carry in its table.
bool json_read(json::Input& in, PartyCarry& carry);
void json_write(json::Writer& out, const PartyCarry& carry);

}  // namespace joviad::core
