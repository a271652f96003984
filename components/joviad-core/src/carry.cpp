// Carrying the party across a host restart: packing, restoring, and the
// JSON form written into the resume file.
#include "joviad/core/carry.hpp"

#include <algorithm>

#include "joviad/core/night.hpp"
#include "joviad/protocol/codecs/codecs.hpp"
#include "json/record.hpp"

namespace joviad::core {

namespace {

// Packs the party into a PartyCarry, turns that record into JSON and back, and puts it back into a
// Joviad. One field table drives both reading and writing, so the two directions agree on key
// names. carry() copies the state out and leaves the night untouched; restore() consumes a
// PartyCarry and overwrites most of the night with it. Restoring ends with the autoplay and
// warm-session passes, which read the players, seats, playlist and history and so must come after
// those are in place.
constexpr json::Field carry_fields[] = {
    json::field<&PartyCarry::players>("players"),
    json::field<&PartyCarry::preferred_colors>("preferred_colors", json::Presence::defaulted),
    json::field<&PartyCarry::profiles>("profiles", json::Presence::defaulted),
    json::field<&PartyCarry::player_settings>("player_settings", json::Presence::defaulted),
    json::field<&PartyCarry::player_data>("player_data", json::Presence::omit_empty),
    json::field<&PartyCarry::seats>("seats"),
    json::field<&PartyCarry::playlist>("playlist", json::Presence::defaulted),
    json::field<&PartyCarry::queued>("queued", json::Presence::defaulted),
    json::field<&PartyCarry::history>("history", json::Presence::defaulted),
    json::field<&PartyCarry::settings>("settings", json::Presence::defaulted),
    json::field<&PartyCarry::activity>("activity", json::Presence::omit_empty),
    json::field_unless_default<&PartyCarry::quiet_secs>("quiet_secs"),
};
constexpr json::RecordTable carry_table{"PartyCarry", carry_fields};

}  // namespace

bool json_read(json::Input& in, PartyCarry& carry) { return json::read_record(in, carry_table, &carry); }

void json_write(json::Writer& out, const PartyCarry& carry) { json::write_record(out, carry_table, &carry); }

std::string write_carry(const PartyCarry& carry) { return json::to_text(carry); }

void write_carry(json::Writer& out, const PartyCarry& carry) { json_write(out, carry); }

// Text that doesn't parse comes back as the json::Error in the result, so the caller must test it
// before handing the party to restore().
std::expected<PartyCarry, json::Error> read_carry(std::string_view text) {
  return json::from_text<PartyCarry>(text);
}

// Played entries stay behind: the copied playlist begins at start(). The queued count needs no
// change because it is counted from start() too. With start() at 3 and queued at 2, entries 3 and
// 4 become entries 0 and 1 of the carried list, still the queued ones.
PartyCarry Joviad::carry() const {
  PartyCarry out{
      .players = players,
      .preferred_colors = preferred_colors,
      .profiles = profiles,
      .player_settings = player_settings_,
      .player_data = player_data_,
      .seats = seats,
      .queued = playlist.queued,
      .history = history,
      .settings = settings,
      .quiet_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(quiet).count()),
  };
  // Capped at the list's length, since a start() past the end would make an invalid iterator range
  // below.
  const std::size_t from = std::min(playlist.start(), playlist.entries.size());
  out.playlist.assign(playlist.entries.begin() + static_cast<std::ptrdiff_t>(from), playlist.entries.end());
  return out;
}

Effects Joviad::restore(PartyCarry carried) {
  // Looks in carried.players, so the seats have to be checked before that list is moved away.
  auto carried_member = [&](const PlayerId& id) {
    return std::any_of(carried.players.begin(), carried.players.end(), [&](const auto& p) { return p.id == id; });
  };
  // An empty seat list leaves the seats this night already has.
  if (!carried.seats.empty()) {
    for (std::size_t i = 0; i < carried.seats.size(); ++i) {
      auto& seat = carried.seats[i];
      seat.index = static_cast<std::uint8_t>(i);
      // A seat whose player isn't among the carried players is emptied, so no seat names someone
      // outside the party.
      if (auto player = seat.occupant.player(); player && !carried_member(*player))
        seat.occupant = protocol::SeatOccupant::empty_seat();
    }
    seats = std::move(carried.seats);
  }
  players = std::move(carried.players);
  // Capped at the whole seconds Duration can hold, so a huge stored number can't overflow when
  // converted to finer ticks.
  quiet = std::chrono::seconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(carried.quiet_secs, std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count())));
  arrange_couch(std::nullopt);
  preferred_colors = std::move(carried.preferred_colors);
  profiles = std::move(carried.profiles);
  // try_emplace adds only owners not yet present: settings and data already in memory win over the
  // carried copy.
  for (auto& [owner, games] : carried.player_settings) player_settings_.try_emplace(owner, std::move(games));
  for (auto& [owner, games] : carried.player_data) player_data_.try_emplace(owner, std::move(games));
  // Runs after players is replaced, because member() searches that list.
  std::erase_if(profiles, [&](const auto& e) { return !member(e.first); });
  playlist.set_entries(std::move(carried.playlist));
  // Read after set_entries() so the cap uses the new length: 9 queued with 4 entries becomes 4.
  playlist.queued = static_cast<std::size_t>(std::min<std::uint64_t>(carried.queued, playlist.entries.size()));
  history = std::move(carried.history);
  settings = std::move(carried.settings);
  Effects fx{effect::StateChanged{}};
  refresh_autoplay(fx);
  // Needed even after the refresh, which returns early when the playlist is already right and then
  // leaves the warm session unchecked against the restored party.
  rewarm_if_misfit(fx);
  return fx;
}

}  // namespace joviad::core
