/*
 * Logs what changed between party snapshots: players and phones that came or went, and the game
 * session that started or ended. Each call of observe compares the new snapshot with players_,
 * phones_ and playing_, then stores the new state there, so an unchanged snapshot logs nothing.
 */
#include "joviad/daemon/host/night_log.hpp"

#include "log_targets.hpp"

namespace joviad::daemon {

namespace {

const logging::Logger& log = daemon_log();

// Other phases count as no session, so a session is logged as started when it first shows one of
// these.
bool under_way(protocol::SessionPhase phase) {
  return phase == protocol::SessionPhase::Running || phase == protocol::SessionPhase::Paused ||
         phase == protocol::SessionPhase::Finished;
}

}  // namespace

void NightLog::observe(const protocol::PartySnapshot& party) {
  std::map<protocol::PlayerId, std::string> players;
  for (const auto& player : party.players) players.emplace(player.id, player.name);
  const std::set<protocol::PlayerId> phones(party.phones.begin(), party.phones.end());

  for (const auto& [id, name] : players) {
    if (!players_.contains(id)) log.info({{"player", id.to_string()}, {"name", name}}, "player joined");
  }
  for (const auto& id : phones) {
    if (phones_.contains(id)) continue;
    auto found = players.find(id);
    log.info({{"player", id.to_string()}, {"name", found == players.end() ? std::string() : found->second}},
             "phone seated");
  }
  for (const auto& id : phones_) {
    if (phones.contains(id)) continue;
    // The name comes from the previous snapshot, since the player may have left along with the
    // phone.
    auto found = players_.find(id);
    log.info({{"player", id.to_string()}, {"name", found == players_.end() ? std::string() : found->second}},
             "phone unseated");
  }
  for (const auto& [id, name] : players_) {
    if (!players.contains(id)) log.info({{"player", id.to_string()}, {"name", name}}, "player left");
  }

  std::optional<Session> playing;
  if (party.active_session && under_way(party.active_session->phase)) {
    playing = Session{party.active_session->id, party.active_session->game};
  }
  // Sessions are matched by id, so a new session of the same game logs an end and then a start; a
  // pause logs neither.
  const bool same = playing && playing_ && playing->id == playing_->id;
  if (playing_ && !same) {
    log.info({{"game", playing_->game}, {"session", playing_->id.to_string()}}, "game session ended");
  }
  if (playing && !same) log.info({{"game", playing->game}, {"session", playing->id.to_string()}}, "game session started");

  players_ = std::move(players);
  phones_ = phones;
  playing_ = std::move(playing);
}

}  // namespace joviad::daemon
