#include "joviad/daemon/host/night_log.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "log/capture.hpp"

namespace joviad::daemon {
namespace {

using protocol::SessionPhase;

// The lines one observation logged, as "message field=value…" texts of the
// fields that name who or what.
std::multiset<std::string> observed(NightLog& log, const protocol::PartySnapshot& party) {
  logging::CaptureSink capture;
  log.observe(party);
  std::multiset<std::string> out;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.level, logging::Level::info) << line.message;
    std::string text = line.message;
    for (const char* key : {"name", "game"}) {
      if (auto value = line.field(key)) text += std::string(" ") + key + "=" + *value;
    }
    out.insert(text);
  }
  return out;
}

// A night followed through its changes: each change is logged once, when
// it happens (in any order within one change), and a session counts from
// when it runs until it is gone or replaced.
TEST(NightLog, LogsJoinsPhonesAndSessionsOnceEach) {
  using Lines = std::multiset<std::string>;
  NightLog log;
  protocol::PartySnapshot party;
  EXPECT_EQ(observed(log, party), Lines{});

  const protocol::Player ann{.id = protocol::PlayerId::new_id(), .name = "Ann"};
  const protocol::Player bo{.id = protocol::PlayerId::new_id(), .name = "Bo"};
  party.players = {ann, bo};
  party.phones = {bo.id};
  EXPECT_EQ(observed(log, party), (Lines{"player joined name=Ann", "player joined name=Bo", "phone seated name=Bo"}));
  EXPECT_EQ(observed(log, party), Lines{});

  const auto first = protocol::SessionId::new_id();
  party.active_session = protocol::SessionInfo{.id = first, .game = "quiz", .phase = SessionPhase::Preparing};
  EXPECT_EQ(observed(log, party), Lines{}) << "a session being prepared has not started";
  party.active_session->phase = SessionPhase::Running;
  EXPECT_EQ(observed(log, party), Lines{"game session started game=quiz"});
  party.active_session->phase = SessionPhase::Paused;
  EXPECT_EQ(observed(log, party), Lines{});

  party.active_session = protocol::SessionInfo{.id = protocol::SessionId::new_id(), .game = "kart", .phase = SessionPhase::Running};
  EXPECT_EQ(observed(log, party), (Lines{"game session ended game=quiz", "game session started game=kart"}));

  party.phones = {};
  party.players = {ann};
  party.active_session.reset();
  EXPECT_EQ(observed(log, party), (Lines{"phone unseated name=Bo", "player left name=Bo", "game session ended game=kart"}));
}

}  // namespace
}  // namespace joviad::daemon
