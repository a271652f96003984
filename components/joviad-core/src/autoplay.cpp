// Autoplay: topping the playlist up with recommendations, trimming played
// entries, keeping the warm session right for the party, and taking a game
// off the shelf while the night runs.
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>

#include "crypto/fast_hash.hpp"
#include "reducer.hpp"

namespace joviad::core {

namespace {

constexpr std::size_t kUpcomingTarget = 5;
constexpr std::size_t kPlayedKept = 8;

struct RecommendationKey {
  bool cannot_warm;
  std::uint64_t recency;
  std::uint8_t distance;
  std::uint64_t hash;
  auto operator<=>(const RecommendationKey&) const = default;
};

// FNV-1a over the id's bytes and the history length (8 bytes, little end
// first): a tie-break that stays put within a round and moves between rounds.
std::uint64_t tie_break(const GameId& game, std::uint64_t history_len) {
  std::vector<std::uint8_t> bytes(game.begin(), game.end());
  for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<std::uint8_t>(history_len >> (8 * k)));
  return crypto::fnv1a64(std::span<const std::uint8_t>(bytes));
}

}  // namespace

std::optional<EntryList> Joviad::autoplay_entries() const {
  const auto& entries = playlist.entries;
  const std::size_t cut = playlist.start();
  const std::size_t queue_end = cut + playlist.queued;
  const std::size_t window = playlist.current && *playlist.current > kPlayedKept ? *playlist.current - kPlayedKept : 0;
  // Every command runs this pass: the linked players are found once here,
  // and the shelf's games below are weighed by their own entry, since a
  // lookup per game made the pass grow with the square of the shelf.
  const auto linked = linked_members();
  auto fitting = [&](const GameId& g, const protocol::GameMeta* meta) {
    return lobby_game != g && (!meta || meta->fits_party(seats, linked));
  };

  EntryList list;
  std::set<GameId> seen;
  std::size_t count = 0;
  bool dropped = window > 0;
  for (std::size_t i = window; i < entries.size(); ++i) {
    if (i < cut) {
      list.emplace_back(i, entries[i]);
      continue;
    }
    const bool ok = fitting(entries[i].game, meta_of(entries[i].game)) && !seen.contains(entries[i].game);
    seen.insert(entries[i].game);
    if (i < queue_end || ok) {
      list.emplace_back(i, entries[i]);
      if (ok) ++count;
    } else {
      dropped = true;
    }
  }
  if (count >= kUpcomingTarget && !dropped) return std::nullopt;

  std::size_t party = std::count_if(seats.begin(), seats.end(), [](const auto& s) {
    return s.occupant.kind() != protocol::SeatOccupant::Kind::Empty;
  });
  const auto party_size = static_cast<std::uint8_t>(std::min<std::size_t>(party, 255));
  // Each game's latest place in the history, counted from 1.
  std::map<GameId, std::uint64_t> last_played;
  for (std::size_t h = 0; h < history.size(); ++h) last_played.insert_or_assign(history[h], h + 1);
  std::vector<std::pair<RecommendationKey, const protocol::GameMeta*>> candidates;
  for (const auto& meta : library) {
    if (seen.contains(meta.id) || !fitting(meta.id, &meta)) continue;
    seen.insert(meta.id);
    std::uint64_t recency = 0;
    if (active && active->game == meta.id) {
      recency = std::numeric_limits<std::uint64_t>::max();
    } else if (auto played = last_played.find(meta.id); played != last_played.end()) {
      recency = played->second;
    }
    candidates.push_back(
        {{!can_warm(meta.id, &meta), recency, meta.fit_distance(party_size), tie_break(meta.id, history.size())},
         &meta});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t k = 0; k < candidates.size() && count < kUpcomingTarget; ++k, ++count)
    list.emplace_back(std::nullopt, protocol::PlaylistEntry{candidates[k].second->id, candidates[k].second->title});

  bool unchanged = list.size() == entries.size();
  for (std::size_t k = 0; unchanged && k < list.size(); ++k) unchanged = list[k].first == k;
  if (unchanged) return std::nullopt;
  return list;
}

void Joviad::refresh_autoplay(Effects& fx) {
  auto list = autoplay_entries();
  if (!list) return;
  apply_entries(*list, playlist.queued);
  repoint_or_dispose_warm(fx);
  maybe_warm(fx);
  fx.push_back(effect::StateChanged{});
}

void Joviad::rewarm_if_misfit(Effects& fx) {
  if (!warm) return maybe_warm(fx);
  if (!game_fits_party(warm->game)) {
    dispose_warm(fx);
    continue_at.reset();
    return maybe_warm(fx);
  }
  bool redo = seats_for(warm->game) != warm_seats || warm_players.size() != players.size();
  for (std::size_t i = 0; !redo && i < players.size(); ++i)
    redo = warm_players[i].id != players[i].id || warm_players[i].profile_key != players[i].profile_key;
  if (redo) {
    dispose_warm(fx);
    return maybe_warm(fx);
  }
  if (warm_players == players) return;
  fx.push_back(effect::ToGame{warm->game, warm->id, to_game::PlayersUpdated{players}});
  warm_players = players;
}

std::optional<Effects> Joviad::remove_from_library(const GameId& game) {
  if (active && active->game == game) return std::nullopt;
  if (std::erase_if(library, [&](const auto& m) { return m.id == game; }) == 0) return Effects{};
  Effects fx{effect::StateChanged{}};
  if (warm && warm->game == game) {
    dispose_warm(fx);
    continue_at.reset();
  }
  const std::size_t cut = playlist.start();
  const std::size_t queue_end = cut + playlist.queued;
  std::size_t queued = playlist.queued;
  EntryList list;
  for (std::size_t i = 0; i < playlist.entries.size(); ++i) {
    if (i < cut || playlist.entries[i].game != game) list.emplace_back(i, playlist.entries[i]);
    else if (i < queue_end && queued > 0) --queued;
  }
  apply_entries(list, queued);
  refresh_autoplay(fx);
  rewarm_if_misfit(fx);
  return fx;
}

}  // namespace joviad::core
