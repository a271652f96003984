// What the companion hub keeps of the daemon's messages: the members of a
// welcome or party_state that the web server reads, equal to a full read of
// the same text, and nothing for any other message.
#include <gtest/gtest.h>

#include "joviad/local_web/companion/hub.hpp"
#include "joviad/protocol/messages/server.hpp"
#include "scripted_daemon.hpp"

namespace joviad::local_web {
namespace {

const std::string kAda = "11111111-2222-4333-8444-555555555555";
const std::string kBo = "22222222-2222-4333-8444-555555555555";

// A party that fills the members the hub reads and many it skips: artwork,
// a playlist, settings, activity.
protocol::PartySnapshot busy_party() {
  auto party = test_daemon::party_of({kAda, kBo}, {kBo});
  for (int i = 0; i < 3; ++i) {
    protocol::GameMeta game;
    game.id = "game" + std::to_string(i);
    // The title holds quotes, which JSON has to escape: Game "0" travels as Game \"0\". A reader
    // that copied the raw characters would fail the title comparison in the test below.
    game.title = "Game \"" + std::to_string(i) + "\"";
    // Three icons of 9,000 characters each make a reader step over more than 27,000 characters it
    // does not keep, and still find whatever members come after them.
    game.icon = "data:image/png;base64," + std::string(9000, 'A');
    game.cover = "data:image/png;base64," + std::string(100, 'B');
    party.library.push_back(game);
    party.playlist.entries.push_back({.game = game.id, .title = game.title});
  }
  protocol::SessionInfo session;
  session.id = *protocol::SessionId::parse("33333333-1111-4000-8000-000000000000");
  session.game = "game1";
  session.phase = protocol::SessionPhase::Running;
  party.active_session = session;
  // active_session already took its own copy, so reusing the object changes only what warm_session
  // gets: game1 Running stays in the first, game2 Ready goes in the second. Both carry the same
  // id.
  session.game = "game2";
  session.phase = protocol::SessionPhase::Ready;
  party.warm_session = session;
  party.warming = protocol::PlaylistEntry{.game = "game0", .title = "Game 0"};
  // One seat has a local player and no controller, the other an AI with one, so the comparison of
  // seats covers both forms.
  party.seats.push_back({.index = 0, .occupant = protocol::SeatOccupant::local(*protocol::PlayerId::parse(kBo))});
  party.seats.push_back({.index = 1, .occupant = protocol::SeatOccupant::ai(), .controller = "ordinal:1"});
  party.companions.push_back({.game = "game1", .entry = "index.html", .root = "/srv/game1"});
  party.activity.push_back({.id = 1, .at = 2, .kind = protocol::ActivityKind::Joined, .text = "Ada joined"});
  return party;
}

TEST(HubReadParty, KeepsWhatTheWebServerReadsAsAFullReadDoes) {
  protocol::server::Welcome welcome;
  welcome.party = busy_party();
  protocol::server::PartyState state;
  state.party = busy_party();
  for (const auto& text : {protocol::ServerMessage(welcome).to_json(), protocol::ServerMessage(state).to_json()}) {
    // The trace is cut to 40 characters because the whole text carries all the artwork.
    SCOPED_TRACE(text.substr(0, 40));
    auto full = protocol::ServerMessage::from_json(text);
    ASSERT_TRUE(full);
    // Stays null if the full read gives neither message type, which the assertion below catches.
    // Otherwise it points into full, so full has to outlive every use of expected.
    const protocol::PartySnapshot* party = nullptr;
    if (const auto* w = std::get_if<protocol::server::Welcome>(&*full)) party = &w->party;
    if (const auto* s = std::get_if<protocol::server::PartyState>(&*full)) party = &s->party;
    ASSERT_TRUE(party);
    const auto& expected = *party;
    auto kept = companion::read_party(text);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->players, expected.players);
    EXPECT_EQ(kept->phones, expected.phones);
    EXPECT_EQ(kept->companions, expected.companions);
    EXPECT_EQ(kept->active_session, expected.active_session);
    EXPECT_EQ(kept->warm_session, expected.warm_session);
    EXPECT_EQ(kept->warming, expected.warming);
    EXPECT_EQ(kept->seats, expected.seats);
    // The sizes must match before the loop indexes both lists. Only id and title are compared,
    // since the kept library need not carry the icon and cover.
    ASSERT_EQ(kept->library.size(), expected.library.size());
    for (std::size_t i = 0; i < kept->library.size(); ++i) {
      EXPECT_EQ(kept->library[i].id, expected.library[i].id);
      EXPECT_EQ(kept->library[i].title, expected.library[i].title);
    }
  }
}

TEST(HubReadParty, GivesNothingForOtherTexts) {
  // The first text has a party, but nested in the data of another message type, so finding the
  // word party is not enough. The third names the right type but lacks its closing brace.
  const std::string other[] = {
      R"({"type":"companion_message","game":"g","data":{"party":{"players":[]}}})",
      R"({"type":"error","message":"no"})",
      R"({"type":"party_state")",
      "not json",
  };
  for (const auto& text : other) EXPECT_FALSE(companion::read_party(text)) << text;
}

}  // namespace
}  // namespace joviad::local_web
