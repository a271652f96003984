// Whether and why a game fits the seated party, and recommendation distance.
#include <gtest/gtest.h>

#include "joviad/protocol/game_meta.hpp"
#include "joviad/protocol/party.hpp"

namespace joviad::protocol {
namespace {

// A person described by what they hold.
struct Human {
  // Turned into the text "ordinal:i" on the seat; when false the seat is left without a
  // controller.
  bool controller;
  // Turned into an entry in the linked list; the seat itself carries no trace of it.
  bool phone;
};

// One row of the shortfall table. An unset expected result means the party fits, which is also
// what fits_party must then say.
struct Case {
  const char* name;
  PlayWith play_with;
  // Unset and 0 are separate inputs here, and the table has a row for each as the minimum.
  std::optional<std::uint8_t> min_players, max_players, min_phones;
  std::vector<Human> humans;
  std::optional<Shortfall> expected;
};

// Only the last byte varies, and the +1 keeps player 0 from getting the all-zero id. Ids stay
// distinct for i up to 254.
PlayerId nth_player(std::size_t i) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = static_cast<std::uint8_t>(i + 1);
  return PlayerId{encoding::Uuid(bytes)};
}

// The number is the limit that was broken, not the head count: five people against a maximum of 4
// expect 4.
Shortfall too_many(std::uint8_t n) { return {Shortfall::Reason::TooManyPlayers, n}; }
Shortfall players(std::uint8_t n) { return {Shortfall::Reason::NotEnoughPlayers, n}; }
Shortfall phones(std::uint8_t n) { return {Shortfall::Reason::NotEnoughPhones, n}; }
Shortfall controllers(std::uint8_t n) { return {Shortfall::Reason::NotEnoughControllers, n}; }

constexpr Human kPad{true, false};
constexpr Human kPadAndPhone{true, true};
constexpr Human kPhoneOnly{false, true};
constexpr Human kNothing{false, false};

// Rows pin the order of the checks as well as the results. With a minimum of 5 and a maximum of 3,
// four people report the maximum (3) while three people report the minimum (5).
TEST(Fit, ShortfallTable) {
  using P = PlayWith;
  const Case cases[] = {
      {"nobody seated fits anything", P::Phone, 9, {}, 3, {}, {}},
      {"no minimum means one", P::Controller, {}, {}, {}, {kPad}, {}},
      {"minimum zero means one", P::Controller, 0, {}, {}, {kPad}, {}},
      {"max before every minimum", P::Controller, {}, 4, 1, {kPad, kPad, kPad, kPad, kPad}, too_many(4)},
      {"phone-only cannot play a controller game", P::Controller, 2, {}, {}, {kPad, kPhoneOnly}, controllers(2)},
      {"holding nothing counts for a controller game", P::Controller, 2, {}, {}, {kPad, kNothing}, {}},
      {"phone game with phones everywhere", P::Phone, 4, {}, {}, {kPadAndPhone, kPadAndPhone, kPhoneOnly, kPhoneOnly}, {}},
      {"phone game short of phones", P::Phone, 3, {}, {}, {kPadAndPhone, kPhoneOnly, kPad}, phones(3)},
      {"phone game short of people", P::Phone, 3, {}, {}, {kPadAndPhone, kPhoneOnly}, players(3)},
      {"either game needs min_phones", P::ControllerOrPhone, {}, {}, 1, {kPad, kPad, kPad}, phones(1)},
      {"either game with one phone", P::ControllerOrPhone, {}, {}, 1, {kPad, kPadAndPhone, kPad}, {}},
      {"phone-only does not count toward min_phones", P::Controller, {}, {}, 1, {kPhoneOnly, kPad}, phones(1)},
      {"both: lacking a controller is reported as phones", P::ControllerAndPhone, 2, {}, {}, {kPadAndPhone, kPhoneOnly}, phones(2)},
      {"min above max, few", P::Controller, 5, 3, {}, {kPad, kPad, kPad}, players(5)},
      {"min above max, many", P::Controller, 5, 3, {}, {kPad, kPad, kPad, kPad}, too_many(3)},
  };
  for (const Case& c : cases) {
    GameMeta game{.id = "g", .title = "G"};
    game.play_with = c.play_with;
    game.min_players = c.min_players;
    game.max_players = c.max_players;
    game.min_phones = c.min_phones;
    std::vector<Seat> seats;
    std::vector<PlayerId> linked;
    // Seat i and linked phone i share nth_player(i), which is how a phone is matched to the person
    // seated.
    for (std::size_t i = 0; i < c.humans.size(); ++i) {
      Seat seat{.index = static_cast<std::uint8_t>(i), .occupant = SeatOccupant::local(nth_player(i))};
      if (c.humans[i].controller) seat.controller = "ordinal:" + std::to_string(i);
      if (c.humans[i].phone) linked.push_back(nth_player(i));
      seats.push_back(seat);
    }
    // AI and empty seats never count.
    seats.push_back({.index = 90, .occupant = SeatOccupant::ai(), .controller = "ordinal:90"});
    // Both extra seats are added to every row, so the row with no humans still passes a non-empty
    // seat list, and fits despite its minimum of 9.
    seats.push_back({.index = 91, .occupant = SeatOccupant::empty_seat()});
    EXPECT_EQ(game.shortfall(seats, linked), c.expected) << c.name;
    EXPECT_EQ(game.fits_party(seats, linked), !c.expected.has_value()) << c.name;
  }
}

TEST(Fit, SamePlayerSeatedTwiceCountsTwiceAndStrayPhonesChangeNothing) {
  // A maximum of 1 makes the second seat decisive: one seat fits, and the same id in two seats
  // counts as two people.
  GameMeta game{.id = "g", .title = "G", .max_players = 1};
  const PlayerId p = nth_player(0);
  const std::vector<PlayerId> phones{nth_player(7)};  // no seat of their own
  std::vector<Seat> seats{{.index = 0, .occupant = SeatOccupant::remote(p), .controller = "a"}};
  EXPECT_TRUE(game.fits_party(seats, phones));
  seats.push_back({.index = 1, .occupant = SeatOccupant::local(p), .controller = "b"});
  EXPECT_EQ(game.shortfall(seats, phones), too_many(1));
}

// 300 people against a maximum of 255 fit because the count stops at 255, which is not above the
// limit. A wider counter would report too many.
TEST(Fit, CountersSaturateAt255) {
  GameMeta game{.id = "g", .title = "G", .max_players = 255};
  std::vector<Seat> seats(300, Seat{.occupant = SeatOccupant::local(nth_player(0))});
  EXPECT_TRUE(game.fits_party(seats, {}));
}

// Distance is measured from best_players, else from min_players, else it is 0: best 4 with 6
// people gives 2, and minimum 2 with 5 people gives 3. A best of 0 is a real value, so 255 people
// give 255. The maximum of 1 set in each game has no influence.
TEST(Fit, Distance) {
  struct Row {
    std::optional<std::uint8_t> best, min;
    std::uint8_t n, distance;
  };
  const Row rows[] = {
      {4, {}, 2, 2}, {4, {}, 6, 2}, {4, 1, 4, 0}, {{}, 2, 5, 3}, {{}, {}, 7, 0}, {0, {}, 255, 255},
  };
  for (const Row& r : rows) {
    GameMeta game{.id = "g", .title = "G", .min_players = r.min, .max_players = 1, .best_players = r.best};
    EXPECT_EQ(game.fit_distance(r.n), r.distance);
  }
}

}  // namespace
}  // namespace joviad::protocol
