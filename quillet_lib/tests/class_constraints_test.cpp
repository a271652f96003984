/*
 * Pins how constraints are read from JSON, how values are checked against them, and the messages
 * for refusals and breaches. Most tests are tables of cases, several run through small helpers:
 * one turns a check into a single string, another tries a pattern on a text. The last test goes
 * through a fake store, where a resource's classes, their constraints and the property's short
 * name are looked up, so those are stored before the check runs.
 */
#include "quillet/store/class_constraints.hpp"

#include <gtest/gtest.h>

#include <span>
#include <tuple>

#include "fake_store.hpp"
#include "quillet/base/urls.hpp"

namespace quillet::class_constraints {
namespace {

// For constraints expected to be valid; the refusal tests call parse_constraint themselves to read
// the error.
Constraint parse(std::string_view text) { return parse_constraint(*parse_json(text)).value(); }

// Folds the outcome into one string, so a table row can state keyword and message together.
std::string breach(std::string_view constraint, std::string_view value) {
  auto b = check_json(parse(constraint), *parse_json(value));
  return b ? b->keyword + ": " + b->message : "ok";
}

// Each (pattern, text, whether the pattern matches part of the text).
void expect_matches(std::span<const std::tuple<const char*, const char*, bool>> cases) {
  for (const auto& [pattern, text, matches] : cases) {
    // Built as a value and not from JSON text, so patterns in the tables need no JSON escaping.
    auto constraint = parse_constraint(json::Value(json::Object{{"pattern", json::Value(pattern)}}));
    // ASSERT returns from this helper alone: a pattern that fails to parse skips the remaining
    // rows, but the calling test goes on.
    ASSERT_TRUE(constraint.has_value()) << pattern << ": " << constraint.error().message;
    auto b = check_json(*constraint, json::Value(text));
    EXPECT_EQ(!b.has_value(), matches) << pattern << " on " << text;
  }
}

TEST(ClassConstraints, ValueChecks) {
  // The first two columns are JSON text, so ^\\d$ there is the regex ^\d$. Lengths count
  // characters, not bytes: the é in the maxLength row takes two bytes in UTF-8, yet the length is
  // 3. An enum tests each item of an array, so an empty one passes, and it treats did:qd:x as
  // quillet:x and 1.0 as 1.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {R"({"minimum":5})", "5", "ok"},
      {R"({"minimum":5})", "4.5", "minimum: 4.5 is below 5"},
      {R"({"exclusiveMinimum":5})", "5", "exclusiveMinimum: 5 is not above 5"},
      {R"({"maximum":0.1})", "1", "maximum: 1 is above 0.1"},
      {R"({"exclusiveMaximum":2})", "2", "exclusiveMaximum: 2 is not below 2"},
      {R"({"maxLength":3})", "\"h\u00e9y\"", "ok"},
      {R"({"maxLength":3})", "\"abcd\"", "maxLength: length 4 is above 3"},
      {R"({"minLength":2})", "\"a\"", "minLength: length 1 is below 2"},
      {R"({"pattern":"b"})", "\"abc\"", "ok"},
      {R"({"pattern":"^b$"})", "\"ab\"", "pattern: \"ab\" does not match ^b$"},
      {R"({"pattern":"^\\p{L}+$"})", "\"h\u00e9llo\"", "ok"},
      {R"({"pattern":"^\\d$"})", "\"\\n\"", R"(pattern: "\n" does not match ^\d$)"},
      {R"({"enum":["quillet:x","y"]})", R"(["did:qd:x","y"])", "ok"},
      {R"({"enum":["y"]})", "[]", "ok"},
      {R"({"enum":["y"]})", R"(["y","z"])", R"(enum: "z" is not one of ["y"])"},
      {R"({"enum":[1]})", "1.0", "ok"},
      {R"({"minItems":2})", "[1]", "minItems: 1 items is below 2"},
      {R"({"maxItems":1})", "[1,2]", "maxItems: 2 items is above 1"},
      {R"({"class":"did:qd:c"})", "\"anything\"", "ok"},
  };
  for (const auto& [c, v, expected] : cases) EXPECT_EQ(breach(c, v), expected) << c << " " << v;
  EXPECT_EQ(parse(R"({"class":"did:qd:c"})").class_subject, "quillet:c");
}

// Each shorthand must mean the same alone and in a bracket. In [\Wx] the x matches as a listed
// character although it is a word character, so widening \W must keep the other members. The POSIX
// class [:digit:] stays ASCII, which is why the Arabic-Indic digit fails there but passes for \d.
TEST(ClassConstraints, PerlClassesAreUnicodeInsideAndOutsideBrackets) {
  // Arabic-Indic and Devanagari digits, letters with and without marks,
  // no-break and ideographic spaces.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {R"(^\d+$)", "\u0663\u0967", true},
      {R"(^[\d]+$)", "\u0663\u0967", true},
      {R"(^\D$)", "\u0663", false},
      {R"(^[^\d]$)", "\u0663", false},
      {R"(^\w+$)", "\u00e9t\u00e9_\u0436\u0663\u65e5", true},
      {R"(^[\w-]+$)", "na\u0303o-\u03bb", true},
      {R"(^\W$)", "\u00e9", false},
      {R"(^[\W]$)", "\u00e9", false},
      {R"(^[\Wx]$)", "\u2014", true},
      {R"(^[\Wx]$)", "x", true},
      {R"(^[^\w]$)", "\u00e9", false},
      {R"(^a\sb$)", "a\u00a0b", true},
      {R"(^a[\s]b$)", "a\u3000b", true},
      {R"(^a\Sb$)", "a\u2003b", false},
      {R"(^a[\S]b$)", "a\u2003b", false},
      {R"(^a[\S]b$)", "a\u00e9b", true},
      {R"(^[^\s]$)", "\u2029", false},
      // Escaped backslashes, quoted text and POSIX classes are left alone.
      {R"(^\\d$)", "\\d", true},
      {R"(^\Q\d\E$)", "\\d", true},
      {R"(^[[:digit:]]$)", "\u0663", false},
  };
  expect_matches(cases);
}

