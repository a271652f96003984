/*
 * Pins the catalog readers to exact error texts and the entry writer to exact bytes, using tables
 * of input and expected output. Most inputs grow from one minimal entry with extra members spliced
 * in, and a helper reduces a read to its error message. Entries are read in two ways: straight
 * from text, where refusals end in a line and column, and from an already parsed JSON value, where
 * they carry no position. The last test covers the published list that wraps entries.
 */
#include <gtest/gtest.h>

#include <string>

#include "joviad/catalog/entry.hpp"
#include "json/read.hpp"

using namespace joviad::catalog;

namespace {

// Its members stand in the order the writer emits and none is a dropped default, so it comes back
// from a round trip unchanged. It is 99 bytes long, which is why an "x" appended to it is refused
// at column 100. Editing it shifts the columns expected below.
constexpr std::string_view kSmallest =
    R"({"id":"g","title":"G","players":{"min":1,"max":4},"price":"free","integration":{"level":"planned"}})";

// The smallest entry with `members` spliced in after "id".
std::string with(std::string_view members) {
  std::string s(kSmallest);
  // `members` needs no comma at either end. The added comma lands in column 10 and the first
  // spliced key opens in column 11, so `"Title"` ends in column 17, the column its refusal names.
  // A spliced `price` comes before the entry's own one, so a bad value is refused before the
  // second `price` matters.
  s.insert(s.find(",\"title\""), std::string(",") + std::string(members));
  return s;
}

std::string error_of(std::string_view text) {
  auto read = read_entry(text);
  // No expected message equals "(read)", so an input accepted by mistake shows up as a plain
  // mismatch.
  return read ? std::string("(read)") : read.error().message;
}

}  // namespace

// A column points at the last byte consumed: in `"min":256` the digits fill columns 40 to 42, and
// 42 is reported. The six-element array is refused with length 7 because position 7, counted from
// 0, is `price`, which has no default; the absent `match_minutes` before it is tolerated.
TEST(CatalogEntryReader, RefusalsCarryTheReadersTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"g","title":"G","players":3})",
       "invalid type: integer `3`, expected struct Players at line 1 column 33"},
      {R"({"title":"G"})", "missing field `id` at line 1 column 13"},
      {with(R"("Title":"x")"),
       "unknown field `Title`, expected one of `$schema`, `id`, `title`, `tagline`, `developer`, "
       "`players`, `match_minutes`, `price`, `integration`, `requirements`, `cover`, `icon`, "
       "`screenshot`, `emoji`, `color`, `tags`, `links`, `downloads`, `bundled` at line 1 column 17"},
      {R"({"id":"g","title":"G","players":{"min":1,"max":4,"version":2}})",
       "unknown field `version`, expected one of `min`, `max`, `best`, `play_with`, `min_phones`, "
       "`keyboard` at line 1 column 58"},
      {with(R"("tagline":null,"tagline":null)"), "duplicate field `tagline` at line 1 column 34"},
      {R"({"id":"g","title":"G","players":{"min":256,"max":4}})",
       "invalid value: integer `256`, expected u8 at line 1 column 42"},
      {R"({"id":"g","title":"G","players":{"min":-1,"max":4}})",
       "invalid value: integer `-1`, expected u8 at line 1 column 41"},
      {R"({"id":"g","title":"G","players":{"min":2.0,"max":4}})",
       "invalid type: floating point `2.0`, expected u8 at line 1 column 42"},
      {R"({"id":"g","title":"G","players":{"min":"2","max":4}})",
       "invalid type: string \"2\", expected u8 at line 1 column 42"},
      {with(R"("match_minutes":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
      {with(R"("tags":null)"), "invalid type: null, expected a sequence at line 1 column 21"},
      {with(R"("price":"Paid")"),
       "unknown variant `Paid`, expected one of `free`, `pay_what_you_want`, `paid` at line 1 column 24"},
      {with(R"("price":{"paid":1})"), "invalid type: integer `1`, expected unit at line 1 column 27"},
      {with(R"("price":5)"), "expected value at line 1 column 19"},
      {with(R"("downloads":{"mac":{"url":"u","sha256":"s","runtime":{"id":"r","url":"u","sha256":"s","entrypoint":"e","argument":"tv"}}})"),
       "unknown variant `tv`, expected `entry_point` or `game_directory` at line 1 column 128"},
      {R"([null,"g","G",null,null,{"min":1,"max":2}])",
       "invalid length 7, expected struct CatalogEntry with 19 elements at line 1 column 42"},
      {std::string("\xEF\xBB\xBF") + std::string(kSmallest), "expected value at line 1 column 1"},
      {std::string(kSmallest) + "x", "trailing characters at line 1 column 100"},
      {R"({"id":"g\xff"})", "invalid escape at line 1 column 10"},
      {"{\"id\":\"g\xff\"}", "invalid unicode code point at line 1 column 10"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
}

// Reading does not compare the player bounds: `min` 255 with `max` 4 passes. A repeated key in
// `links` keeps its last value and the keys come out sorted. An empty `requirements` object is
// written back while a null one is dropped, and a runtime's defaulted `argument` is written out in
// full.
TEST(CatalogEntryReader, AcceptedFormsAndWriterBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kSmallest), std::string(kSmallest)},
      // Keys come back in declaration order, defaults and empties drop out.
      {R"({"title":"G","id":"g","players":{"max":4,"min":1,"play_with":"controller","keyboard":false},"price":"free","integration":{"protocol":1,"level":"adapter"},"tags":[],"links":{},"downloads":{"mac":{"sha256":"s","url":"u"}}})",
       R"({"id":"g","title":"G","players":{"min":1,"max":4},"price":"free","integration":{"level":"adapter","protocol":1},"downloads":{"mac":{"url":"u","sha256":"s"}}})"},
      {with(R"("requirements":null,"tagline":null)"), std::string(kSmallest)},
      {with(R"("requirements":{})"),
       R"({"id":"g","title":"G","players":{"min":1,"max":4},"price":"free","integration":{"level":"planned"},"requirements":{}})"},
      {R"({"id":"g","title":"G","players":{"min":255,"max":4,"play_with":{"phone":null},"keyboard":true},"price":{"paid":null},"integration":["planned"],"match_minutes":4294967295,"links":{"b":"2","a":"1","b":"3"}})",
       R"({"id":"g","title":"G","players":{"min":255,"max":4,"play_with":"phone","keyboard":true},"match_minutes":4294967295,"price":"paid","integration":{"level":"planned"},"links":{"a":"1","b":"3"}})"},
      {with(R"("downloads":{"mac":{"url":"u","sha256":"s","runtime":{"id":"r","url":"u","sha256":"s","entrypoint":"e"}}})"),
       R"({"id":"g","title":"G","players":{"min":1,"max":4},"price":"free","integration":{"level":"planned"},"downloads":{"mac":{"url":"u","sha256":"s","runtime":{"id":"r","url":"u","sha256":"s","entrypoint":"e","argument":"entry_point"}}}})"},
      {" \t\r\n" + std::string(R"({"id":"g","title":"q\"\\/\u0001\b\u00e9","players":[1,4],"price":"free","integration":{"level":"planned"}})") + "\n",
       "{\"id\":\"g\",\"title\":\"q\\\"\\\\/\\u0001\\b\xC3\xA9\",\"players\":{\"min\":1,\"max\":4},\"price\":\"free\",\"integration\":{\"level\":\"planned\"}}"},
  };
  for (const auto& [text, written] : cases) {
    auto read = read_entry(text);
    // Has to stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(read) << text << ": " << read.error().message;
    EXPECT_EQ(write_entry(*read), written);
  }
}

