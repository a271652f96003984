/*
 * Pins the behaviour of lens transforms and of the identifiers derived from them. JSON text is
 * parsed into a Transform, run forwards and backwards over sample values, and compared as text.
 * Helper conversions between JSON, numbers and typed Values are checked on their own, because the
 * transform and identity code deals in both forms. The last two tests cover identity: an ID is a
 * hash of the from property, the to property and the canonical transform, so equivalent spellings
 * must agree and a stored lens may not drift from its ID.
 */
#include "quillet/lens/lens.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "json/write.hpp"
#include "quillet/model/json_text.hpp"
#include "quillet/resources/resources.hpp"

namespace quillet::lens {
namespace {

// Has to stay a macro: it expands to adjacent string literals, so it can be spliced between raw
// strings such as R"({"to":")" DT("integer") R"("})" and the compiler joins them into one JSON
// text.
#define DT(name) QUILLET_VOCABULARY_ORIGIN "/datatypes/" name

// The input must be valid JSON, since the result is unwrapped without a check.
json::Value j(std::string_view text) { return parse_json(text).value(); }
// An empty optional becomes the bare word none. It cannot be confused with a JSON string of that
// content, which would be printed with its quotes.
std::string show(const std::optional<json::Value>& v) { return v ? json_text(*v) : "none"; }
Transform transform(std::string_view text) { return Transform::parse(j(text)).value(); }

// Messages are compared whole, so changing the wording of one breaks this test. The rows also fix
// the order of checks: with a numeric `from` and no `to`, the missing `to` is what gets reported.
// Op names are case sensitive, and a field that the op does not take is an error rather than being
// ignored.
TEST(LensTransform, ParseRefusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "A lens transform must be a JSON object"},
      {R"({"op":1})", "A lens transform needs a string `op`"},
      {R"({"op":"Map"})", "Unknown lens op: 'Map'"},
      {R"({"op":"rename","to":"x"})", "Unknown field 'to' in lens op 'rename'"},
      {R"({"op":"map"})", "Lens op 'map' needs an object `values`"},
      {R"({"op":"map","values":{"a":1}})", "Lens op 'map' values must map strings to strings"},
      {R"({"op":"convert","from":5})", "Lens op 'convert' needs a `to` datatype"},
      {R"({"op":"convert","to":")" DT("string") R"(","from":5})", "Lens op 'convert' `from` must be a string"},
      {R"({"op":"convert","to":7})", "Lens op 'convert' `to` must be a string"},
      {R"({"op":"convert","to":"https://x/dt"})", "Unknown datatype: 'https://x/dt'"},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EQ(Transform::parse(j(text)).error().message, message) << text;
}

// Equal transforms must serialise to the same bytes whatever order their keys came in, because
// lens IDs are hashed from the transform.
TEST(LensTransform, CanonicalJsonIgnoresKeyOrder) {
  Transform a = transform(R"({"to":")" DT("integer") R"(","op":"convert","from":")" DT("string") R"("})");
  EXPECT_EQ(a, transform(R"({"from":")" DT("string") R"(","op":"convert","to":")" DT("integer") R"("})"));
  // Keys come out sorted: from, op, to.
  EXPECT_EQ(json_text(a.to_json()),
            R"({"from":")" DT("string") R"(","op":"convert","to":")" DT("integer") R"("})");
  // Sorting reaches into the nested `values` object too, so a precedes b.
  EXPECT_EQ(json_text(transform(R"({"values":{"b":"y","a":"x"},"op":"map"})").to_json()),
            R"({"op":"map","values":{"a":"x","b":"y"}})");
  EXPECT_EQ(json_text(transform(R"({"op":"head"})").to_json()), R"({"op":"head"})");
}

// Both directions are applied to the same input, so the last column is not a round trip of the
// third. For wrap, 3 goes forward to [3], and going backward unwraps a one-element array but
// refuses [1,2]. For map, array elements without an entry pass through unchanged, while a bare
// true yields nothing. A convert without `from` hands the input back unchanged when run backward;
// with `from` boolean, "7" has no boolean reading and gives none.
TEST(LensTransform, ForwardAndBackward) {
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      // transform, input, forward, backward
      {R"({"op":"rename"})", R"({"a":1})", R"({"a":1})", R"({"a":1})"},
      {R"({"op":"wrap"})", "3", "[3]", "none"},
      {R"({"op":"wrap"})", "[1,2]", "none", "none"},
      {R"({"op":"wrap"})", R"(["x"])", "none", R"("x")"},
      {R"({"op":"head"})", R"(["a","b"])", R"("a")", "none"},
      {R"({"op":"head"})", "[]", "none", "none"},
      {R"({"op":"head"})", R"("x")", "none", R"(["x"])"},
      {R"({"op":"map","values":{"a":"x"}})", R"(["a",3,"z","x"])", R"(["x",3,"z","x"])", R"(["a",3,"z","a"])"},
      {R"({"op":"map","values":{"a":"x"}})", "true", "none", "none"},
      {R"({"op":"map","values":{"a":"x","b":"x"}})", R"("a")", R"("x")", "none"},
      {R"({"op":"convert","to":")" DT("integer") R"("})", R"(" 42 ")", "42", R"(" 42 ")"},
      {R"({"op":"convert","to":")" DT("integer") R"(","from":")" DT("boolean") R"("})", R"("7")", "7", "none"},
  };
  // Transform and input are both printed on failure, since several rows share a transform.
  for (const auto& [t, input, forward, backward] : cases) {
    Transform tr = transform(t);
    EXPECT_EQ(show(tr.forward(j(input))), forward) << t << " " << input;
    EXPECT_EQ(show(tr.backward(j(input))), backward) << t << " " << input;
  }
  // Two keys share the value x, so the table cannot be inverted; an empty table has no such clash
  // and keeps its backward direction.
  EXPECT_FALSE(transform(R"({"op":"map","values":{"a":"x","b":"x"}})").has_backward());
  EXPECT_TRUE(transform(R"({"op":"map","values":{}})").has_backward());
}

// Text is trimmed before parsing, including the no-break space, but a leading plus sign is
// refused. Integers stop at 9007199254740991, which is 2^53 - 1, the last value before doubles
// begin to skip whole numbers. Floats need digits on both sides of the point and must be finite,
// so "1e400" fails. Converting to a text type writes whole numbers without a fraction or exponent,
// turns -0.0 into "0", and keeps the spaces of " x ".
TEST(LensTransform, Conversions) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {R"(" 42 ")", DT("integer"), "42"},
      {R"("+42")", DT("integer"), "none"},
      {R"("-7")", DT("integer"), "-7"},
      {R"("9007199254740991")", DT("integer"), "9007199254740991"},
      {R"("9007199254740992")", DT("integer"), "none"},
      {R"("99999999999999999999")", DT("integer"), "none"},
      {R"("1.0")", DT("float"), "1"},
      {R"("-2.5e1")", DT("float"), "-25"},
      {R"("0.5")", DT("float"), "0.5"},
      {R"("1.")", DT("float"), "none"},
      {R"(".5")", DT("float"), "none"},
      {R"("1e400")", DT("float"), "none"},
      {R"("\u00a0TRUE ")", DT("boolean"), "true"},
      {R"("False")", DT("boolean"), "false"},
      {R"("yes")", DT("boolean"), "none"},
      {"true", DT("boolean"), "none"},
      {"true", DT("slug"), R"("true")"},
      {"3.0", DT("string"), R"("3")"},
      {"0.5", DT("string"), R"("0.5")"},
      {"1e20", DT("markdown"), R"("100000000000000000000")"},
      {"1e21", DT("string"), R"("1000000000000000000000")"},
      {"-0.0", DT("string"), R"("0")"},
      {"7", DT("integer"), "none"},
      {R"(" x ")", DT("uri"), R"(" x ")"},
      {R"("x")", DT("timestamp"), "none"},
      {"[1]", DT("string"), "none"},
  };
  for (const auto& [input, datatype, expected] : cases)
    EXPECT_EQ(show(convert(j(input), datatype)), expected) << input << " to " << datatype;
  // Whole doubles up to 2^53 - 1 are shown as integers. One step further the value stays a float
  // and keeps its .0, and infinity has no JSON form at all.
  EXPECT_EQ(show(number(9007199254740991.0)), "9007199254740991");
  EXPECT_EQ(show(number(9007199254740992.0)), "9007199254740992.0");
  EXPECT_EQ(show(number(-3.0)), "-3");
  EXPECT_EQ(show(number(std::numeric_limits<double>::infinity())), "none");
}

