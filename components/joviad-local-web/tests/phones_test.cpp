// Which players the phone watcher reports, and when a phone-seat player is
// given up.
#include <gtest/gtest.h>

#include "joviad/local_web/phones/phones.hpp"

namespace joviad::local_web {
namespace {

using protocol::PlayerId;
using std::chrono::seconds;

PlayerId id(char c) { return *PlayerId::parse(std::string(8, c) + "-0000-4000-8000-000000000000"); }

protocol::PartySnapshot party_with(std::initializer_list<PlayerId> ids) {
  protocol::PartySnapshot party;
  for (auto player_id : ids) {
    protocol::Player player;
    player.id = player_id;
    party.players.push_back(player);
  }
  return party;
}

TEST(Phones, LinkedAreTheBoundPlayersOfThePartySortedOnce) {
  SharedState state(ServerState::fresh("127.0.0.1:7912", ""));
  state.with([](ServerState& s) {
    s.bindings = {{"p1", id('c')}, {"p2", id('a')}, {"p3", id('c')}, {"p4", id('f')}};
  });
  // f is bound but no longer in the party.
  EXPECT_EQ(phones::linked(state, party_with({id('a'), id('b'), id('c')})), (std::vector{id('a'), id('c')}));
  state.with([](ServerState& s) { s.bindings.clear(); });
  EXPECT_TRUE(phones::linked(state, party_with({id('a')})).empty());
}

TEST(Phones, ASeatPlayerIsGivenUpTenSecondsAfterItsBindingWent) {
  SharedState state(ServerState::fresh("127.0.0.1:7912", ""));
  state.with([](ServerState& s) {
    s.phone_seats = {{id('a'), false}, {id('b'), false}, {id('c'), false}};
    s.bindings = {{"pa", id('a')}, {"pb", id('b')}};
  });
  const std::vector present{id('a'), id('b'), id('c')};
  phones::Gone gone;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(phones::abandoned(state, present, gone, t0).empty());
  // Both linked ones lose their binding; b gets it back after 9 s.
  state.with([](ServerState& s) { s.bindings.clear(); });
  EXPECT_TRUE(phones::abandoned(state, present, gone, t0 + seconds(1)).empty());
  EXPECT_TRUE(phones::abandoned(state, present, gone, t0 + seconds(9)).empty());
  state.with([](ServerState& s) { s.bindings["pb"] = id('b'); });
  EXPECT_TRUE(phones::abandoned(state, present, gone, t0 + seconds(10)).empty());
  EXPECT_EQ(phones::abandoned(state, present, gone, t0 + seconds(11)), std::vector{id('a')});
  // c never linked: it stays, however long; a is no longer a seat.
  EXPECT_TRUE(phones::abandoned(state, present, gone, t0 + seconds(100)).empty());
  state.with([](ServerState& s) {
    EXPECT_FALSE(s.phone_seats.contains(id('a')));
    EXPECT_TRUE(s.phone_seats.contains(id('c')));
  });
  // A seat player that left the party by another way is dropped.
  EXPECT_TRUE(phones::abandoned(state, {id('b')}, gone, t0 + seconds(101)).empty());
  state.with([](ServerState& s) { EXPECT_EQ(s.phone_seats.size(), 1u); });
  EXPECT_TRUE(gone.empty());
}

}  // namespace
}  // namespace joviad::local_web