// The same input can be worded differently by the two paths: `"price":5` gives "expected value"
// from text but "invalid type" here. The array case holds 20 elements, one more than the entry's
// 19.
TEST(CatalogEntryReader, ValueReaderWordsItsOwnTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {with(R"("price":5)"), "invalid type: integer `5`, expected string or map"},
      {with(R"("price":{})"), "invalid value: map, expected map with a single key"},
      {R"(["$s","g","G",null,null,[1,4],null,"free",["planned"],null,null,null,null,null,null,[],{},{},null,1])",
       "invalid length 20, expected fewer elements in array"},
      {R"({"id":"g","title":"G","players":3})", "invalid type: integer `3`, expected struct Players"},
  };
  for (const auto& [text, message] : cases) {
    // Keeping duplicates leaves both `price` members of the spliced entries in the tree, so the
    // reader meets the bad first one.
    auto value = json::parse(text, {.duplicates = json::Duplicates::keep});
    ASSERT_TRUE(value) << text;
    auto read = read_entry_value(*value);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, message);
  }
}

TEST(PublishedCatalogReader, RefusedAsAWhole) {
  std::string game(kSmallest);
  // Schema 2 is accepted, so the reader checks the number's type and does not insist on 1.
  EXPECT_TRUE(read_published(R"({"schema":2,"revision":"r","games":[)" + game + "]}"));
  EXPECT_EQ(read_published(R"({"schema":"1","revision":"r","games":[]})").error().message,
            "invalid type: string \"1\", expected u32 at line 1 column 13");
  EXPECT_EQ(read_published(R"({"schema":1,"revision":"r","games":[],"extra":1})").error().message,
            "unknown field `extra`, expected one of `schema`, `revision`, `games` at line 1 column 45");
  // The first game is valid; the bad `id` in the second is enough to refuse the whole list.
  EXPECT_FALSE(read_published(R"({"schema":1,"revision":"r","games":[)" + game + R"(,{"id":1}]})"));
}