// Covers reading JSON into a typed Value with and without a requested datatype, then the way back.
TEST(LensTransform, ValuesAndJson) {
  // Renders the numeric kind next to the text, so that two values which print alike but differ in
  // kind do not compare equal.
  auto value = [](std::string_view json, std::optional<DataType> type) {
    auto v = json_to_value(j(json), type);
    return v ? fmt::format("{} {}", static_cast<int>(v->kind()), v->to_string()) : std::string("none");
  };
  using K = Value::Kind;
  auto kind = [](K k) { return std::to_string(static_cast<int>(k)); };
  // 2^64 - 1 does not fit a signed 64-bit integer. Without a requested type it becomes a Float and
  // loses its last digits; the next two cases ask for Integer and are clamped to the nearest
  // 64-bit limit instead.
  EXPECT_EQ(value("18446744073709551615", std::nullopt), kind(K::Float) + " 18446744073709552000");
  EXPECT_EQ(value("18446744073709551615", DataType::Kind::Integer), kind(K::Integer) + " 9223372036854775807");
  EXPECT_EQ(value("-1e30", DataType::Kind::Integer), kind(K::Integer) + " -9223372036854775808");
  // Clamping applies to range and not to fractions: 2.5 is refused as an Integer. Timestamp is
  // stricter still and refuses 2.0.
  EXPECT_EQ(value("2.5", DataType::Kind::Integer), "none");
  EXPECT_EQ(value("2.0", DataType::Kind::Timestamp), "none");
  EXPECT_EQ(value("-4", std::nullopt), kind(K::Integer) + " -4");
  EXPECT_EQ(value(R"("x")", DataType::Kind::Boolean), "none");
  // The date text is taken as it stands at this step; month 13 and day 99 are not rejected here.
  EXPECT_EQ(value(R"("2020-13-99")", DataType::Kind::Date), kind(K::Date) + " 2020-13-99");
  // An array of strings is read as resources even without a type, but one element of another kind
  // makes the whole array fail.
  EXPECT_EQ(value(R"(["quillet:a","quillet:b"])", std::nullopt), kind(K::ResourceArray) + " quillet:a,quillet:b");
  EXPECT_EQ(value(R"(["quillet:a",1])", DataType::Kind::ResourceArray), "none");
  EXPECT_EQ(value("{}", std::nullopt), "none");
  // An unsupported datatype falls back to the untyped reading, so 1 becomes an Integer.
  EXPECT_EQ(value("1", DataType::unsupported("https://x/dt")), kind(K::Integer) + " 1");

  EXPECT_EQ(show(value_to_json(Value::float_value(2.0))), "2");
  EXPECT_EQ(show(value_to_json(Value::timestamp(5))), "5");
  // A Json object has no plain counterpart here, and neither does an array holding a nested
  // resource without a subject.
  EXPECT_EQ(show(value_to_json(Value::json(j("{}")))), "none");
  EXPECT_EQ(show(value_to_json(Value::from_texts({"quillet:a"}))), R"(["quillet:a"])");
  EXPECT_EQ(show(value_to_json(Value::resource_array({SubResource(PropVals{})}))), "none");

  // A transform may be stored as a String holding JSON text as well as a Json value; text that
  // does not parse is an error.
  EXPECT_EQ(json_text(transform_json(Value::string(R"({"op":"wrap"})")).value()), R"({"op":"wrap"})");
  EXPECT_FALSE(transform_json(Value::string("{")).has_value());
}