// A boundary lies between a word character and a non-word one or an end of the text, so the empty
// text has no \b and matches \B. In ^.\b on é_ the dot takes é, but the underscore continues the
// word and the match fails. [^\W\d] means word characters without digits: ж and _ pass, while the
// digit and the hyphen do not. In the \101 row the octal escape stands for A, and é{2} must repeat
// the whole letter, not its last byte.
TEST(ClassConstraints, WordBoundariesAndNegatedNonWordAreUnicode) {
  // Word characters are letters, marks, digits and connector punctuation of
  // any script; ASCII-only texts take a shorter path and must agree.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {R"(\bé)", "x été", true},
      {R"(\bé)", "xé", false},
      {R"(é\b)", "café!", true},
      {R"(é\b)", "étéx", false},
      {R"(e\b)", "e\u0301", false},  // a combining mark continues the word
      {R"(\bслово\b)", "это слово.", true},
      {R"(\bслово\b)", "словосоч", false},
      {R"(^\w+\b.\b\w+$)", "αλφα-βήτα", true},
      {R"(\Bλ\B)", "αλφα", true},
      {R"(\Bλ)", "λα", false},
      {R"(^\B$)", "", true},
      {R"(\b)", "", false},
      {R"(\b)", "\u2014 \u00a0", false},
      {R"(\b\d+\b)", "n\u00ba \u0663\u0664 \u2116", true},
      {R"((?m)^\bé)", "x\né", true},
      {R"((?i)\bÉTÉ\b)", "un été", true},
      {R"(\b\Qé.\E)", "é.", true},
      {R"(\b\Qé.\E)", "éx", false},
      {R"(\bé{2}\b)", " éé ", true},
      {R"(\b\101é)", " Aé", true},
      {R"(^[^\W\d]+$)", "été_ж", true},
      {R"(^[^\W\d]$)", "\u0663", false},
      {R"(^[^\W\d]$)", "-", false},
      {R"(^[^\Wa]$)", "é", true},
      {R"(^[^\Wa]$)", "a", false},
      {R"(^[^\W]$)", "\u2014", false},
      // Tags never match as text: "!" and "_" only where the text has them.
      {R"(!\B)", "é x", false},
      {R"(_\b)", "é x", false},
      {R"(^.\b)", "é_", false},
      // ASCII texts.
      {R"(\bfoo\b)", "a foo.", true},
      {R"(\bfoo\b)", "afoo", false},
      {R"(^[^\Wa]$)", "b", true},
      {R"(^[^\Wa]$)", "-", false},
  };
  expect_matches(cases);
  // After JSON unescaping the pattern is \b\C; the pair is refused while parsing, before any text
  // is tried.
  EXPECT_EQ(parse_constraint(*parse_json(R"({"pattern":"\\b\\C"})")).error().message,
            "Constraint `pattern` is not a valid regex: \\C cannot be used with word boundaries");
}

