// Joviad: the in-memory model of one evening, driven by one Command at a
// time and answering with the Effects the host must carry out. It performs
// no input or output, reads no clock (time arrives in PresenceTick) and
// makes ids only through its IdSource, so a night is fully reproducible.
//
// Fields are public: the host core reads them while it holds its lock, and
// tests check them directly. Change them only through `handle` and the
// host-side operations; the steps the reducer is built from are its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "joviad/core/carry.hpp"
#include "joviad/core/commands.hpp"
#include "joviad/core/state.hpp"
#include "joviad/protocol/game_meta.hpp"
#include "joviad/protocol/snapshot.hpp"

namespace joviad::core {

// A rebuilt playlist: each entry with its index in the old list, or none.
using EntryList = std::vector<std::pair<std::optional<std::size_t>, protocol::PlaylistEntry>>;

class Joviad {
 public:
  // An empty night with `seats` empty seats; ids come from `ids`.
  explicit Joviad(std::uint8_t seats = 4, IdSource ids = random_ids());

  // The reducer: one command in, the ordered effects out. Never fails; a
  // refusal is one Reject effect and leaves the night as it was.
  Effects handle(Command cmd);

  protocol::PartySnapshot snapshot() const;

  // --- Queries -----------------------------------------------------------
  std::vector<protocol::Seat> seats_for(const GameId& game) const;
  bool game_fits_party(const GameId& game) const;
  bool can_warm(const GameId& game) const;
  // The same, with the game's shelf entry (none for a game not on it) already found.
  bool can_warm(const GameId& game, const protocol::GameMeta* meta) const;
  std::optional<std::size_t> warm_target() const;
  std::vector<GameId> wanted_games() const;
  bool between_games() const;
  bool couch_idle() const;
  std::optional<std::string> rumble_target(const GameId& game, const SessionId& session,
                                           std::uint8_t seat) const;
  std::string settings_owner(const PlayerId& player) const;
  std::optional<std::string> profile_key(const GameId& game, const PlayerId& player) const;
  const SavedPlayerData* player_data(const GameId& game, const PlayerId& player) const;
  std::optional<SettingsMap> player_settings(const GameId& game, const PlayerId& player) const;
  protocol::NestedSettingsMap saved_player_settings() const;
  const SavedPlayerData* saved_player_data(const std::string& owner, const GameId& game) const;
  std::vector<protocol::PlayerPresence> presence_list() const;
  std::vector<PlayerId> linked_members() const;
  std::vector<PlayerId> eligible_voters() const;
  std::optional<EntryList> autoplay_entries() const;

  // --- Host-side operations ------------------------------------------------
  Effects ensure_warm();
  Effects set_held_games(std::set<GameId> held);
  void set_library(std::vector<protocol::GameMeta> games);
  Effects add_to_library(protocol::GameMeta meta);
  // None when refused (the game is being played).
  std::optional<Effects> remove_from_library(const GameId& game);
  void set_lobby_game(std::optional<GameId> game);
  // The lobby speaks the host protocol: the party stays when it exits.
  void keep_party_on_lobby_exits() { keep_party_on_lobby_exit = true; }
  void load_known_settings(const std::vector<std::pair<GameId, std::vector<protocol::SettingSpec>>>& list);
  void load_player_settings(protocol::NestedSettingsMap map);
  void load_player_data(PlayerDataMap map);
  PartyCarry carry() const;
  Effects restore(PartyCarry carry);

  // --- The night's state ---------------------------------------------------
  std::vector<protocol::Player> players;
  std::map<PlayerId, std::string> preferred_colors;
  std::map<PlayerId, std::string> profiles;
  protocol::NestedSettingsMap player_settings_;  // owner -> game -> key -> value
  PlayerDataMap player_data_;                    // owner -> game -> document
  std::map<PlayerId, Presence> presence;
  std::vector<PlayerId> phones;
  std::map<SessionId, bool> participation;
  std::vector<protocol::Seat> seats;
  Playlist playlist;
  std::set<GameId> connected_games;
  std::set<GameId> held_games;
  std::optional<Session> active;
  std::optional<Session> warm;
  std::vector<protocol::Seat> warm_seats;
  std::vector<protocol::Seat> active_seats;
  std::vector<protocol::Player> warm_players;
  std::vector<protocol::Player> active_players;
  std::map<PlayerId, std::string> active_profiles;
  std::vector<SessionId> retired_sessions;  // oldest first, at most 64
  std::vector<GameId> history;
  VoteBoard vote;
  std::vector<protocol::GameMeta> library;
  std::vector<protocol::GameSettings> settings;
  std::map<GameId, SettingsMap> settings_undo;
  std::optional<GameId> lobby_game;
  std::vector<protocol::InstallStatus> installs;
  std::optional<protocol::NowPlaying> now_playing;
  Duration quiet{};
  std::optional<std::size_t> continue_at;
  bool advance_requested = false;
  bool overlay_open = false;
  bool paused_by_overlay = false;
  bool keep_party_on_lobby_exit = false;
  bool lobby_focus_sent = true;

 private:
  friend struct Reducer;
  // Tests drive single steps through it.
  friend struct Steps;

  // --- The steps the reducer is built from -------------------------------
  void dispose_active(Effects& fx);
  void dispose_warm(Effects& fx);
  void maybe_warm(Effects& fx);
  void queue_pick(const GameId& game, bool first, Effects& fx);
  void queue_behind_start(const GameId& game, bool first, Effects& fx);
  void place_pick(const GameId& game, bool first);
  void apply_entries(const EntryList& list, std::size_t queued);
  void try_transition(Effects& fx);
  void select_next(const GameId& game, bool start, Effects& fx);
  void refresh_autoplay(Effects& fx);
  void rewarm_if_misfit(Effects& fx);
  void arrange_couch(std::optional<std::pair<PlayerId, std::uint8_t>> mover);
  void close_room(Effects& fx);
  void on_join(std::string name, std::optional<std::uint8_t> seat, std::optional<std::string> color,
               std::optional<std::string> avatar, std::vector<GameId> library, Effects& fx);
  void on_leave(const PlayerId& player, Effects& fx);
  void assign_player_colors();
  void apply_vote_decision(protocol::VoteOption option, Effects& fx);
  void send_participation(Effects& fx);
  void on_overlay_closed(Effects& fx);
  void push_player_settings(const std::optional<GameId>& game, const std::optional<PlayerId>& player,
                            Effects& fx) const;
  void push_player_data(const PlayerId& player, Effects& fx) const;

  // --- Lookups ---------------------------------------------------------------
  const protocol::GameMeta* meta_of(const GameId& game) const;
  protocol::GameSettings* settings_of(const GameId& game);
  const protocol::GameSettings* settings_of(const GameId& game) const;
  protocol::Player* member(const PlayerId& player);
  void retire(const SessionId& id);
  bool warm_still_suits() const;
  void repoint_or_dispose_warm(Effects& fx);

  IdSource ids_;
};

}  // namespace joviad::core