// The pinned hashes below depend on these two values, so changing either one invalidates the
// expected IDs.
constexpr std::string_view kFrom = "quillet:prop:aaa";
constexpr std::string_view kTo = "quillet:prop:bbb";

// Checks computing an ID, recognising its form and verifying it against its parts.
TEST(LensIdentity, Identifiers) {
  EXPECT_EQ(lens_id(kFrom, kTo, j(R"({"op":"rename"})")).value(),
            "quillet:lens:2a14edf5702fa8b1db8df0a1c343c59a83d2fcb20d0541cd0dc7572e7560f627");
  std::string convert_id = "quillet:lens:85fe946a7927d16d9f91c6a15718744f7fc5bf700cae16a6d1e6d4116a5bbfa3";
  // The did:qd: spelling, extra spaces and reversed keys all lead to the same ID, because subjects
  // and transform are normalised before hashing.
  EXPECT_EQ(lens_id("did:qd:prop:aaa", kTo, j(R"({ "to" : ")" DT("integer") R"(", "op":"convert" })")).value(),
            convert_id);
  // An explicit `from` datatype is part of the hashed transform, so adding it gives a different
  // lens.
  EXPECT_NE(lens_id(kFrom, kTo, j(R"({"op":"convert","to":")" DT("integer") R"(","from":")" DT("string") R"("})"))
                .value(),
            convert_id);
  // The two arguments are spelled differently but name the same property, so the comparison has to
  // be made after normalising.
  EXPECT_EQ(lens_id("did:qd:prop:aaa", kFrom, j(R"({"op":"rename"})")).error().message,
            "A lens cannot map a property onto itself");
  EXPECT_EQ(lens_id("", kTo, j(R"({"op":"rename"})")).error().message, "A lens needs a `from` and a `to` property");
  EXPECT_EQ(lens_id(kFrom, kTo, j(R"({"op":"spin"})")).error().message, "Unknown lens op: 'spin'");

  EXPECT_TRUE(is_lens_id(convert_id));
  // substr(13) drops the 13 characters of "quillet:lens:" and leaves the hex digits. A fragment
  // after them is still accepted as a lens ID.
  EXPECT_TRUE(is_lens_id("did:qd:lens:" + convert_id.substr(13) + "#f"));
  // The hash part needs exactly 64 lowercase hex digits: this has 64 characters but one is
  // uppercase, and the next is one short.
  EXPECT_FALSE(is_lens_id("quillet:lens:" + std::string(63, 'a') + "A"));
  EXPECT_FALSE(is_lens_id("quillet:lens:" + std::string(63, 'a')));

  auto transform_text = j(R"({"op":"convert","to":")" DT("integer") R"("})");
  EXPECT_TRUE(verify_lens_id(convert_id, kFrom, kTo, transform_text).has_value());
  EXPECT_TRUE(verify_lens_id("did:qd:lens:" + convert_id.substr(13), kFrom, kTo, transform_text).has_value());
  // Recognising an ID is looser than verifying it. A query suffix survives into the comparison and
  // makes it fail, whereas the did:qd: prefix above is accepted.
  EXPECT_EQ(verify_lens_id(convert_id + "?x", kFrom, kTo, transform_text).error().message,
            "Lens ID mismatch: '" + convert_id + "?x' is not the hash of its from, to and transform (expected '" +
                convert_id + "')");
  // The form is checked first, so a malformed ID gets its own message instead of a mismatch.
  EXPECT_EQ(verify_lens_id("quillet:lens:xyz", kFrom, kTo, transform_text).error().message,
            "Not a lens identifier: 'quillet:lens:xyz'");
}