TEST(ClassConstraints, ParseRefusals) {
  // Rows are compared as prefixes, so the regex ones stop before the detailed explanation. 2.0 is
  // refused as a length although it is whole. With both minimum and maxLength wrong, the maxLength
  // error is the one reported. The x delimiter is needed where a pattern's closing parenthesis
  // meets a quote, which would end a plain raw string.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"minLength":2.0})", "Constraint `minLength` must be a non-negative integer, got 2.0"},
      {R"({"minItems":-1})", "Constraint `minItems` must be a non-negative integer, got -1"},
      {R"({"minimum":"5"})", "Constraint `minimum` must be a number, got \"5\""},
      {R"({"minimum":"x","maxLength":-1})", "Constraint `maxLength` must be a non-negative integer, got -1"},
      {R"x({"pattern":"(?=a)"})x", "Constraint `pattern` is not a valid regex: "},
      {R"x({"pattern":"(a)\\1"})x", "Constraint `pattern` is not a valid regex: "},
      {R"({"pattern":1})", "Constraint `pattern` must be a string, got 1"},
      {R"({"enum":1})", "Constraint `enum` must be an array, got 1"},
      {R"({"bogus":1})",
       "Unknown constraint keyword `bogus`. Allowed: enum, minimum, maximum, exclusiveMinimum, exclusiveMaximum, "
       "minLength, maxLength, minItems, maxItems, pattern, class"},
      {"[1]", "A constraint must be a JSON object, got [1]"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_constraint(*parse_json(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().message.starts_with(message)) << r.error().message;
  }
  // The outer error names the property and then repeats the inner one in full.
  EXPECT_EQ(parse_constraints(*parse_json(R"({"p":{"x":1}})")).error().message,
            "Invalid constraint for p: Unknown constraint keyword `x`. Allowed: enum, minimum, maximum, "
            "exclusiveMinimum, exclusiveMaximum, minLength, maxLength, minItems, maxItems, pattern, class");
  EXPECT_EQ(parse_constraints(json::Value(true)).error().message, "`constraints` must be a JSON object, got true");
}

TEST(ClassConstraints, ResourceChecksThroughTheStore) {
  testing::FakeStore store;
  const std::string kAge = "https://quillet.dev/properties/age";
  Resource cls("https://quillet.dev/classes/Person");
  (void)cls.set_unsafe(std::string(urls::CONSTRAINTS), Value::string(R"({")" + kAge + R"(":{"minimum":0}})"));
  store.put(cls);
  Resource age_prop(kAge);
  (void)age_prop.set_unsafe(std::string(urls::SHORTNAME), Value::slug("age"));
  // Gives the message below the name age in place of the full property URL.
  store.put(age_prop);

  Resource person("/p");
  (void)person.set_class("https://quillet.dev/classes/Person");
  (void)person.set_unsafe(kAge, Value::integer(-1));
  EXPECT_EQ(check_resource(store, person),
            "Value for age breaks minimum on class https://quillet.dev/classes/Person: -1 is below 0");
  (void)person.set_unsafe(kAge, Value::integer(3));
  EXPECT_FALSE(check_resource(store, person).has_value());

  // A class whose stored constraints do not parse never blocks its members;
  // a class without a short name is named by its subject.
  Resource broken("https://quillet.dev/classes/Broken");
  (void)broken.set_unsafe(std::string(urls::CONSTRAINTS), Value::string("{"));
  store.put(broken);
  Resource unnamed("https://quillet.dev/classes/Unnamed");
  (void)unnamed.set_unsafe(std::string(urls::CONSTRAINTS), Value::string(R"({"https://p/n":{"maximum":1}})"));
  store.put(unnamed);
  // The broken class is listed first, so the check has to pass over it and still reach the second.
  // No property resource is stored for the n property, so the message shows its full URL.
  Resource member("/m");
  (void)member.set_unsafe(std::string(urls::IS_A), Value::from_texts({"https://quillet.dev/classes/Broken",
                                                                        "https://quillet.dev/classes/Unnamed"}));
  (void)member.set_unsafe("https://p/n", Value::float_value(1.5));
  EXPECT_EQ(check_resource(store, member),
            "Value for https://p/n breaks maximum on class https://quillet.dev/classes/Unnamed: 1.5 is above 1");

  // Constraints are expected as JSON text, so a boolean is refused for its type and the lone brace
  // for its syntax.
  Resource bad("/c");
  (void)bad.set_unsafe(std::string(urls::CONSTRAINTS), Value::boolean(true));
  EXPECT_EQ(validate_constraints_prop(bad).error().message,
            "Invalid constraints on internal:/c: `constraints` must be JSON, got true");
  (void)bad.set_unsafe(std::string(urls::CONSTRAINTS), Value::string("{"));
  EXPECT_TRUE(validate_constraints_prop(bad).error().message.starts_with(
      "Invalid constraints on internal:/c: `constraints` is not valid JSON: "));
  // JSON has no number for infinity, so the conversion yields nothing.
  EXPECT_FALSE(value_to_json(Value::float_value(INFINITY)).has_value());
  EXPECT_FALSE(value_to_json(Value::localized_text({})).has_value());
}

}  // namespace
}  // namespace quillet::class_constraints
