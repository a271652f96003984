/*
 * Tests the path of a value from text to typed value and on to display, sort, index and JSON
 * texts. Parsing is pinned from both sides: tables of accepted texts with their normalized
 * display, and tables of refused texts with their messages. The conversion tests follow old
 * identifiers through to their current form. The JSON tests require that the output does not
 * depend on insertion order, and that the writer which puts documents straight into the text
 * agrees with the one that builds a whole JSON value first.
 */
#include "quillet/model/values.hpp"

#include <gtest/gtest.h>

#include "quillet/model/serialize.hpp"
#include "quillet/base/urls.hpp"

namespace quillet {
namespace {

using DK = DataType::Kind;

// One text to parse, and what to_string gives back for it; the two differ where parsing
// normalizes.
struct Accept {
  DK datatype;
  const char* text;
  const char* display;
};

TEST(ValueNew, AcceptedTextsAndTheirDisplay) {
  // Dates are matched by shape, so February 30 and non-ASCII digits pass and come back unchanged.
  // Integers lose a plus sign and the sign of zero, while floats keep -0. A float too large for a
  // double becomes inf and one too small becomes 0 with its sign, as 1e400 and -1e-400 show.
  // Floats are displayed without an exponent. JSON comes back compact with sorted members, and of
  // two members with the same name the later one wins.
  const Accept cases[] = {
      {DK::Boolean, "true", "true"},
      {DK::Date, "2024-02-30", "2024-02-30"},
      {DK::Date, "\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-01-02", "\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-01-02"},
      {DK::Integer, "+5", "5"},
      {DK::Integer, "-0", "0"},
      {DK::Integer, "-9223372036854775808", "-9223372036854775808"},
      {DK::Timestamp, "-5", "-5"},
      {DK::Float, "1e3", "1000"},
      {DK::Float, "NaN", "NaN"},
      {DK::Float, "-inf", "-inf"},
      {DK::Float, "-0.0", "-0"},
      {DK::Float, ".5", "0.5"},
      {DK::Float, "1e21", "1000000000000000000000"},
      {DK::Float, "1.5e-7", "0.00000015"},
      {DK::Float, "1e400", "inf"},
      {DK::Float, "-1e-400", "-0"},
      {DK::Float, "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                  "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                  "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                  "00000000000000000000000000000000000000000000000000000000000000000000001", "0"},
      {DK::Slug, "my-slug-2", "my-slug-2"},
      {DK::ResourceArray, "[]", ""},
      {DK::ResourceArray, R"(["/a","quillet:x"])", "internal:/a,quillet:x"},
      {DK::Uri, "mailto:x", "mailto:x"},
      {DK::Uri, "HTTP://Example.com", "HTTP://Example.com"},
      {DK::CrdtDoc, "AAE=", "AAE="},
      {DK::LocalizedText, R"({"nl-BE":"Hoi","en":"Hi"})", R"({"en":"Hi","nl-BE":"Hoi"})"},
      {DK::Json, R"( {"b":1,"a":[true,null,1.5]} )", R"({"a":[true,null,1.5],"b":1})"},
      {DK::Json, R"({"a":1,"a":1e16})", R"({"a":10000000000000000.0})"},
      {DK::QuilletUrl, "did:qd:x", "did:qd:x"},
      {DK::Markdown, "# hi", "# hi"},
  };
  for (const auto& c : cases) {
    auto v = Value::new_value(c.text, c.datatype);
    // The streamed message is evaluated when the assertion fails, so error() is not called on a
    // value that parsed.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message;
    EXPECT_EQ(v->to_string(), c.display) << c.text;
    if (c.datatype != DK::QuilletUrl) {
      EXPECT_EQ(v->datatype(), DataType(c.datatype)) << c.text;
    }
  }
  // An unknown datatype doesn't refuse anything: the text is kept as it is, together with the URL
  // of the datatype.
  auto unsupported = Value::new_value("any", DataType::unsupported("https://x/dt"));
  EXPECT_EQ(unsupported->to_string(), "any");
  EXPECT_EQ(unsupported->datatype(), DataType::unsupported("https://x/dt"));
}

// One refused text. The message is the full error in the first test below and just its beginning
// in the second.
struct Refuse {
  DK datatype;
  const char* text;
  const char* message;
};

TEST(ValueNew, RefusalMessages) {
  // The integer cases sit one past each end of the 64-bit range, next to the accepted minimum
  // above. Surrounding whitespace is never trimmed, and for the date even a trailing line break is
  // refused. A slug may not be upper case, nor have a hyphen at either end or two in a row. In the
  // last case the error names "a" although "zz-!" is written first, so tags are checked in sorted
  // order.
  const Refuse cases[] = {
      {DK::QuilletUrl, "ftp://x", "Url does not start with http, did: or internal:/: ftp://x"},
      {DK::Boolean, "True", "Not a valid boolean value: True, should be 'true' or 'false'."},
      {DK::Boolean, " true", "Not a valid boolean value:  true, should be 'true' or 'false'."},
      {DK::Boolean, "1", "Not a valid boolean value: 1, should be 'true' or 'false'."},
      {DK::Date, "2024-2-03", "Not a valid date: 2024-2-03. Needs to be YYYY-MM-DD."},
      {DK::Date, "2024-13-01", "Not a valid date: 2024-13-01. Needs to be YYYY-MM-DD."},
      {DK::Date, "2024-01-01\n", "Not a valid date: 2024-01-01\n. Needs to be YYYY-MM-DD."},
      {DK::Integer, "5.0", "invalid digit found in string"},
      {DK::Integer, " 5", "invalid digit found in string"},
      {DK::Integer, "", "cannot parse integer from empty string"},
      {DK::Integer, "9223372036854775808", "number too large to fit in target type"},
      {DK::Integer, "-9223372036854775809", "number too small to fit in target type"},
      {DK::Timestamp, "abc", "Not a valid Timestamp: abc. invalid digit found in string"},
      {DK::Float, "1.0 ", "invalid float literal"},
      {DK::Float, "", "cannot parse float from empty string"},
      {DK::Slug, "My-slug", "Not a valid slug: My-slug. Only alphanumerics, no spaces allowed."},
      {DK::Slug, "my--slug", "Not a valid slug: my--slug. Only alphanumerics, no spaces allowed."},
      {DK::Slug, "-slug", "Not a valid slug: -slug. Only alphanumerics, no spaces allowed."},
      {DK::Slug, "slug-", "Not a valid slug: slug-. Only alphanumerics, no spaces allowed."},
      {DK::Slug, "my slug", "Not a valid slug: my slug. Only alphanumerics, no spaces allowed."},
      {DK::LocalizedText, R"({"e":"x"})",
       "Not a valid language tag in LocalizedText: e. Use BCP 47 tags like 'en' or 'nl-BE'."},
      {DK::LocalizedText, R"({"en":1})", "Not a valid LocalizedText value for tag en: 1. Should be a string."},
      {DK::LocalizedText, R"(["en"])",
       R"(Not a valid LocalizedText: ["en"]. Should be a JSON object of language tag -> string.)"},
      {DK::LocalizedText, R"({"zz-!":"x","a":"y"})",
       "Not a valid language tag in LocalizedText: a. Use BCP 47 tags like 'en' or 'nl-BE'."},
  };
  for (const auto& c : cases) {
    auto v = Value::new_value(c.text, c.datatype);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
    EXPECT_EQ(v.error().kind, QuilletErrorType::OtherError);
  }
}

TEST(ValueNew, RefusalPrefixesWithParserDescriptions) {
  // "AAE" lacks its padding. "AAF=" is padded, but F is 5, binary 000101, and its last two bits
  // belong to no byte; they must be zero, as they are for E in "AAE=".
  const Refuse cases[] = {
      {DK::ResourceArray, "[1]", "Could not deserialize ResourceArray: [1]. Should be a Json array of strings. "},
      {DK::ResourceArray, "/a", "Could not deserialize ResourceArray: /a. Should be a Json array of strings. "},
      {DK::Uri, "/relative", "Invalid URI: /relative. "},
      {DK::CrdtDoc, "AAE", "Not a valid Base64 string: AAE. "},
      {DK::CrdtDoc, "AAF=", "Not a valid Base64 string: AAF=. "},
  };
  for (const auto& c : cases) {
    auto v = Value::new_value(c.text, c.datatype);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_TRUE(v.error().message.starts_with(c.message)) << v.error().message;
    // The parser's own description has to follow the prefix. Its wording isn't pinned, just that
    // there is some.
    EXPECT_GT(v.error().message.size(), std::string_view(c.message).size()) << c.text;
  }
  EXPECT_FALSE(Value::new_value("{", DK::Json).has_value());
}

TEST(ValueConversions, IntegersBooleansSubjects) {
  // Timestamps, whole floats and numeric strings convert to integers, but the text "true" does not
  // convert to a Boolean.
  EXPECT_EQ(Value::timestamp(-5).to_int().value(), -5);
  EXPECT_EQ(Value::float_value(3.0).to_int().value(), 3);
  EXPECT_EQ(Value::string("42").to_int().value(), 42);
  // The error shows the value unchanged, so the leading space gives two spaces after "Value".
  EXPECT_EQ(Value::string(" 42").to_int().error().message,
            "Value  42 cannot be converted into integer. invalid digit found in string");
  EXPECT_EQ(Value::string("true").to_bool().error().message, "Value true is not a Boolean");

  // The middle element is nested and has no subject of its own. It is named after the parent path
  // and its position in the array, here 1, while "/b" becomes an internal subject.
  Value mixed = Value::resource_array({SubResource::from_text("quillet:a"), SubResource(PropVals{}),
                                       SubResource::from_text("/b")});
  EXPECT_EQ(mixed.to_subjects("internal:/p").value(),
            (std::vector<std::string>{"quillet:a", "internal:/p 1", "internal:/b"}));
  // Without a parent path a fixed placeholder takes its place, so the conversion still succeeds.
  EXPECT_EQ(mixed.to_subjects().value()[1], "nested_resource_without_parent_path 1");
  EXPECT_EQ(Value::nested_resource(SubResource(PropVals{})).to_subjects().error().message,
            "Can't convert nested resources to subjects.");
  EXPECT_TRUE(Value::integer(1).to_subjects().error().message.starts_with("Value 1 is not a Resource Array, but "));
  // A nested resource reports the same datatype as a link, even though it can't be turned into
  // subjects.
  EXPECT_EQ(Value::nested_resource(SubResource(PropVals{})).datatype(), DataType(DK::QuilletUrl));
}

TEST(ValueConversions, SortAndReferenceStrings) {
  // English is preferred when present, even though "de" sorts before it. Without it the first
  // language, "de", is used.
  EXPECT_EQ(Value::localized_text({{"de", "Hallo"}, {"fr", "Salut"}}).to_sortable_string(), "Hallo");
  EXPECT_EQ(Value::localized_text({{"en", "Hi"}, {"de", "Hallo"}}).to_sortable_string(), "Hi");
  EXPECT_EQ(Value::quillet_url(Subject::from_raw("did:qd:x")).to_sortable_string(), "quillet:x");
  EXPECT_EQ(Value::resource_array({}).to_sortable_string(), "0");

  // A string that holds a JSON array is indexed by its items, each in its current identifier form.
  // When it doesn't parse, the whole text is the one entry.
  EXPECT_EQ(Value::string(R"(["did:qd:x","y"])").to_reference_index_strings(),
            (std::vector<std::string>{"quillet:x", "y"}));
  EXPECT_EQ(Value::string("[not json").to_reference_index_strings(), (std::vector<std::string>{"[not json"}));
  EXPECT_EQ(Value::integer(7).to_reference_index_strings(), (std::vector<std::string>{"7"}));
  EXPECT_EQ(Value::resource_array({}).to_reference_index_strings(), std::vector<std::string>{});
  // A document has no index entry at all, which differs from the empty list that an empty array
  // gives.
  EXPECT_FALSE(Value::crdt_doc({1}).to_reference_index_strings().has_value());

  Value legacy = Value::resource_array({SubResource::from_text("did:qd:x")});
  // Both sides are compared in the current identifier form, so the old spelling in the array
  // matches. For strings this is no substring search: "b" isn't found in "abc".
  EXPECT_TRUE(legacy.contains_value(Value::string("quillet:x")));
  EXPECT_FALSE(Value::string("abc").contains_value(Value::string("b")));
}

TEST(ValueConversions, CanonicalizeReferencesOnce) {
  Value v = Value::resource_array({SubResource::from_text("did:qd:x?drive=quillet:d")});
  // The return value tells whether something changed. The first call rewrites the identifier and
  // keeps the query with its drive hint; the second finds nothing left to rewrite and returns
  // false.
  EXPECT_TRUE(v.canonicalize_identifier_refs());
  EXPECT_EQ(v.as_array()[0].subject().to_string(), "quillet:x?drive=quillet:d");
  EXPECT_EQ(v.as_array()[0].subject().drive_hint(), "quillet:d");
  EXPECT_FALSE(v.canonicalize_identifier_refs());
  Value s = Value::string("did:qd:y");
  EXPECT_TRUE(s.canonicalize_identifier_refs());
  EXPECT_EQ(s.as_text(), "quillet:y");
}

TEST(JsonQd, ValueForms) {
  // With resolve set, internal paths are made absolute against the base; without it they keep
  // their internal form.
  auto json = [](const Value& v, bool resolve = true) {
    return json_text(serialize::val_to_json_value(v, "https://base", resolve).value());
  };
  EXPECT_EQ(json(Value::float_value(1.5)), "1.5");
  // A whole float is written without a fraction, so the text no longer shows that it was a float.
  // JSON has no NaN, so it becomes null.
  EXPECT_EQ(json(Value::float_value(2.0)), "2");
  EXPECT_EQ(json(Value::float_value(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(json(Value::integer(-7)), "-7");
  EXPECT_EQ(json(Value::quillet_url(Subject::from_raw("/a"))), "\"https://base/a\"");
  EXPECT_EQ(json(Value::quillet_url(Subject::from_raw("/a")), false), "\"internal:/a\"");
  EXPECT_EQ(json(Value::resource_array({SubResource(PropVals{}), SubResource::from_text("quillet:x")})),
            "[{},\"quillet:x\"]");
  EXPECT_EQ(json(Value::unsupported({"raw", "https://x/dt"})), "\"raw\"");
  EXPECT_EQ(json(Value::crdt_doc({0, 1})), "\"AAE=\"");
}

TEST(JsonQd, MapTextIndependentOfInsertionOrder) {
  // Both maps hold the same members, added in opposite order. The id argument must win over a
  // stored "@id" property.
  PropVals a, b;
  a.emplace("https://p/z", Value::integer(1));
  a.emplace("https://p/a", Value::localized_text({{"nl", "Hoi"}, {"en", "Hi"}}));
  a.emplace("@id", Value::string("overwritten"));
  b.emplace("@id", Value::string("overwritten"));
  b.emplace("https://p/a", Value::localized_text({{"en", "Hi"}, {"nl", "Hoi"}}));
  b.emplace("https://p/z", Value::integer(1));
  auto ta = json_text(serialize::propvals_to_json_qd_map(a, "https://base/r", "https://base", true).value());
  auto tb = json_text(serialize::propvals_to_json_qd_map(b, "https://base/r", "https://base", true).value());
  EXPECT_EQ(ta, tb);
  EXPECT_EQ(ta, R"({"@id":"https://base/r","https://p/a":{"en":"Hi","nl":"Hoi"},"https://p/z":1})");
  // Without an id there is no "@id" member, not an empty one.
  EXPECT_EQ(json_text(serialize::propvals_to_json_qd_map({}, std::nullopt, "x", true).value()), "{}");
  EXPECT_EQ(json_text(serialize::propvals_to_json_qd_map({}, "i", "x", true).value()), R"({"@id":"i"})");
}

// Texts that write CRDT documents straight from their bytes are the texts of
// the whole JSON value, compact and canonical, wherever the documents sort.
TEST(JsonQd, TextsWithDocumentsMatchTheWholeValue) {
  // The given update differs from the stored one, so the output shows which of the two was
  // written.
  const Bytes update{1, 2, 3, 250}, other{9}, given{0, 1};
  const std::string update_url(urls::CRDT_UPDATE);
  // The id and crdt_update fields are the optional arguments of the text writer. The name
  // identifies the case when a comparison fails.
  struct Case {
    const char* name;
    PropVals propvals;
    std::optional<std::string> id;
    std::optional<Bytes> crdt_update;
  };
  // The names are chosen by where they sort: "!" comes before "@id" and "~" after "https", which
  // puts documents at both ends, where a misplaced comma would show. In the last case U+FF41 sorts
  // before U+1F600 by UTF-8 bytes but after it by UTF-16 units, so a writer using the wrong order
  // puts the document in the wrong place.
  const Case cases[] = {
      {"no documents", {{"https://p/a", Value::integer(1)}}, "https://base/r", std::nullopt},
      {"document between members",
       {{"https://p/a", Value::float_value(1e21)}, {update_url, Value::crdt_doc(update)}, {"https://z", Value::boolean(true)}},
       std::nullopt, std::nullopt},
      {"documents first and last", {{"!first", Value::crdt_doc(other)}, {"https://p/a", Value::string("x\"y")}, {"~last", Value::crdt_doc(update)}},
       "https://base/r", std::nullopt},
      {"given update replaces the stored one", {{"https://p/a", Value::integer(-3)}, {update_url, Value::crdt_doc(update)}},
       "https://base/r", given},
      {"given update replaces a member", {{update_url, Value::string("plain")}}, std::nullopt, given},
      {"given update joins", {{"https://p/a", Value::integer(2)}, {"https://z", Value::integer(3)}}, std::nullopt, given},
      {"@id replaces a document", {{"@id", Value::crdt_doc(other)}, {"https://p/a", Value::integer(2)}}, "https://base/r",
       std::nullopt},
      {"names beyond ASCII", {{"https://p/\xc3\xa9", Value::integer(1)}, {"https://p/\xef\xbd\x81", Value::crdt_doc(update)}, {"https://p/\xf0\x9f\x98\x80", Value::integer(2)}},
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The reference is built the slow way, as a complete JSON value. A given update is then put in
    // under its name, replacing a member that is already there.
    auto whole = serialize::propvals_to_json_qd_map(c.propvals, c.id, "https://base", true).value();
    std::optional<std::span<const std::uint8_t>> given_update;
    if (c.crdt_update) {
      json::put_sorted(whole.as_object(), update_url, serialize::crdt_doc_json(*c.crdt_update));
      // This is a view into the case's own bytes, which live until the end of the test.
      given_update = *c.crdt_update;
    }
    EXPECT_EQ(serialize::propvals_to_json_qd_text(c.propvals, c.id, "https://base", true, given_update).value(),
              json_text(whole))
        << c.name;

    // The canonical form, from the members other than the documents.
    json::Object members;
    // Documents are held apart from the other members, because the writer under test takes the two
    // lists separately and merges them itself. The case's id and given update play no part in this
    // half.
    std::vector<serialize::CrdtDocMember> docs;
    for (const auto& [property, value] : c.propvals) {
      if (value.kind() == Value::Kind::CrdtDoc)
        docs.push_back({property, value.as_bytes()});
      else
        members.push_back({property, serialize::val_to_json_value(value, "https://base", true).value()});
    }
    // The reference gets its own copy of the members. The documents are added to that copy, so the
    // list passed to the writer below stays without them.
    json::Value reference(members);
    for (const auto& doc : docs)
      json::put_sorted(reference.as_object(), std::string(doc.name), serialize::crdt_doc_json(doc.bytes));
    // The text starts out non-empty to show that the writer appends and leaves what is already
    // there.
    std::string canonical = "prefix";
    ASSERT_TRUE(serialize::append_object_text(canonical, members, docs, serialize::TextForm::canonical)) << c.name;
    EXPECT_EQ(canonical, "prefix" + json::to_canonical(reference).value()) << c.name;
  }
}

}  // namespace
}  // namespace quillet