// A complete lens whose ID is the pinned rename hash. The parent is required but is not an input
// to the hash.
PropVals lens_propvals() {
  return PropVals{{std::string(LENS_FROM), Value::quillet_url(Subject::from_raw(kFrom))},
                  {std::string(LENS_TO), Value::quillet_url(Subject::from_raw(kTo))},
                  {std::string(LENS_TRANSFORM), Value::json(j(R"({"op":"rename"})"))},
                  {std::string(urls::PARENT), Value::quillet_url(Subject::from_raw("quillet:ontology"))}};
}

TEST(LensIdentity, GenesisAndChanges) {
  const std::string id = "quillet:lens:2a14edf5702fa8b1db8df0a1c343c59a83d2fcb20d0541cd0dc7572e7560f627";
  EXPECT_TRUE(verify_lens_genesis(id, lens_propvals()).has_value());
  PropVals without_parent = lens_propvals();
  without_parent.erase(std::string(urls::PARENT));
  EXPECT_EQ(verify_lens_genesis(id, without_parent).error().message,
            "Lens " + id + " has no parent; its ID is derived from lensFrom, lensTo and lensTransform");
  // The replacement is a String rather than a Json value. It reaches the hash comparison, so the
  // transform text was parsed and gave another ID.
  PropVals other_transform = lens_propvals();
  other_transform.insert_or_assign(std::string(LENS_TRANSFORM), Value::string(R"({"op":"head"})"));
  EXPECT_TRUE(verify_lens_genesis(id, other_transform).error().message.starts_with("Lens ID mismatch: "));

  Resource old_state = Resource::from_propvals(lens_propvals(), Subject::from_raw(id));
  // Each call edits a fresh copy of old_state, so cases do not build on each other. Passing
  // nullopt removes the property instead of setting it.
  auto changed = [&](std::string_view property, std::optional<Value> value) {
    Resource next = old_state;
    if (value)
      EXPECT_TRUE(next.set_unsafe(std::string(property), *value).has_value());
    else
      EXPECT_TRUE(next.remove_propval(property).has_value());
    auto checked = check_lens_identity_unchanged(old_state, next);
    return checked ? std::string("ok") : checked.error().message;
  };
  EXPECT_EQ(changed(LENS_TRANSFORM, Value::json(j(R"({ "op" : "rename" })"))), "ok");
  // The content is the same rename, but the stored kind changed from Json to String, and that
  // counts as a change. Different spacing within a Json value, as in the line above, does not.
  EXPECT_EQ(changed(LENS_TRANSFORM, Value::string(R"({"op": "rename"})")),
            "Cannot change the lensTransform of lens " + id + ": a lens's identity cannot change");
  // The other spelling of the same property is not a change of identity.
  EXPECT_EQ(changed(LENS_FROM, Value::quillet_url(Subject::from_raw("did:qd:prop:aaa"))), "ok");
  EXPECT_EQ(changed(LENS_TO, std::nullopt),
            "Cannot change the lensTo of lens " + id + ": a lens's identity cannot change");
  Resource orphan = Resource::from_propvals(without_parent, Subject::from_raw(id));
  // Gaining a parent is refused as well: here the old state is the one without it.
  EXPECT_EQ(check_lens_identity_unchanged(orphan, old_state).error().message,
            "Cannot change the parent of lens " + id + ": a lens's identity cannot change");
}

}  // namespace
}  // namespace quillet::lens
