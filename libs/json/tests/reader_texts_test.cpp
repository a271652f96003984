// Every reader text with the place where reading stops, read as a tagged
// message (as the daemon reads a connection's text).
#include <gtest/gtest.h>

#include <string>

#include "json/read.hpp"
#include "json/record.hpp"
#include "sample_records.hpp"

namespace {

// One table row: the text to read and the exact text that message_result must give for it.
struct Case {
  std::string text;
  std::string error;  // display text; "ok" when the text reads
};

// Folds both outcomes into one string, so a table can mix texts that read with texts that fail and
// check them with a single comparison. A message that reads gives "ok" whatever its contents, so
// these tables don't check the values read.
std::string message_result(const std::string& text) {
  auto r = json::from_text<sample::ClientMessage>(text);
  return r ? "ok" : r.error().display();
}

// Puts depth empty arrays inside each other as the member x of a "next" message. The enclosing
// object counts as a level too: nested(126) opens 127 containers and reads, while nested(127)
// opens 128 and is refused. The 19 characters before the first bracket put the 127th bracket at
// column 146, the place the error names.
std::string nested(int depth) {
  return R"({"type":"next","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Most rows hide the broken part in x, a member that the "next" record doesn't know. Unknown
// members are ignored there, yet their values must still be well-formed JSON, so these rows check
// the syntax of skipped values.
TEST(ReaderTexts, SyntaxTexts) {
  // Lines count from 1, and a column is the number of bytes taken on that line, the offending one
  // included. In the row with 01 the prefix takes 19 bytes, 0 is column 20 and the refused 1 is
  // column 21. An end of text reports the bytes already read, so an empty text gives column 0. A
  // control character is reported at its own byte, but the bad byte \xff at column 21 is reported
  // at the closing quote, column 22.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"type":"next"}x)", "trailing characters at line 1 column 16"},
      {"\n {\"type\": \"next\"} \n\t", "ok"},
      {"{\"type\":\"next\"}\n x", "trailing characters at line 2 column 2"},
      {R"({"type":"next","x":[1,2)", "EOF while parsing a list at line 1 column 23"},
      {R"({"type":"next")", "EOF while parsing an object at line 1 column 14"},
      {R"({"type":"next","x":"ab)", "EOF while parsing a string at line 1 column 22"},
      {R"({"type":"next","x":)", "EOF while parsing a value at line 1 column 19"},
      {R"({"type":"next","x" 1})", "expected `:` at line 1 column 20"},
      {R"({"type":"next","x":[1 2]})", "expected `,` or `]` at line 1 column 23"},
      {R"({"type":"next" "x":1})", "expected `,` or `}` at line 1 column 16"},
      {R"({"type":"next","x":nul})", "expected ident at line 1 column 23"},
      {R"({"type":"next","x":tru})", "expected ident at line 1 column 23"},
      {R"({"type":"next","x":?})", "expected value at line 1 column 20"},
      {R"({"type":"next","x":"\q"})", "invalid escape at line 1 column 22"},
      {R"({"type":"next","x":01})", "invalid number at line 1 column 21"},
      {R"({"type":"next","x":-a})", "invalid number at line 1 column 21"},
      {R"({"type":"next","x":1.})", "invalid number at line 1 column 22"},
      {R"({"type":"next","x":1e400})", "number out of range at line 1 column 24"},
      {"{\"type\":\"next\",\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 22"},
      {"{\"type\":\"next\",\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
      {R"({"type":"next",1:2})", "key must be a string at line 1 column 16"},
      {R"({"type":"next","x":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 26"},
      {R"({"type":"next","x":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 32"},
      {R"({"type":"next","x":"\uD800x"})", "unexpected end of hex escape at line 1 column 27"},
      {R"({"type":"next","x":"\uD83D\uDE00"})", "ok"},
      {R"({"type":"next","x":[1,]})", "trailing comma at line 1 column 23"},
      {R"({"type":"next","x":{"a":1,}})", "trailing comma at line 1 column 27"},
      {R"({"type":"next",})", "trailing comma at line 1 column 16"},
      {nested(126), "ok"},
      {nested(127), "recursion limit exceeded at line 1 column 146"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_result(c.text), c.error) << c.text;
}

// Covers the choice of variant, from an object with a type member or from an array whose first
// element is the tag. Failures to find or recognise the tag carry a position; the length errors
// that follow a recognised tag carry none.
TEST(ReaderTexts, EnvelopeTexts) {
  // A wrong tag is placed at the end of its value: "Hello" fills columns 9 to 15, so the error
  // says 15. A missing tag is placed at the closing brace or bracket, and a repeated one at the
  // end of the second key. Array lengths leave the tag out, so ["hello","game",null,null,1] has
  // length 4 against the three fields of Hello. Trailing optional fields may be absent, which is
  // why ["hello","overlay"] reads.
  const Case cases[] = {
      {R"({"role":"game"})", "missing field `type` at line 1 column 15"},
      {R"({"role":"overlay","type":"hello"})", "ok"},
      {R"("hello")", "invalid type: string \"hello\", expected internally tagged enum ClientMessage at line 1 column 7"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ClientMessage at line 1 column 1"},
      {"null", "invalid type: null, expected internally tagged enum ClientMessage at line 1 column 4"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"Hello","role":"game"})", "unknown variant `Hello`, expected one of `hello`, `welcome`, `next` at line 1 column 15"},
      {R"({"type":"hello","type":"hello"})", "duplicate field `type` at line 1 column 22"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"(["hello","overlay"])", "ok"},
      {R"(["hello"])", "invalid length 0, expected struct variant ClientMessage::Hello with 3 elements"},
      {R"(["next",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["hello","game",null,null,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["bogus"])", "unknown variant `bogus`, expected one of `hello`, `welcome`, `next` at line 1 column 8"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_result(c.text), c.error) << c.text;
}

// Once the tag has selected a record, a member that doesn't fit is reported without line and
// column. Callers that match these texts depend on the missing suffix, so adding a position here
// would change them.
TEST(ReaderTexts, FieldTextsCarryNoPosition) {
  // A repeated name is an error for a known field such as role but not for an ignored one such as
  // x. An enumeration may be a string or an object with a single key whose value is null or {}.
  // For numbers, the kind is judged before the range: 1.0 is an invalid type for u32 although its
  // value would fit, while -1 and 4294967296, one above the largest u32, are invalid values.
  const Case cases[] = {
      {R"({"type":"hello"})", "missing field `role`"},
      {R"({"type":"hello","role":"Game"})", "unknown variant `Game`, expected one of `game`, `lobby`, `overlay`"},
      {R"({"type":"hello","role":"game","role":"game"})", "duplicate field `role`"},
      {R"({"type":"hello","role":"game","x":1,"x":2})", "ok"},
      {R"({"type":"hello","role":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"type":"hello","role":{"lobby":null}})", "ok"},
      {R"({"type":"hello","role":{"lobby":{}}})", "ok"},
      {R"({"type":"hello","role":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":"hello","role":{"game":null,"lobby":null}})", "invalid value: map, expected map with a single key"},
      {R"({"type":"hello","role":{"game":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":"hello","role":"game","game":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"hello","role":"game","game":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"type":"hello","role":"game","game":[]})", "invalid type: sequence, expected a string"},
      {R"({"type":"hello","role":"game","game":{}})", "invalid type: map, expected a string"},
      {R"({"type":"welcome","protocol_version":-1,"party":[1,2]})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"welcome","protocol_version":1.0,"party":[1,2]})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"welcome","protocol_version":4294967296,"party":[1,2]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"welcome","protocol_version":"1","party":[1,2]})", "invalid type: string \"1\", expected u32"},
      {R"({"type":"welcome","protocol_version":null,"party":[1,2]})", "invalid type: null, expected u32"},
      {R"({"type":"welcome","protocol_version":1,"party":3})", "invalid type: integer `3`, expected struct Players"},
      {R"({"type":"welcome","protocol_version":1,"party":{"min":1,"max":2,"arg":"tv"}})", "unknown variant `tv`, expected `entry_point` or `game_directory`"},
      {R"({"type":"welcome","protocol_version":1,"party":[1,2,null,"entry_point",false,[],{},9]})", "invalid length 8, expected 7 elements in sequence"},
      {R"({"type":"welcome","protocol_version":1,"party":{"min":1,"max":2,"x\"y":1}})", "unknown field `x\"y`, expected one of `min`, `max`, `best`, `arg`, `keyboard`, `tags`, `links`"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_result(c.text), c.error) << c.text;
}

// Records read straight from text (as the catalog reader does) are placed
// where the reader stops; enumerations there word odd forms "expected value".
TEST(ReaderTexts, RecordTextsFromText) {
  // Reads Players directly, with no tag to find first, so errors keep their position.
  auto result = [](const std::string& text) {
    auto r = json::from_text<sample::Players>(text);
    return r ? std::string("ok") : r.error().display();
  };
  // Scalars are taken before they are judged, so 256 is reported at its last digit, column 10. A
  // container of the wrong type is reported before its bracket is taken: in the row with "max":[2]
  // the bracket is column 16 and the error says 15. Seven elements fill the record, so an eighth
  // is reported as trailing characters rather than as a wrong length.
  const Case cases[] = {
      {R"({"max":2})", "missing field `min` at line 1 column 9"},
      {R"({"min":1,"max":2,"version":1})", "unknown field `version`, expected one of `min`, `max`, `best`, `arg`, `keyboard`, `tags`, `links` at line 1 column 26"},
      {R"({"min":1,"min":1})", "duplicate field `min` at line 1 column 14"},
      {R"({"min":256,"max":2})", "invalid value: integer `256`, expected u8 at line 1 column 10"},
      {R"({"min":1,"max":[2]})", "invalid type: sequence, expected u8 at line 1 column 15"},
      {R"({"min":1,"max":2,"arg":5})", "expected value at line 1 column 24"},
      {R"({"min":1,"max":2,"arg":{}})", "expected value at line 1 column 25"},
      {R"({"min":1,"max":2,"arg":{"entry_point":{}}})", "invalid type: map, expected unit at line 1 column 38"},
      {R"({"min":1,"max":2,"arg":{"entry_point":null}})", "ok"},
      {R"({"min":1,"max":2,"tags":null})", "invalid type: null, expected a sequence at line 1 column 28"},
      {R"([1])", "invalid length 1, expected struct Players with 7 elements at line 1 column 3"},
      {R"([1,2])", "ok"},
      {R"([1,2,null,"entry_point",false,[],{},9])", "trailing characters at line 1 column 37"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(result(c.text), c.error) << c.text;
}

// A string's plain characters are crossed a word at a time: a quote, a
// backslash, a control character or the end of the text stops the run
// wherever it falls in a word, in a string read and in one skipped.
TEST(ReaderTexts, StringsStopAtEveryOffsetOfAWord) {
  // Party ignores unknown members, which lets one record type exercise both the string that is
  // stored and the string that is passed over.
  auto read = [](const std::string& text) { return json::from_text<sample::Party>(text); };
  // The text up to the opening quote of a name, which is a known field and therefore gets decoded.
  const std::string name = R"({"players":[{"name":")";
  // The same for a member that Party doesn't have, so its string is skipped.
  const std::string extra = R"({"extra":")";
  // Run lengths 0 to 19 put the stopping byte at each offset of an eight-byte word at least twice,
  // counted from the start of the run.
  for (std::size_t k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    const std::string run(k, 'a');
    // The run is followed by an escaped quote, b, an escaped backslash, c and an escaped newline.
    // With k = 2 the name must come out as aa"b\c and a line break, so plain stretches between
    // escapes have to be joined without loss.
    auto escaped = read(name + run + R"(\"b\\c\n"}]})");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->players.at(0).name, run + "\"b\\c\n");
    // The skipped string contains an escaped quote. Taking that quote for the end of the string
    // would leave the b behind as a syntax error, and players would not be reached. The name
    // afterwards ends in a two-byte character, which must pass through unchanged.
    auto skipped = read(extra + run + R"(\"b","players":[{"name":")" + run + R"(é"}]})");
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->players.at(0).name, run + "é");
    for (const std::string& start : {name, extra}) {
      // Plain characters follow the control character as well, so it has to be found in the middle
      // of a string and not just next to the closing quote.
      auto control = read(start + run + "\x1f" + run + R"("}]})");
      ASSERT_FALSE(control);
      EXPECT_NE(control.error().display().find("control character"), std::string::npos) << control.error().display();
      // The text ends right after the run with no closing quote, so the scan has to stop at the
      // end of the text itself.
      auto open = read(start + run);
      ASSERT_FALSE(open);
      EXPECT_NE(open.error().display().find("EOF while parsing a string"), std::string::npos) << open.error().display();
    }
  }
}

