// Validation texts, defaults and display forms of match settings.
#include <gtest/gtest.h>

#include "joviad/protocol/settings.hpp"

namespace joviad::protocol {
namespace {

using V = SettingValue;

// Checks how a setting kind validates a value, hands out its default and how values are shown as
// text. The two small builders make number and choice kinds for the tables, and each result is
// compared with the exact error text. Validation and defaults are independent: a default is
// returned without being checked.
SettingKind number(std::int64_t min, std::int64_t max) { return {SettingKind::Number{5, min, max}}; }
// The default need not be among the options, and the tests use this both for an empty list and for
// a default that fails validation.
SettingKind choice(std::vector<std::string> options, std::string def = "meadow") {
  return {SettingKind::Choice{std::move(def), std::move(options)}};
}
const std::vector<std::string> kWorlds{"meadow", "volcano", "space"};

// The wording tells two failures apart: "expected" when the value has the wrong type, "must be"
// when the type fits but the value is not allowed. So choice "5" for a number is a type error,
// even though it reads like 5.
TEST(SettingRules, Validate) {
  struct Row {
    SettingKind kind;
    SettingValue value;
    std::string error;  // empty: accepted
  };
  // With the limits reversed, as in number(5, 1), no value fits: even 5 is refused because it is
  // above the maximum 1. Options are matched exactly, including case and leading spaces, and the
  // quotes in the message make such a space visible.
  const Row rows[] = {
      {{SettingKind::Toggle{true}}, V::toggle(false), ""},
      {{SettingKind::Toggle{true}}, V::choice("true"), "expected true or false, got true"},
      {{SettingKind::Toggle{true}}, V::number(1), "expected true or false, got 1"},
      {number(1, 9), V::number(1), ""},
      {number(1, 9), V::number(9), ""},
      {number(1, 9), V::number(10), "must be an integer between 1 and 9, got 10"},
      {number(1, 9), V::number(-1), "must be an integer between 1 and 9, got -1"},
      {number(1, 9), V::choice("5"), "expected an integer between 1 and 9, got 5"},
      {number(1, 9), V::toggle(true), "expected an integer between 1 and 9, got true"},
      {number(5, 1), V::number(3), "must be an integer between 5 and 1, got 3"},
      {number(5, 1), V::number(5), "must be an integer between 5 and 1, got 5"},
      {choice(kWorlds), V::choice("volcano"), ""},
      {choice(kWorlds), V::choice("Volcano"), "must be one of [meadow, volcano, space], got 'Volcano'"},
      {choice(kWorlds), V::choice(" space"), "must be one of [meadow, volcano, space], got ' space'"},
      {choice(kWorlds), V::number(2), "expected one of [meadow, volcano, space], got 2"},
      {choice({}), V::choice("x"), "must be one of [], got 'x'"},
  };
  for (const Row& r : rows) {
    const auto result = r.kind.validate(r.value);
    if (r.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    } else {
      // Must stop the test here, since reading the error of an accepted result is not allowed.
      ASSERT_FALSE(result.has_value()) << r.error;
      EXPECT_EQ(result.error().message, r.error);
    }
  }
}

// A caller that needs a usable value has to validate the default itself: "lava" comes back
// although it is not among the worlds.
TEST(SettingRules, DefaultIsReturnedAsDeclaredEvenWhenInvalid) {
  const SettingKind kind = choice(kWorlds, "lava");
  EXPECT_EQ(kind.default_value(), V::choice("lava"));
  EXPECT_FALSE(kind.validate(kind.default_value()).has_value());
  EXPECT_EQ(SettingKind{SettingKind::Toggle{true}}.default_value(), V::toggle(true));
  EXPECT_EQ(number(1, 9).default_value(), V::number(5));
}

TEST(SettingRules, Display) {
  EXPECT_EQ(V::toggle(false).display(), "false");
  EXPECT_EQ(V::number(-42).display(), "-42");
  // The smallest 64-bit value has no positive counterpart, so code that negates first and then
  // adds the sign would break here.
  EXPECT_EQ(V::number(INT64_MIN).display(), "-9223372036854775808");
  EXPECT_EQ(V::choice("a b").display(), "a b");
}

}  // namespace
}  // namespace joviad::protocol
