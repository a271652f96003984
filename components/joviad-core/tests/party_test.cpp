// Party scenarios: joins with colours and seats, leaving, profiles, couch.
#include "joviad/protocol/profiles/profile_key.hpp"
#include "night_fixture.hpp"
#include "steps.hpp"

namespace joviad::core::testing {
namespace {

using protocol::SeatOccupant;

using PartyTest = NightTest;

// Covers what one join sets up: a colour, a seat, a couch place and a guest face. The first two
// joins have no wish and take the palette from the start.
TEST_F(PartyTest, JoinsTakePaletteColoursAndFirstEmptySeats) {
  auto a = join("A");
  auto b = join("B");
  auto c = join("C", "#AABBCC");
  ASSERT_EQ(night.players.size(), 3u);
  EXPECT_EQ(night.players[0].color, "#4daf7c");
  EXPECT_EQ(night.players[1].color, "#e36c76");
  EXPECT_EQ(night.players[2].color, "#aabbcc");  // the wish, lowercased by the assignment
  // The wish is kept apart from the colour worn, also in lower case.
  EXPECT_EQ(night.preferred_colors.at(c), "#aabbcc");
  EXPECT_EQ(night.seats[0].occupant, SeatOccupant::local(a));
  EXPECT_EQ(night.seats[1].occupant, SeatOccupant::local(b));
  EXPECT_EQ(night.seats[2].occupant, SeatOccupant::local(c));
  EXPECT_EQ(night.players[2].couch, 2);
  // A guest face: skin from the palette, an avatar string.
  EXPECT_TRUE(night.players[0].skin_color.has_value());
  EXPECT_TRUE(night.players[0].avatar->starts_with("{\"v\":1"));
}

TEST_F(PartyTest, JoinAskingForATakenSeatLandsOnTheFirstEmpty) {
  join("A");
  // A taken seat is no reason to refuse the join: seat 0 belongs to A, so B gets seat 1.
  auto fx = night.handle(command::JoinParty{.name = "B", .seat = 0});
  EXPECT_EQ(night.seats[1].occupant, SeatOccupant::local(night.players[1].id));
  EXPECT_FALSE(all<effect::StateChanged>(fx).empty());
  // Together with A and B this makes five players for four seats. The join still succeeds, and the
  // seats hold four humans.
  for (int i = 0; i < 3; ++i) join("X");
  EXPECT_EQ(night.players.size(), 5u);  // the fifth has no seat
  EXPECT_EQ(std::count_if(night.seats.begin(), night.seats.end(), [](auto& s) { return s.occupant.holds_human(); }), 4);
}

TEST_F(PartyTest, PhonePlayersAddSeatsUpToEight) {
  // The fixture starts with four seats, so the later half of these joins needs new ones.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(all<effect::Reject>(night.handle(command::JoinPhonePlayer{.name = "P"})).empty());
  EXPECT_EQ(night.seats.size(), 8u);
  // An added seat gets its position as its index, the rule the other seat commands rely on.
  EXPECT_EQ(night.seats[7].index, 7);
  // For phone players the limit is reached at eight seats, well before the limit of twelve
  // players.
  EXPECT_EQ(rejected(night.handle(command::JoinPhonePlayer{.name = "P"})), "the party is full");
}

// Every seat and a few joins on their way: no client can make the party,
// and with it every snapshot, grow further.
TEST_F(PartyTest, JoinsStopAtTwelvePlayers) {
  // With four seats, eight of these twelve players have none; the limit counts players, not seats.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(all<effect::Reject>(night.handle(command::JoinParty{.name = "P"})).empty());
  EXPECT_EQ(rejected(night.handle(command::JoinParty{.name = "Q"})), "the party is full");
  EXPECT_EQ(rejected(night.handle(command::JoinPhonePlayer{.name = "Q"})), "the party is full");
  EXPECT_EQ(night.players.size(), 12u);
  // The limit looks at the present party, so one departure makes room for one join.
  night.handle(command::LeaveParty{night.players[0].id});
  EXPECT_TRUE(all<effect::Reject>(night.handle(command::JoinParty{.name = "R"})).empty());
}

TEST_F(PartyTest, LeavingEmptiesTheSeatKeepsItsControllerAndClosesTheCouch) {
  auto a = join("A");
  auto b = join("B");
  auto c = join("C");
  // Only B gets a controller, so B is the only one with presence to clean up after leaving.
  night.handle(command::BindController{b, "ordinal:1"});
  night.handle(command::LeaveParty{b});
  EXPECT_EQ(night.seats[1].occupant, SeatOccupant{});
  // The controller belongs to the seat, so the next occupant finds it there.
  EXPECT_EQ(night.seats[1].controller, "ordinal:1");
  EXPECT_EQ(night.players[0].id, a);
  EXPECT_EQ(night.players[1].id, c);
  // Cy's place is not special here: C moves from 2 to 1 because couch places close up after a
  // departure, while the others keep their join order.
  EXPECT_EQ(night.players[1].couch, 1);
  EXPECT_TRUE(night.presence.empty());  // pruned by the frame
}

TEST_F(PartyTest, RefusalsCarryTheirTexts) {
  auto a = join("A");
  // A valid id that belongs to nobody, for the cases about unknown players.
  PlayerId ghost{encoding::Uuid({1})};
  struct Case {
    Command cmd;
    std::string reason;
  };
  // The values sit just past the limits: five hex digits instead of six, 201 characters against
  // 200, seat 4 where the last is 3. The "party:" prefix marks the owner keys of guests, so it is
  // refused as a profile even when the id is the player's own.
  const std::vector<Case> cases = {
      {command::RenamePlayer{ghost, "x"}, "unknown player"},
      {command::SetPlayerSkinColor{a, "#12345"}, "skin colour must be #rrggbb"},
      {command::SetPlayerSkinColor{ghost, "#123456"}, "unknown player"},
      {command::SetPlayerColor{a, "red"}, "invalid player colour"},
      {command::SetPlayerAvatar{ghost, "x"}, "no such player: " + ghost.to_string()},
      {command::SetPlayerProfile{a, std::string(201, 'p')}, "profile must be 1-200 characters"},
      {command::SetPlayerProfile{a, std::string()}, "profile must be 1-200 characters"},
      {command::SetPlayerProfile{a, "party:" + a.to_string()}, "profile must be 1-200 characters"},
      {command::SetCouchPosition{ghost, 0}, "unknown player"},
      {command::AssignSeat{9, SeatOccupant::ai()}, "no seat 9"},
      {command::AssignSeat{1, SeatOccupant::local(ghost)}, "unknown player"},
      {command::SwapSeats{1, 4}, "no such seats to swap: 1, 4"},
      {command::BindController{ghost, "ordinal:0"}, "unknown seated player"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case. A refused command must answer with one Reject and nothing else,
    // and leave the snapshot as it was, so a half-applied command fails here.
    auto before = night.snapshot();
    auto fx = night.handle(c.cmd);
    EXPECT_EQ(rejected(fx), c.reason);
    EXPECT_EQ(fx.size(), 1u) << c.reason;
    EXPECT_EQ(night.snapshot(), before) << c.reason;
  }
}

TEST_F(PartyTest, GuestSettingsAndDataMoveToAProfile) {
  // The setting has Player scope, which makes its values belong to an owner and not to the game as
  // a whole.
  night.handle(command::DeclareSettings{"g", {protocol::SettingSpec{
      .key = "hat", .label = "Hat", .kind = {protocol::SettingKind::Toggle{}}, .scope = protocol::SettingScope::Player}}});
  auto a = join("A");
  night.handle(command::SetPlayerSetting{"g", a, "hat", protocol::SettingValue::toggle(true)});
  night.handle(command::SavePlayerData{"g", a, json::Value(json::Object{{"lvl", json::Value(3)}}), std::nullopt});
  // A guest's values are kept under "party:" and the player id until a profile is linked.
  EXPECT_TRUE(night.player_settings_.contains("party:" + a.to_string()));
  // Linking moves settings and data from the guest key to the profile, and each move is announced
  // so that the host can store it under the new owner.
  auto fx = night.handle(command::SetPlayerProfile{a, "local:p1"});
  EXPECT_EQ(all<effect::PlayerSettingsStored>(fx).size(), 1u);
  EXPECT_EQ(all<effect::PlayerDataStored>(fx), (std::vector<effect::PlayerDataStored>{{"local:p1", "g"}}));
  EXPECT_FALSE(night.player_settings_.contains("party:" + a.to_string()));
  EXPECT_EQ(night.player_settings("g", a)->at("hat"), protocol::SettingValue::toggle(true));
  // The moved document keeps revision 1 from its first save.
  EXPECT_EQ(night.player_data("g", a)->revision, 1u);
  EXPECT_EQ(night.settings_owner(a), "local:p1");
  // The same profile again changes nothing.
  EXPECT_TRUE(all<effect::StateChanged>(night.handle(command::SetPlayerProfile{a, "local:p1"})).empty());
}

TEST_F(PartyTest, CouchMovesAndGuestOwnerKeys) {
  auto a = join("A");
  join("B");
  join("C");
  auto d = join("D");
  // The places start as A 0, B 1, C 2, D 3. Moving D to 0 pushes the others back by one, giving D
  // 0, A 1, B 2, C 3; the players list itself stays in join order.
  night.handle(command::SetCouchPosition{d, 0});
  EXPECT_EQ(night.players[3].couch, 0);
  EXPECT_EQ(night.players[0].couch, 1);
  // A place beyond the end means the last one, so 200 becomes 3.
  night.handle(command::SetCouchPosition{a, 200});
  EXPECT_EQ(night.players[0].couch, 3);
  // "party:" has 6 characters and the id 36, together 42.
  EXPECT_EQ(night.settings_owner(a).size(), 42u);
  // A guest has an owner key but no profile key; that exists only for a linked profile.
  EXPECT_FALSE(night.profile_key("g", a));
}

TEST_F(PartyTest, ProfileKeysFollowTheLinkedProfile) {
  auto a = join("A");
  auto b = join("B");
  EXPECT_FALSE(night.profile_key("g", a));
  night.handle(command::SetPlayerProfile{a, "local:p"});
  const auto key = night.profile_key("g", a);
  ASSERT_TRUE(key);
  // The key depends only on game and profile, so it changes with the game and stays the same when
  // the profile moves to another player.
  EXPECT_EQ(*key, protocol::profile_key("g", "local:p"));
  EXPECT_EQ(key->size(), 32u);
  EXPECT_NE(night.profile_key("h", a), key);
  // One profile, one member: linking it to B takes it from A.
  night.handle(command::SetPlayerProfile{b, "local:p"});
  EXPECT_FALSE(night.profile_key("g", a));
  // Losing the profile turns A back into a guest with the guest owner key.
  EXPECT_EQ(night.settings_owner(a), "party:" + a.to_string());
  EXPECT_EQ(night.profile_key("g", b), key);
  night.handle(command::SetPlayerProfile{b, std::nullopt});
  EXPECT_FALSE(night.profile_key("g", b));
}

// seats_for gives a game its own view of the seats: occupants who do not take part are shown as
// empty, while the list keeps its length and the night's real seats stay as they are.
TEST_F(PartyTest, SeatsAGameIsToldAbout) {
  using protocol::PlayWith;
  auto duo = game("duo");
  duo.max_players = 2;
  auto tap = game("tap");
  tap.play_with = PlayWith::Phone;
  // The library is set directly, with a two-player game, a phone game and a plain one without a
  // player limit.
  night.library = {duo, tap, game("pad")};
  auto a = join("A");
  auto b = join("B");
  // A and B hold seats 0 and 1, so the two computer players complete the four.
  night.handle(command::AssignSeat{2, SeatOccupant::ai()});
  night.handle(command::AssignSeat{3, SeatOccupant::ai()});
  auto occupants = [&](const GameId& g) {
    std::vector<SeatOccupant> out;
    for (const auto& seat : night.seats_for(g)) out.push_back(seat.occupant);
    return out;
  };
  const SeatOccupant none{}, bot = SeatOccupant::ai(), la = SeatOccupant::local(a), lb = SeatOccupant::local(b);
  // Two humans fill a two-player game: both computer seats are shown empty.
  EXPECT_EQ(occupants("duo"), (std::vector<SeatOccupant>{la, lb, none, none}));
  EXPECT_EQ(occupants("pad"), (std::vector<SeatOccupant>{la, lb, bot, bot}));
  // B stays in the party but has no seat. One human leaves room for one computer player in the
  // two-player game, and the first of them, in seat 2, gets it.
  night.handle(command::AssignSeat{1, none});
  EXPECT_EQ(occupants("duo"), (std::vector<SeatOccupant>{la, none, bot, none}));
  // A phone player without a controller sits out controller games only.
  night.handle(command::SetPhones{{a}});
  EXPECT_EQ(occupants("pad"), (std::vector<SeatOccupant>{none, none, bot, bot}));
  // A game missing from the library is treated as a controller game without a player limit.
  EXPECT_EQ(occupants("off-shelf"), (std::vector<SeatOccupant>{none, none, bot, bot}));
  EXPECT_EQ(occupants("tap"), (std::vector<SeatOccupant>{la, none, bot, bot}));
  // With a controller in hand, a phone player counts for controller games again.
  night.handle(command::BindController{a, "ordinal:0"});
  EXPECT_EQ(occupants("pad"), (std::vector<SeatOccupant>{la, none, bot, bot}));
  EXPECT_EQ(night.seats_for("pad")[0].controller, "ordinal:0");
  EXPECT_TRUE(Joviad(0).seats_for("pad").empty());
}

// Calls the step directly on hand-made parties, so couch places can start with gaps, ties or no
// value, which joins would not produce.
TEST(Couch, ArrangeOrdersByPlaceThenJoinOrder) {
  using Places = std::vector<std::optional<std::uint8_t>>;
  struct Case {
    Places before;
    std::optional<std::pair<std::size_t, std::uint8_t>> mover;  // by position in the party
    Places after;
  };
  const std::optional<std::uint8_t> none;
  // In the first row the third player has place 0, the first has 2 and the second none, so they
  // become 0, 1 and 2 in that order. A mover is taken out, the rest close up, and the mover goes
  // in at the wanted place or at the end: with 200, player 1 of four ends on 3 while the others
  // get 0, 1 and 2.
  const Case cases[] = {
      {{2, none, 0}, std::nullopt, {1, 2, 0}},
      {{none, 255, none}, std::nullopt, {0, 1, 2}},  // 255 and none: join order
      {{0, 1, 2, 3}, std::pair(3, 0), {1, 2, 3, 0}},
      {{0, 1, 2, 3}, std::pair(1, 200), {0, 3, 1, 2}},
      {{0, 2, 3}, std::nullopt, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    Joviad night{0};
    for (std::size_t i = 0; i < c.before.size(); ++i)
      night.players.push_back({.id = PlayerId{encoding::Uuid({static_cast<std::uint8_t>(i + 1)})}, .couch = c.before[i]});
    std::optional<std::pair<PlayerId, std::uint8_t>> mover;
    // The table names the mover by position, but the step wants an id.
    if (c.mover) mover = std::pair(night.players[c.mover->first].id, c.mover->second);
    Steps::arrange_couch(night, mover);
    Places got;
    for (const auto& p : night.players) got.push_back(p.couch);
    EXPECT_EQ(got, c.after);
  }
  // Past 256 players the couch has no place left.
  Joviad crowd{0};
  // The counter is spread over two bytes because one byte repeats after 256: 299 becomes 43 and 1.
  for (int i = 0; i < 300; ++i) crowd.players.push_back({.id = PlayerId{encoding::Uuid({1, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)})}});
  // A mover who is not in the party is ignored and takes up no place.
  Steps::arrange_couch(crowd, std::pair(PlayerId{encoding::Uuid({9})}, 0));  // not in the party
  // Places are 8-bit, so 255 is the last. Later players get no place instead of starting again at
  // 0.
  EXPECT_EQ(crowd.players[255].couch, 255);
  EXPECT_FALSE(crowd.players[256].couch);
}

TEST_F(PartyTest, CouchIdleAndClosingAnEmptyRoom) {
  EXPECT_TRUE(night.couch_idle());
  auto a = join("A");
  auto b = join("B");
  EXPECT_TRUE(night.couch_idle());  // nobody holds a controller
  night.handle(command::BindController{a, "ordinal:0"});
  night.handle(command::BindController{b, "ordinal:1"});
  // The first tick reaches the warning at 60 seconds, and 15 more make 75, which is asleep. The
  // couch counts as idle only when no controller holder is left awake.
  night.handle(command::PresenceTick{std::chrono::seconds(60)});
  EXPECT_FALSE(night.couch_idle());  // a warning still counts as present
  night.handle(command::PresenceTick{std::chrono::seconds(15)});
  EXPECT_TRUE(night.couch_idle());
  night.handle(command::LeaveParty{a});
  night.handle(command::LeaveParty{b});
  // An empty room without a running game is not closed again, warm game or not.
  night.handle(command::SetPlaylist{{{"g", "G"}}});
  night.handle(command::GameConnected{"g"});
  // Without a warm game the check after closing would prove nothing, so the test stops here if
  // there is none.
  ASSERT_TRUE(night.warm);
  Effects fx;
  // Called directly, because the room is already empty; it must add no effects and leave the warm
  // game alone.
  Steps::close_room(night, fx);
  EXPECT_TRUE(fx.empty());
  EXPECT_TRUE(night.warm);
}

TEST_F(PartyTest, ControllerTokensAndPresence) {
  auto a = join("A");
  night.handle(command::BindController{a, "ordinal:7"});
  EXPECT_EQ(night.presence.at(a).state, protocol::PresenceState::Active);
  night.handle(command::PresenceTick{std::chrono::seconds(60)});
  EXPECT_EQ(night.presence.at(a).state, protocol::PresenceState::Warning);
  night.handle(command::PresenceTick{std::chrono::seconds(15)});
  EXPECT_EQ(night.presence.at(a).state, protocol::PresenceState::Sleeping);
  EXPECT_TRUE(night.couch_idle());
  // Tokens are compared by number, so 007 is controller 7 and wakes A, with one StateChanged.
  auto fx = night.handle(command::ControllerInput{std::nullopt, std::nullopt, "ordinal:007"});
  EXPECT_EQ(all<effect::StateChanged>(fx).size(), 1u);
  EXPECT_EQ(night.presence.at(a).state, protocol::PresenceState::Active);
  EXPECT_TRUE(night.handle(command::ControllerInput{std::nullopt, std::nullopt, "ordinal:+7"}).empty());
  // 256 matches no bound controller, and an input that wakes nobody gives no effects, not even a
  // Reject.
  EXPECT_TRUE(night.handle(command::ControllerInput{std::nullopt, std::nullopt, "ordinal:256"}).empty());
}

TEST_F(PartyTest, QuietHoursCloseTheRoom) {
  join("A");
  Effects fx;
  // Each tick overwrites fx, so the effects checked are those of the third one, after 3 * 3600 =
  // 10800 quiet seconds.
  for (int i = 0; i < 3; ++i) fx = night.handle(command::PresenceTick{std::chrono::seconds(3600)});
  // Guards the index below: with fewer than two effects, size() - 2 would wrap around to a huge
  // number.
  ASSERT_GE(fx.size(), 2u);
  EXPECT_TRUE(night.players.empty());
  EXPECT_TRUE(std::holds_alternative<effect::RoomClosed>(fx[fx.size() - 2]));
  // Closing also resets the quiet time, so the next party does not inherit the three hours.
  EXPECT_EQ(night.quiet, Duration::zero());
}

}  // namespace
}  // namespace joviad::core::testing