// Here the text first becomes a value tree and the record is read from that. A tree has no lines
// or columns, so the errors carry no position, and some wordings differ from reading text: an
// eighth array element is an invalid length here but trailing characters there, and "arg":5 names
// the expected forms instead of saying "expected value".
TEST(ReaderTexts, ValueReaderWording) {
  auto result = [](const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    auto r = json::from_value<sample::Players>(*v);
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(result(R"([1,2,null,"entry_point",false,[],{},9])"), "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(result(R"({"min":1,"max":2,"arg":5})"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(result(R"({"min":1,"max":2,"arg":{}})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(result(R"({"min":1,"max":2,"arg":{"entry_point":{}}})"), "invalid type: map, expected unit");
  EXPECT_EQ(result(R"({"max":2})"), "missing field `min`");
}

// With track_path the error starts with the route from the root to the value being read, with
// array indexes counted from 0.
TEST(ReaderTexts, PathTrackingPrefixesTheOffendingValue) {
  auto result = [](const std::string& text) {
    auto r = json::from_text<sample::Party>(text, {.track_path = true});
    return r ? std::string("ok") : r.error().display();
  };
  // The second player has index 1, and its 5 stands at column 34.
  EXPECT_EQ(result(R"({"players":[{"name":"a"},{"name":5}]})"),
            "players[1].name: invalid type: integer `5`, expected a string at line 1 column 34");
  // A missing member has no value of its own, so the path ends at the record that lacks it.
  EXPECT_EQ(result(R"({"players":[{"seat":1}]})"), "players[0]: missing field `name` at line 1 column 22");
  // The first player is already closed when the text ends, so the path has gone back to the list.
  EXPECT_EQ(result(R"({"players":[{"name":"a"})"), "players: EOF while parsing a list at line 1 column 24");
  // At the root the path is empty, and the prefix and its colon are left out.
  EXPECT_EQ(result(R"({})"), "missing field `players` at line 1 column 2");
}

}  // namespace
