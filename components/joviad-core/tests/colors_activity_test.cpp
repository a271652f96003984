// Colour closeness and assignment; room-log lines and game notes.
#include "joviad/core/activity.hpp"
#include "joviad/core/colors.hpp"
#include "night_fixture.hpp"

namespace joviad::core::testing {
namespace {

// close() compares hues when both colours have enough saturation and lightness when they are
// greyish; text that is no hex colour is compared as text, ignoring case.
TEST(Colors, ClosenessRules) {
  struct Case {
    const char* taken;
    const char* candidate;
    bool close;
  };
  // Hues must be less than 16 degrees apart to be close. For #ff4000 the green part is 64 of 255,
  // giving 60 * 64 / 255 = 15.06 degrees, which is close to red; 68 of 255 gives exactly 16, which
  // is not. Across the wrap, 355 and 5 count as 10 apart rather than 350.
  for (auto c : std::vector<Case>{
           {"#4daf7c", "#4daf7c", true},   // same hue
           {"#ffffff", "#FFFFFF", true},   // grey and light
           {"#000000", "#ffffff", false},  // lightness differs by 1
           {"#ff0000", "#ff4000", true},   // hues 0 and 15
           {"#ff0000", "#ff4400", false},  // hues 0 and 16
           {"#ff0015", "#ff1500", true},   // hues 355 and 5 wrap around
           {"red", "RED", true},
           {"red", "#ff0000", false},
           {"#+12345", "#012345", true},  // a leading "+" reads as a digit place
           // Single precision decides at the edges: hues 140.00002 and 124 are
           // 16 degrees apart, and a saturation of 0.19999999 is greyish
           // (in double precision both pairs would be close).
           {"#3c7b51", "#03c610", false},
           {"#645078", "#8542ab", false},
       })
    EXPECT_EQ(close(c.taken, c.candidate), c.close) << c.taken << " " << c.candidate;
  // With nothing taken yet, no colour can clash.
  EXPECT_FALSE(color_clashes({}, "#4daf7c"));
  // Both orders of each pair are tried, so closeness cannot depend on which colour is taken first.
  // A palette with two close entries would make one of them unusable once the other is worn.
  for (std::size_t i = 0; i < kClothingPalette.size(); ++i)
    for (std::size_t k = 0; k < kClothingPalette.size(); ++k)
      if (i != k) {
        EXPECT_FALSE(close(kClothingPalette[i], kClothingPalette[k]));
      }
}

TEST(Colors, NinthPlayerWalksColourSpace) {
  Joviad night{8, seeded_ids(3)};
  // Nine joins with eight seats: the last player has no seat but still needs a colour, and by then
  // the eight palette entries are taken.
  for (int i = 0; i < 9; ++i) night.handle(command::JoinParty{.name = "P"});
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(night.players[i].color, kClothingPalette[i]);
  // The exact value pins the order in which the search visits colours; a changed step or start
  // would give the ninth player another colour.
  EXPECT_EQ(night.players[8].color, "#f1bbc8");
}

TEST(Colors, EarlierWishWins) {
  Joviad night{4, seeded_ids(4)};
  night.handle(command::JoinParty{.name = "A", .color = "#648cdd"});
  // The same colour in capitals still clashes with A's, so B falls back to the first palette
  // entry, which nobody wears.
  night.handle(command::JoinParty{.name = "B", .color = "#648CDD"});
  EXPECT_EQ(night.players[0].color, "#648cdd");
  EXPECT_EQ(night.players[1].color, "#4daf7c");
}

// changes() compares two snapshots and returns one line per difference. Both are written by hand
// here, so the wording and order of the lines are tested without running a night.
TEST(Activity, LinesInOrder) {
  using protocol::ActivityKind;
  protocol::PartySnapshot before, after;
  protocol::Player a{.id = PlayerId{encoding::Uuid({1})}, .name = "Ann"};
  protocol::Player b{.id = PlayerId{encoding::Uuid({2})}, .name = "Bo"};
  protocol::Player c{.id = PlayerId{encoding::Uuid({3})}, .name = "Cy"};
  before.players = {a, b};
  before.seats = {{.index = 0, .occupant = protocol::SeatOccupant::local(a.id), .controller = "ordinal:0"}};
  after.players = {a, c};
  // Players are matched by id, so a new name reads as a rename and not as one player leaving and
  // another joining.
  after.players[0].name = "Annie";
  after.seats = {{.index = 0, .occupant = protocol::SeatOccupant::local(a.id), .controller = "ordinal:1"},
                 {.index = 1, .occupant = protocol::SeatOccupant::local(c.id), .controller = "ordinal:2"}};
  // Bo has left the party, so his phone gives no line; Cy's does.
  after.phones = {c.id, b.id};
  // The title for the start line comes from the library of the later snapshot; the earlier one has
  // no library at all.
  after.library = {{.id = "rally", .title = "Rally"}};
  after.active_session = protocol::SessionInfo{.id = SessionId{encoding::Uuid({9})}, .game = "rally"};
  protocol::SettingSpec laps{.key = "laps", .label = "Laps", .kind = {protocol::SettingKind::Number{3, 1, 9}}};
  before.settings = {{.game = "rally", .specs = {laps}, .values = {{"laps", protocol::SettingValue::number(3)}}}};
  after.settings = {{.game = "rally", .specs = {laps}, .values = {{"laps", protocol::SettingValue::number(5)}}}};
  std::vector<std::string> texts;
  for (const auto& line : activity::changes(before, after)) texts.push_back(line.text);
  // Groups come in a fixed order: renames, joins, departures, controllers, phones, the started
  // game, settings. Cy's controller gets no line, because he had no earlier state to switch from.
  EXPECT_EQ(texts, (std::vector<std::string>{"Ann is now Annie", "Cy joined", "Bo left", "Annie switched controllers",
                                             "Cy connected a phone", "Started Rally", "Rally: Laps set to 5"}));
  // Naming who changed the setting turns the sentence around. back() finds it because settings
  // come last.
  after.settings[0].changed_by = c.id;
  EXPECT_EQ(activity::changes(before, after).back().text, "Cy set Laps to 5 (Rally)");
}

TEST(Activity, ControllersPhonesStartsAndValues) {
  using protocol::SeatOccupant;
  protocol::Player a{.id = PlayerId{encoding::Uuid({1})}, .name = "Ann"};
  protocol::Player b{.id = PlayerId{encoding::Uuid({2})}, .name = "Bo"};
  protocol::Player c{.id = PlayerId{encoding::Uuid({3})}, .name = "Cy"};
  auto texts = [](const protocol::PartySnapshot& before, const protocol::PartySnapshot& after) {
    std::vector<std::string> out;
    for (const auto& line : activity::changes(before, after)) out.push_back(line.text);
    return out;
  };
  protocol::PartySnapshot before, after;
  before.players = {a, b};
  before.seats = {{.index = 0, .occupant = SeatOccupant::local(a.id), .controller = "ordinal:0"},
                  {.index = 1, .occupant = SeatOccupant::local(b.id), .controller = "ordinal:1"},
                  {.index = 2}};
  // A and B swap seats, C joins holding a controller, a stranger links a phone.
  after = before;
  // Controllers stay with their seats in this swap, so Ann goes from ordinal:0 to ordinal:1 and Bo
  // the other way. The comparison has to follow the player, since neither seat's controller
  // changed.
  after.players.push_back(c);
  after.seats[0].occupant = SeatOccupant::local(b.id);
  after.seats[1].occupant = SeatOccupant::local(a.id);
  after.seats[2] = {.index = 2, .occupant = SeatOccupant::local(c.id), .controller = "ordinal:2"};
  // This id belongs to no player, so there is no name to report and no line is expected.
  after.phones = {PlayerId{encoding::Uuid({9})}};
  EXPECT_EQ(texts(before, after),
            (std::vector<std::string>{"Cy joined", "Ann switched controllers", "Bo switched controllers"}));
  // B puts the controller down and A picks one up.
  before.seats[0].controller.reset();
  after = before;
  after.seats[0].controller = "ordinal:0";
  after.seats[1].controller.reset();
  // Ann's line comes first, in party order. Going from none to a controller is a pick-up, the
  // reverse is a put-down, and only a change between two controllers is a switch.
  EXPECT_EQ(texts(before, after), (std::vector<std::string>{"Ann picked up a controller", "Bo put down their controller"}));

  // A replay is a new session of the same game; a bool reads on or off; a
  // change by someone who left reads as the game's own.
  protocol::SettingSpec turbo{.key = "turbo", .label = "Turbo", .kind = {protocol::SettingKind::Toggle{}}};
  // Starting from an empty snapshot also removes the players, so c is unknown on both sides when
  // changed_by names them below.
  before = {};
  before.active_session = protocol::SessionInfo{.id = SessionId{encoding::Uuid({7})}, .game = "rally"};
  before.settings = {{.game = "rally", .specs = {turbo}}};
  after = before;
  // Only the session id differs, 7 against 8, and that alone counts as a start.
  after.active_session->id = SessionId{encoding::Uuid({8})};
  // The earlier snapshot has no value for turbo; a value appearing for the first time is reported
  // like a changed one. With an empty library, the game's id stands in for its title.
  after.settings[0].values = {{"turbo", protocol::SettingValue::toggle(true)}};
  after.settings[0].changed_by = c.id;
  EXPECT_EQ(texts(before, after), (std::vector<std::string>{"Started rally", "rally: Turbo set to on"}));
}

TEST(Activity, GameNotes) {
  // Runs of blanks and control characters become a single space, and the ends are trimmed.
  EXPECT_EQ(activity::game_note("  a\tb\x01\n c  "), "a b c");
  // Nothing readable is left after cleaning, so there is no note rather than an empty one.
  EXPECT_FALSE(activity::game_note("\x01 \x7f"));
  // The limit is 120 characters. This note has 119 + 3 = 122, so it is cut to 119 and the ellipsis
  // makes 120, counted as one character although UTF-8 stores it in three bytes.
  auto long_note = activity::game_note(std::string(119, 'x') + " yz");
  EXPECT_EQ(*long_note, std::string(119, 'x') + "…");
  // Exactly 120 fits and comes back unchanged.
  EXPECT_EQ(*activity::game_note(std::string(120, 'y')), std::string(120, 'y'));
}

}  // namespace
}  // namespace joviad::core::testing
