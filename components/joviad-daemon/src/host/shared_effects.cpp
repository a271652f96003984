// Carrying out the night's effects: messages to games, the lobby and the
// asking connection, launches, host music, the player store and the room log.
#include <chrono>

#include "joviad/core/debug_text.hpp"
#include "joviad/daemon/host/shared.hpp"
#include "log_targets.hpp"

namespace joviad::daemon {

namespace {

const logging::Logger& log = daemon_log();

namespace fx = core::effect;
namespace server = protocol::server;

// Merges several lambdas into one visitor by inheriting their call operators. The visits below
// have no catch-all, so an effect or command type without a handler fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// Carries out the effects in order, but folds state changes into one flag: three StateChanged in a
// batch cause one broadcast, sent after the last effect. connection is the asker and may be null
// when the host itself acts.
void Shared::apply_effects(core::Effects effects, const OutboxPtr& connection) {
  bool changed = false;
  for (auto& effect : effects) {
    // Logged before the visit, because handlers move parts out of the effect.
    if (log.enabled(logging::Level::debug)) log.debug({{"effect", core::debug_text(effect)}}, "effect");
    std::visit(
        Overloaded{
            [&](fx::ToGame& e) { carry_out_to_game(std::move(e)); },
            [&](fx::StateChanged&) { changed = true; },
            [&](fx::Launch& e) { launch(e.game); },
            [&](fx::SettingsAccepted& e) {
              if (connection) send(*connection, server::SettingsAccepted{e.game, e.session, e.revision});
            },
            [&](fx::SettingChanged& e) {
              send_to_game(e.game, server::SettingChanged{e.game, e.key, e.value});
            },
            [&](fx::MediaControl& e) {
              auto services = seams.services;
              // Control goes to the source that is playing. With nothing playing only Resume has
              // an effect, bringing back the last music; other actions are ignored.
              if (night_.now_playing) {
                services->control_music(night_.now_playing->source, e.action);
              } else if (e.action == protocol::MediaAction::Resume) {
                services->resume_last_music();
              }
            },
            [&](fx::PartyOver&) {
              log.info("the party voted to quit — good night!");
              kill_all_children();
              changed = true;
            },
            [&](fx::RoomClosed&) {
              log.info("nobody played for a long while: the room closed");
              // The log starts over before the flag triggers the broadcast, so the snapshot sent
              // out already carries the new list.
              room_log.start_over(night_.snapshot());
              changed = true;
            },
            [&](fx::LobbyFocus& e) { send_to_game(e.game, server::LobbyFocus{e.active}); },
            [&](fx::PlayerSettings& e) {
              send_to_game(e.game, server::PlayerSettings{e.game, e.player_id, std::move(e.values)});
            },
            [&](fx::PlayerSettingsStored&) {
              // Leaves stored_settings alone as well: it mirrors what was handed to the store, and
              // without a store nothing was.
              if (!store.player_store) return;
              // The effect doesn't say what changed, so the night's full set is compared with the
              // last one handed over. If an owner has settings for three games and one differs,
              // one write follows.
              auto saved = night_.saved_player_settings();
              for (const auto& [owner, games_of_owner] : saved) {
                for (const auto& [game, values] : games_of_owner) {
                  auto owner_found = store.stored_settings.find(owner);
                  const protocol::SettingsMap* before = nullptr;
                  if (owner_found != store.stored_settings.end()) {
                    auto game_found = owner_found->second.find(game);
                    if (game_found != owner_found->second.end()) before = &game_found->second;
                  }
                  if (!before || *before != values) store.player_store->put_settings(owner, game, values);
                }
              }
              // Replaced only after the loop, because before points into the old map while values
              // are compared. The new set is the baseline for the next effect.
              store.stored_settings = std::move(saved);
            },
            [&](fx::PlayerData& e) {
              send_to_game(e.game, server::PlayerData{e.game, e.player_id, std::move(e.data), e.revision});
            },
            [&](fx::PlayerDataStored& e) {
              if (!store.player_store) return;
              // A null result means the night has nothing for this owner and game, and the store
              // is not called.
              if (const auto* data = night_.saved_player_data(e.owner, e.game)) store.player_store->put_data(e.owner, e.game, *data);
            },
            [&](fx::Reject& e) {
              log.warn({{"reason", e.reason}}, "command rejected");
              if (connection) send(*connection, server::Error{e.reason});
            },
        },
        effect);
  }
  // Comes after the whole batch, so the snapshot shows the outcome of all its effects, including
  // launches and stopped processes.
  if (changed) broadcast_party();
  retire_idle_games();
}

// Settles the host's bookkeeping first and looks for the connection afterwards, so a start request
// is used up and an expected exit cleared even when the message can't be delivered.
void Shared::carry_out_to_game(core::effect::ToGame effect) {
  const GameId& game = effect.game;
  // Whichever game starts next uses up the request, even if it isn't the one asked for; the log
  // then names both. A request noted at 1000 ms and a start at 3400 ms give a wait of 2400 ms.
  if (std::holds_alternative<core::to_game::Start>(effect.command) && processes.start_request) {
    auto request = std::move(*processes.start_request);
    processes.start_request.reset();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - request.requested_at).count();
    if (request.game == game) {
      log.info({{"ms", ms}, {"was", request.was}, {"game", game}}, "game started");
    } else {
      log.info({{"ms", ms}, {"was", request.was}, {"game", game}, {"wanted", request.game}},
               "game started (not the one asked for)");
    }
  }
  // A game being prepared is wanted again, so an exit expected from an earlier Dispose no longer
  // is. Dispose marks one only for a connected game.
  if (std::holds_alternative<core::to_game::Prepare>(effect.command)) processes.expected_exits.erase(game);
  if (std::holds_alternative<core::to_game::Dispose>(effect.command) && connections.games.contains(game)) {
    processes.expected_exits.insert(game);
  }
  auto connection = connections.games.find(game);
  if (connection == connections.games.end()) {
    // At the end of the night the games are stopped before the night model
    // hears they left: what it still sends them is expected to go nowhere.
    if (processes.night_over) {
      log.debug({{"game", game}}, "no connection for game, dropping command");
    } else {
      log.warn({{"game", game}}, "no connection for game, dropping command");
    }
    return;
  }
  // Message and follow-ups go into this one outbox, so their push order is the order in which they
  // are queued for the game.
  Outbox& outbox = *connection->second;
  // Takes the list by value, letting callers move theirs in, and fills in each player's profile
  // key for this particular game.
  auto keyed = [&](std::vector<protocol::Player> players) {
    for (auto& player : players) player.profile_key = night_.profile_key(game, player.id);
    return players;
  };
  // After the message: per-player settings (party_updated, prepare) and saved
  // data (those two and players_updated) for each player of the message.
  auto follow_up = [&](const std::vector<protocol::Player>& players, bool with_settings) {
    if (with_settings) {
      for (const auto& player : players) {
        // Players without settings for this game are skipped, so the game gets no empty message
        // for them. Saved data below works the same way.
        if (auto values = night_.player_settings(game, player.id)) {
          send(outbox, server::PlayerSettings{game, player.id, std::move(*values)});
        }
      }
    }
    for (const auto& player : players) {
      if (const auto* data = night_.player_data(game, player.id)) {
        send(outbox, server::PlayerData{game, player.id, data->data, data->revision});
      }
    }
  };
  const SessionId session = effect.session;
  std::visit(Overloaded{
                 [&](core::to_game::PartyUpdated& c) {
                   // Kept in a local and copied into the message, not moved, because follow_up
                   // still reads the players afterwards.
                   auto players = keyed(std::move(c.players));
                   send(outbox, server::PartyUpdated{session, std::move(c.seats), players, std::move(c.presence)});
                   follow_up(players, true);
                 },
                 [&](core::to_game::Prepare& c) {
                   auto players = keyed(std::move(c.players));
                   send(outbox, server::Prepare{session, game, std::move(c.seats), players});
                   follow_up(players, true);
                 },
                 [&](core::to_game::PlayersUpdated& c) {
                   auto players = keyed(std::move(c.players));
                   send(outbox, server::PlayersUpdated{session, players});
                   // Passing false leaves the settings out: this message is followed by saved data
                   // alone.
                   follow_up(players, false);
                 },
                 [&](core::to_game::Start&) { send(outbox, server::Start{session}); },
                 [&](core::to_game::Pause&) { send(outbox, server::Pause{session}); },
                 [&](core::to_game::Resume&) { send(outbox, server::Resume{session}); },
                 [&](core::to_game::Dispose&) { send(outbox, server::Dispose{session}); },
             },
             effect.command);
}

}  // namespace joviad::daemon
