// Game sessions: disposal, participation, connection and disconnection,
// pause and resume, the overlay, start requests, ready, finished rounds,
// performance and warm-up progress.
#include <algorithm>
#include <limits>

#include "reducer.hpp"

namespace joviad::core {

using protocol::SessionPhase;

// Moves the active and the warm session through their lives as games connect, get ready, pause,
// finish rounds and drop out. Reports carry a session id, so those for another session are dropped
// or rejected. Pausing, resuming and disposing send the game a matching effect, and
// paused_by_overlay records who paused, so that closing the overlay resumes only what it paused.
// Handlers that may let the warm game start end up in try_transition, which acts only while
// advance_requested is set.
void Joviad::dispose_active(Effects& fx) {
  if (!active) return;
  Session session = std::move(*active);
  active.reset();
  paused_by_overlay = false;
  history.push_back(session.game);
  (void)session.transition(SessionPhase::Disposed);  // live by invariant
  retire(session.id);
  fx.push_back(effect::ToGame{session.game, session.id, to_game::Dispose{}});
}

void Joviad::dispose_warm(Effects& fx) {
  // The seats are cleared even without a warm session, so no stale seating outlives it.
  warm_seats.clear();
  if (!warm) return;
  Session session = std::move(*warm);
  warm.reset();
  (void)session.transition(SessionPhase::Disposed);
  retire(session.id);
  fx.push_back(effect::ToGame{session.game, session.id, to_game::Dispose{}});
}

// Sends PartyUpdated to those sessions that have an entry in participation. With instant join the
// game gets seats worked out from the present party; without it, the seats it was prepared with.
// Players and presence are current in both cases.
void Joviad::send_participation(Effects& fx) {
  auto send = [&](const Session& session, const std::vector<protocol::Seat>& prepared) {
    auto it = participation.find(session.id);
    if (it == participation.end()) return;
    fx.push_back(effect::ToGame{
        session.game, session.id,
        to_game::PartyUpdated{it->second ? seats_for(session.game) : prepared, players, presence_list()}});
  };
  if (active) send(*active, active_seats);
  if (warm) send(*warm, warm_seats);
  // Only an instant-join game has taken in the new party, so only then do the recorded seats and
  // players move on. Otherwise they stay as they were at the start, which lets on_overlay_closed
  // notice the difference.
  if (active) {
    if (auto it = participation.find(active->id); it != participation.end() && it->second) {
      active_seats = seats_for(active->game);
      active_players = players;
    }
  }
}

void Joviad::on_overlay_closed(Effects& fx) {
  if (active && overlay_open && paused_by_overlay) {
    // Seats, head count and player ids in order are compared, so two players swapping places in
    // the list also count as a change.
    bool party_changed = seats_for(active->game) != active_seats || players.size() != active_players.size();
    for (std::size_t i = 0; !party_changed && i < players.size(); ++i)
      party_changed = players[i].id != active_players[i].id;
    if (party_changed) {
      // The game id is copied because disposal empties active. A game that still fits is put in
      // front again and gets a new session; one that no longer fits is left to warm_target to
      // replace.
      const GameId game = active->game;
      const bool fits = game_fits_party(game);
      dispose_warm(fx);
      dispose_active(fx);
      if (fits) select_next(game, true, fx);
      // The request stays pending until the new session is ready. overlay_open is left alone on
      // this path, and try_transition clears it when the game starts.
      advance_requested = true;
      maybe_warm(fx);
      try_transition(fx);
      fx.push_back(effect::StateChanged{});
      return;
    }
  }
  overlay_open = false;
  if (paused_by_overlay) {
    paused_by_overlay = false;
    // The phase is checked again because the session may have left Paused since the overlay
    // opened.
    if (active && active->phase == SessionPhase::Paused) {
      (void)active->transition(SessionPhase::Running);
      fx.push_back(effect::ToGame{active->game, active->id, to_game::Resume{}});
    }
  }
  fx.push_back(effect::StateChanged{});
}

void Reducer::operator()(command::Participation& c) {
  Session* session = nullptr;
  if (n.active && n.active->is(c.game, c.session)) session = &*n.active;
  else if (n.warm && n.warm->is(c.game, c.session)) session = &*n.warm;
  if (!session) return reject("stale participation session");
  n.participation[session->id] = c.instant_join;
  n.send_participation(fx);
}

void Reducer::operator()(command::GameConnected& c) {
  const bool lobby = n.lobby_game == c.game;
  // Recorded before maybe_warm, which prepares a session only for a connected game and otherwise
  // asks for a launch.
  n.connected_games.insert(c.game);
  n.maybe_warm(fx);
  n.try_transition(fx);
  changed();
  // True only with an active session and a closed overlay. It is worked out last because
  // try_transition can change both.
  if (lobby) n.lobby_focus_sent = !(!n.active || n.overlay_open);
}

void Reducer::operator()(command::GameDisconnected& c) {
  n.connected_games.erase(c.game);
  // The sessions of a dropped game are simply removed; no Dispose is sent, as the game has gone.
  if (n.warm && n.warm->game == c.game) {
    n.warm.reset();
    n.warm_seats.clear();
  }
  if (n.active && n.active->game == c.game) {
    n.history.push_back(n.active->game);
    n.active.reset();
    n.vote.close();
    n.paused_by_overlay = false;
    // Without a lobby game the next game is asked for at once; with one, no start is requested
    // here.
    if (!n.lobby_game) {
      n.advance_requested = true;
      n.try_transition(fx);
    }
  }
  if (n.lobby_game == c.game && !n.keep_party_on_lobby_exit) {
    n.players.clear();
    n.preferred_colors.clear();
    // Seats are emptied rather than removed, so the seat list keeps its length.
    for (auto& seat : n.seats) seat.occupant = protocol::SeatOccupant::empty_seat();
  }
  changed();
}

void Reducer::operator()(command::Pause&) {
  if (!n.active || n.active->phase != SessionPhase::Running) return reject("nothing running to pause");
  (void)n.active->transition(SessionPhase::Paused);
  fx.push_back(effect::ToGame{n.active->game, n.active->id, to_game::Pause{}});
  changed();
}

void Reducer::operator()(command::Resume&) {
  if (!n.active || n.active->phase != SessionPhase::Paused) return reject("nothing paused to resume");
  (void)n.active->transition(SessionPhase::Running);
  // A resume by hand ends the overlay's claim on the pause, so closing the overlay later sends no
  // second Resume.
  n.paused_by_overlay = false;
  fx.push_back(effect::ToGame{n.active->game, n.active->id, to_game::Resume{}});
  changed();
}

void Reducer::operator()(command::OverlayOpened&) {
  if (!n.overlay_open) {
    n.overlay_open = true;
    // A game that was already paused by hand is not marked here, so it stays paused when the
    // overlay closes.
    if (n.active && n.active->phase == SessionPhase::Running) {
      (void)n.active->transition(SessionPhase::Paused);
      n.paused_by_overlay = true;
      fx.push_back(effect::ToGame{n.active->game, n.active->id, to_game::Pause{}});
    }
  }
  changed();
}

void Reducer::operator()(command::OverlayClosed&) { n.on_overlay_closed(fx); }

void Reducer::operator()(command::RequestStart& c) {
  // Asking for the game that is already being played means going back to it, so the overlay is
  // closed and no new session is made.
  if (n.active && n.active->game == c.game) {
    if (n.overlay_open || n.paused_by_overlay) n.on_overlay_closed(fx);
    return;
  }
  // Only a warm game that is Ready can be started this way; other requests pass without effect or
  // rejection.
  if (n.warm && n.warm->game == c.game && n.warm->phase == SessionPhase::Ready) {
    n.overlay_open = false;
    n.paused_by_overlay = false;
    n.advance_requested = true;
    n.try_transition(fx);
    changed();
  }
}

void Reducer::operator()(command::SessionReady& c) {
  // A session can be disposed while its game is still preparing, so a late ready for a retired id
  // is ignored without a Reject.
  if (std::find(n.retired_sessions.begin(), n.retired_sessions.end(), c.session) != n.retired_sessions.end())
    return;
  if (!n.warm || n.warm->id != c.session || n.warm->phase != SessionPhase::Preparing)
    return reject("ready for unknown or non-preparing session");
  (void)n.warm->transition(SessionPhase::Ready);
  // With nothing playing and no lobby, a ready game starts by itself; otherwise it waits until an
  // advance is requested.
  if (!n.active && !n.lobby_game) n.advance_requested = true;
  n.try_transition(fx);
  changed();
}

void Reducer::operator()(command::SessionFinished& c) {
  if (!n.active || n.active->id != c.session ||
      (n.active->phase != SessionPhase::Running && n.active->phase != SessionPhase::Paused))
    return reject("finished for unknown or non-running session");
  // The count stops at its maximum instead of wrapping round to 0.
  if (n.active->rounds_reported < std::numeric_limits<std::uint64_t>::max()) ++n.active->rounds_reported;
  // Opening clears earlier positions, so every finished round starts a fresh vote.
  n.vote.open();
  changed();
}

void Reducer::operator()(command::Performance& c) {
  if (!n.active || !n.active->is(c.game, c.session) || n.active->phase != SessionPhase::Running)
    return reject("performance for another or inactive session");
  const auto& s = c.sample;
  bool ok = s.valid();
  if (ok && n.active->performance) {
    const auto& last = *n.active->performance;
    // Samples are running totals: frames and elapsed time must grow, while slow frames and the
    // longest frame may stay level but not fall. After a sample with 600 frames, another with 600
    // is rejected.
    ok = s.frames > last.frames && s.elapsed_us > last.elapsed_us && s.slow_frames >= last.slow_frames &&
         s.max_frame_us >= last.max_frame_us;
  }
  if (!ok) return reject("invalid or stale performance sample");
  n.active->performance = std::move(c.sample);
}

void Reducer::operator()(command::SessionProgress& c) {
  if (!n.warm || n.warm->id != c.session) return;
  const std::uint8_t percent = std::min<std::uint8_t>(c.percent, 100);
  // Compared after clamping, so 100 followed by 120 with the same label is no change.
  if (n.warm->progress == percent && n.warm->progress_label == c.label) return;
  n.warm->progress = percent;
  n.warm->progress_label = std::move(c.label);
  changed();
}

}  // namespace joviad::core
