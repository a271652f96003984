// Byte-exact stored forms of the query machinery: watched-query encodings and
// their readers, atom and member keys, and sort segments.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "quillet/query/index_keys.hpp"
#include "quillet/query/query_filter.hpp"
#include "quillet/base/urls.hpp"

namespace quillet {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}
// A view without a copy, so the string has to outlive the span. A temporary passed straight into a
// call lasts to the end of that full expression, which some calls below rely on.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
const std::string kName = std::string(urls::VOCABULARY_ORIGIN) + "/properties/name";

TEST(QueryFilterEncoding, GoldenBytesAndIdentity) {
  QueryFilter empty{{}, std::nullopt, Subject::from_raw("internal:/x")};
  ASSERT_EQ(empty.drive.to_string().size(), 11u);
  // The drive comes first, as a four-byte little-endian length and its text. A MessagePack array
  // of two follows: the filter list, here empty, and the sort property, here nil.
  EXPECT_EQ(empty.encode().value(), bytes({0x0b, 0, 0, 0}) + "internal:/x" + bytes({0x92, 0x90, 0xc0}));

  // A term with a property, no value and StartsWith.
  Bytes term;
  // A term is an array of property, value and operator. The operator is written by its full name,
  // ten bytes long, so the stored form does not hang on the enum's numbering.
  query_terms::write_prop_val(term, PropVal{"p", std::nullopt, FilterOperator::StartsWith});
  EXPECT_EQ(std::string(term.begin(), term.end()), bytes({0x93, 0xa1, 'p', 0xc0, 0xaa}) + "StartsWith");

  Query q = Query::new_prop_val(kName, "V");
  q.drive = Subject::from_raw("https://d.test");
  auto filter = QueryFilter::try_from_query(q).value();
  ASSERT_EQ(filter.filters.size(), 1u);
  EXPECT_EQ(filter.filters[0], (PropVal{kName, Value::string("V"), FilterOperator::Equal}));
  // Bounds, paging and direction stay out of the identity; term order does not.
  Query paged = q;
  paged.start_val = Value::integer(3);
  paged.limit = 10;
  paged.sort_desc = true;
  // One id therefore serves the different pages and ranges of a query, and members_key puts such
  // an id at the front of its keys.
  EXPECT_EQ(QueryFilter::try_from_query(paged).value().id().value(), filter.id().value());
  Query two = q;
  two.filters.push_back(PropVal{"https://p.test/a", std::nullopt, FilterOperator::Equal});
  auto swapped = QueryFilter::try_from_query(two).value();
  std::swap(swapped.filters[0], swapped.filters[1]);
  EXPECT_NE(swapped.id().value(), QueryFilter::try_from_query(two).value().id().value());

  Query no_drive = Query::new_prop_val(kName, "V");
  EXPECT_EQ(QueryFilter::try_from_query(no_drive).error().message,
            "Indexed queries require a drive scope. Set Query::drive to the drive Subject.");
}

TEST(QueryFilterEncoding, RoundTripsEveryOperator) {
  // Seven matches the bound the reader states in its error, 0 <= i < 7. An operator added to the
  // enum is not covered until this number grows.
  for (int op = 0; op < 7; ++op) {
    QueryFilter f{{PropVal{kName, Value::integer(-4), static_cast<FilterOperator>(op)},
                   PropVal{std::nullopt, std::nullopt, FilterOperator::Equal}},
                  "https://p.test/sort",
                  Subject::from_raw("https://d.test/drive?x=1")};
    std::string encoded = f.encode().value();
    // Decoding stops at the end of the second part, so bytes after it are ignored and do not make
    // the record fail.
    auto back = QueryFilter::from_bytes(encoded + "stray").value();
    EXPECT_EQ(back.filters, f.filters);
    EXPECT_EQ(back.sort_by, f.sort_by);
    EXPECT_EQ(back.drive.to_string(), f.drive.to_string());
  }
}

TEST(QueryFilterDecoding, Refusals) {
  // The reader needs four length bytes, then as many drive bytes as they promise, then valid UTF-8
  // in the drive. Here three bytes cannot hold the length; in the next check a length of 10 is
  // followed by just five bytes.
  EXPECT_EQ(QueryFilter::from_bytes(bytes({1, 2, 3})).error().message,
            "QueryFilter bytes too short to contain drive length");
  EXPECT_EQ(QueryFilter::from_bytes(bytes({10, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'})).error().message,
            "QueryFilter bytes truncated before drive_bytes");
  EXPECT_EQ(QueryFilter::from_bytes(bytes({1, 0, 0, 0, 0xff, 0x92, 0x90, 0xc0})).error().message,
            "QueryFilter drive is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  std::string head = bytes({1, 0, 0, 0}) + "d";
  struct Case {
    std::string rest;
    std::string message;  // empty: reads
  };
  // The rest may be an array in field order or a map keyed by name or index. In a map, sort_by may
  // be absent and an unknown key is skipped with its value, but filters is required. A byte string
  // is read as a sequence of its bytes: one holding 0x2a offers 42 where the filter list belongs.
  // A term array may end after the value, but not after the property.
  const Case cases[] = {
      {bytes({0x92, 0x90, 0xc0}), ""},
      {bytes({0x91, 0x90}), "invalid length 1, expected struct QueryFilterRestOwned with 2 elements"},
      {bytes({0x93, 0x90, 0xc0, 0xc0}), "invalid length 3, expected 2 elements in sequence"},
      {bytes({0x81, 0xa7}) + "filters" + bytes({0x90}), ""},
      {bytes({0x81, 0xa7}) + "sort_by" + bytes({0xc0}), "missing field `filters`"},
      {bytes({0x82, 0x00, 0x90, 0x01, 0xc0}), ""},
      {bytes({0x82, 0xa7}) + "filters" + bytes({0x90, 0xa1, 'x', 0x92, 0x01, 0x02}), ""},
      {bytes({0x82, 0xa7}) + "filters" + bytes({0x90, 0xa7}) + "filters" + bytes({0x90}),
       "duplicate field `filters`"},
      {bytes({0xc0}), "invalid type: unit, expected struct QueryFilterRestOwned"},
      {bytes({0xc4, 0x00}), "invalid length 0, expected struct QueryFilterRestOwned with 2 elements"},
      {bytes({0xc4, 0x01, 0x2a}), "invalid type: integer `42`, expected a sequence"},
      {bytes({0xc4, 0x2f}), "unexpected end of file"},
      {bytes({0x92, 0x91, 0x91, 0xa1, 'p'}), "invalid length 1, expected struct PropVal with 3 elements"},
      {bytes({0x92, 0x91, 0x94, 0xa1, 'p', 0xc0, 0xa2, 'e', 'q', 0xc0}),
       "invalid length 4, expected 3 elements in sequence"},
      {bytes({0x92, 0x91, 0x92, 0xc0, 0xc0, 0xc0}), ""},
      {bytes({0x92, 0x91, 0x93, 0xc0, 0xc0, 0x07, 0xc0}),
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {bytes({0x92, 0x91, 0x93, 0xc0, 0xc0, 0xa5, 'E', 'Q', 'U', 'A', 'L', 0xc0}),
       "unknown variant `EQUAL`, expected one of `Equal`, `eq`, `GreaterThan`, `gt`, `GreaterThanOrEqual`, `gte`, "
       "`LessThan`, `lt`, `LessThanOrEqual`, `lte`, `StartsWith`, `starts_with`, `Contains`, `contains`"},
      {bytes({0x92, 0x91, 0x92}), "unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto read = QueryFilter::from_bytes(head + c.rest);
    if (c.message.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error().message;
    } else {
      ASSERT_FALSE(read.has_value()) << c.message;
      EXPECT_EQ(read.error().message, "Error decoding QueryFilter rest: " + c.message);
    }
  }
  // Deep nesting ends in an error rather than recursion without bound.
  std::string deep = bytes({0x92, 0x91, 0x93, 0xc0, 0xc0, 0x81, 0xa1, 'x'});
  // Five thousand nested arrays with nothing inside the last: the input is both deep and cut
  // short, so just the failure is required, not its wording.
  for (int i = 0; i < 5000; ++i) deep += bytes({0x91});
  EXPECT_FALSE(QueryFilter::from_bytes(head + deep).has_value());
}

TEST(PropValReader, MapFormsAndOperators) {
  auto map = bytes({0x82, 0xa8}) + "operator" + bytes({0xa2, 'g', 't', 0xa8}) + "property" + bytes({0xa1, 'p'});
  EXPECT_EQ(query_filter::read_prop_val(span_of(map)).value(),
            (PropVal{"p", std::nullopt, FilterOperator::GreaterThan}));
  // The unknown key zzz is skipped along with its value 5, and a missing operator falls back to
  // Equal.
  auto other = bytes({0x82, 0xa8}) + "property" + bytes({0xa1, 'p', 0xa3, 'z', 'z', 'z', 0x05});
  EXPECT_EQ(query_filter::read_prop_val(span_of(other)).value(), (PropVal{"p", std::nullopt, FilterOperator::Equal}));
  auto twice = bytes({0x82, 0xa5}) + "value" + bytes({0xc0, 0xa5}) + "value" + bytes({0xc0});
  EXPECT_EQ(query_filter::read_prop_val(span_of(twice)).error().message, "duplicate field `value`");
  // An operator may also be given by position, counted from zero in the order the error text above
  // lists them: 4 is LessThanOrEqual. Moving an entry would change what such stored records mean.
  auto indexed = bytes({0x93, 0xc0, 0xc0, 0x04});
  EXPECT_EQ(query_filter::read_prop_val(span_of(indexed)).value().op, FilterOperator::LessThanOrEqual);
  auto named = bytes({0x93, 0xc0, 0xc0, 0xab}) + "starts_with";
  EXPECT_EQ(query_filter::read_prop_val(span_of(named)).value().op, FilterOperator::StartsWith);
  auto unit_map = bytes({0x93, 0xc0, 0xc0, 0x81, 0x06, 0xc0});
  EXPECT_EQ(query_filter::read_prop_val(span_of(unit_map)).value().op, FilterOperator::Contains);

  // The whole record, as plugin triggers hold it.
  auto record = bytes({0x93, 0x90, 0xc0, 0xa1, 'd'});
  // Here the drive is the third field of the record, unlike the encoded form above, where it
  // stands in front with its own length.
  EXPECT_EQ(query_filter::read_record(span_of(record)).value().drive.to_string(),
            Subject::from_raw("d").to_string());
  EXPECT_EQ(query_filter::read_record(span_of(bytes({0x92, 0x90, 0xc0}))).error().message,
            "invalid length 2, expected struct QueryFilter with 3 elements");
  EXPECT_EQ(query_filter::read_record(span_of(bytes({0x81, 0xa7}) + "filters" + bytes({0x90}))).error().message,
            "missing field `drive`");
}

std::string hex_of(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// The first byte tells the kind of value and so orders the kinds: none, boolean, number, text.
// Plain byte comparison then works across kinds as well as within one.
TEST(SortSegment, GoldenBytesAndOrder) {
  using query_index::encode_sort_value;
  struct Case {
    std::optional<Value> value;
    std::string hex;
  };
  // A number is an eight-byte big-endian double with the sign bit flipped when positive and every
  // bit inverted when negative, so byte order follows numeric order: 1.5 is 3F F8 and becomes BF
  // F8, while -1 is BF F0 and becomes 40 0F, then FF bytes. Integer, float and timestamp 1 share
  // one form. Text is lowercased, and a zero byte becomes 00 FF so that it cannot pass for the two
  // zeros that end a segment in a member key.
  const Case cases[] = {
      {std::nullopt, "05"},
      {Value::boolean(true), "10 01"},
      {Value::integer(0), "20 80 00 00 00 00 00 00 00"},
      {Value::integer(-1), "20 40 0F FF FF FF FF FF FF"},
      {Value::float_value(1.5), "20 BF F8 00 00 00 00 00 00"},
      {Value::timestamp(1), "20 BF F0 00 00 00 00 00 00"},
      {Value::float_value(1.0), "20 BF F0 00 00 00 00 00 00"},
      {Value::float_value(-0.0), "20 7F FF FF FF FF FF FF FF"},
      {Value::string(std::string("Ab\0c", 4)), "30 61 62 00 FF 63"},
      {Value::string("\xc3\x89T\xc3\x89"), "30 C3 A9 74 C3 A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_of(encode_sort_value(c.value)), c.hex);

  EXPECT_EQ(encode_sort_value(Value::string(std::string(121, 'a'))).size(), 121u);
  std::string split = std::string(119, 'a') + "\xc3\xa9";  // bytes 120 and 121 form one character
  // Text is cut to 120 bytes, but a cut there would leave half a character, so that character is
  // dropped whole: 119 letters and the tag make 120.
  EXPECT_EQ(encode_sort_value(Value::string(split)).size(), 120u);
  // std::string compares as unsigned bytes, which these keys need, since 7F must come before 80.
  // Negative zero gets its own key, just below zero, though the two are numerically equal.
  EXPECT_LT(encode_sort_value(Value::float_value(-0.0)), encode_sort_value(Value::integer(0)));
  EXPECT_LT(encode_sort_value(Value::float_value(-INFINITY)), encode_sort_value(Value::integer(-5)));
  EXPECT_LT(encode_sort_value(Value::integer(5)), encode_sort_value(Value::string("0")));
}

TEST(AtomKeys, LayoutsAndReaders) {
  IndexAtom atom{Subject::from_raw("https://d.test/r"), kName, "hello", "hello"};
  const std::string sep = "\xff";
  // The separator 0xff cannot occur in valid UTF-8, so it cannot be confused with text in a part.
  // The sort part is left empty when it equals the value, as here, and the reader fills it in
  // again. In these literals the letter after \x01 must not be a hex digit, or the escape would
  // swallow it.
  EXPECT_EQ(query_index::propvalsub_key(atom), "\x01name" + sep + "hello" + sep + sep + "https://d.test/r");
  EXPECT_EQ(query_index::valpropsub_key(atom), "hello" + sep + "\x01name" + sep + sep + "https://d.test/r");
  IndexAtom sorted = atom;
  sorted.sort_value = "other";
  EXPECT_EQ(query_index::propvalsub_key(sorted), "\x01name" + sep + "hello" + sep + "other" + sep + "https://d.test/r");

  EXPECT_EQ(query_index::prop_val_sub_key_to_index_atom(query_index::propvalsub_key(atom), std::nullopt).value(), atom);
  EXPECT_EQ(query_index::val_prop_sub_key_to_index_atom(query_index::valpropsub_key(sorted)).value(), sorted);
  EXPECT_EQ(query_index::property_from_key_part("https://x.test/p").value(), "https://x.test/p");
  EXPECT_EQ(query_index::property_key_part(std::string(urls::VOCABULARY_ORIGIN) + "/properties/sortOrder"),
            "\x01sortOrder");

  // Too few parts gives the general message. Bad text is named by its part, and the property is
  // checked early: the fourth key also lacks parts, yet the error is about the property.
  const std::pair<std::string, std::string> refusals[] = {
      {"\x01name", "Invalid key for prop_val_sub_index"},
      {"\x01name" + sep + "v", "Invalid key for prop_val_sub_index"},
      {"\x01name" + sep + "\xc3" + sep + sep + "s", "Can't parse ref_val into string"},
      {"\x01\xc3" + sep, "Can't parse prop into string"},
      {"\x01name" + sep + "v" + sep + sep + "\xc3", "Can't parse subject into string"},
  };
  for (const auto& [key, message] : refusals)
    EXPECT_EQ(query_index::prop_val_sub_key_to_index_atom(key, std::nullopt).error().message, message);

  // A walk over one prefix checks the prefix's whole parts once; every part
  // past them, or cut by the end of the checked run, is still checked.
  const std::string name = "\x01name" + sep;
  // The name prefix is six bytes long. With 8 bytes checked, the bad value and its separator are
  // both covered and pass; with 7 the run ends before that separator, so the value is still
  // examined.
  const struct {
    std::string key;
    std::size_t checked;
    std::string message;  // empty: split without error
  } walks[] = {
      {name + "\xc3" + sep + sep + "s", name.size(), "Can't parse ref_val into string"},
      {name + "\xc3" + sep + sep + "s", name.size() + 2, ""},
      {name + "\xc3" + sep + sep + "s", name.size() + 1, "Can't parse ref_val into string"},
      {"\x01\xc3" + sep + "v" + sep + sep + "s", 3, ""},
      {name + "v" + sep + "\xc3" + sep + "s", name.size() + 3, "Can't parse sort_val into string"},
      {name + "v" + sep + sep + "\xc3", name.size() + 2, "Can't parse subject into string"},
  };
  for (const auto& w : walks) {
    auto parts = query_index::split_prop_val_sub_key(w.key, w.checked);
    EXPECT_EQ(parts ? std::string() : parts.error().message, w.message) << w.key.size() << " " << w.checked;
  }

  for (std::string_view ref : {"http://a b", "http:/x.test", "https://a\u00a0b", "plain text", "http:/", "quillet"})
    EXPECT_FALSE(query_index::is_reference_value(ref)) << ref;
  for (std::string_view ref : {"internal:", "https://a.test", "quillet:abc", "did:qd:abc"})
    EXPECT_TRUE(query_index::is_reference_value(ref)) << ref;
}

TEST(MembersKey, BuildAndParse) {
  QueryId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  std::string prefix(reinterpret_cast<const char*>(id.data()), id.size());
  std::string key = query_index::members_key(id, query_index::encode_sort_value(Value::string("a")), "did:qd:xyz");
  // After the id come the sort segment, two zero bytes and the subject, which is stored as
  // quillet: even when given as did:qd:.
  EXPECT_EQ(key, prefix + bytes({0x30, 'a', 0, 0}) + "quillet:xyz");
  auto parsed = query_index::parse_members_key(key).value();
  EXPECT_EQ(parsed.id, id);
  EXPECT_EQ(parsed.sort_segment, bytes({0x30, 'a'}));
  EXPECT_EQ(parsed.subject, "quillet:xyz");
  EXPECT_EQ(query_index::parse_members_key(prefix + bytes({0x05, 0, 0})).value().subject, "");

  // The tag matters for finding the terminator: a number may hold zeros itself, as integer 0 does
  // with 80 and seven zeros, so a bare search for two zeros would cut it. In the text case 00 FF
  // is an escaped zero, and no terminator remains.
  const std::pair<std::string, std::string> refusals[] = {
      {prefix, "QueryMembers key too short"},
      {prefix + bytes({0x05}), "QueryMembers key: missing sort terminator"},
      {prefix + bytes({0x10, 0x01, 0x00}), "QueryMembers key: missing sort terminator"},
      {prefix + bytes({0x30, 0x61, 0x00, 0xff, 0x62}), "QueryMembers key: unterminated string sort segment"},
      {prefix + bytes({0x07, 0x00, 0x00}), "QueryMembers key: unknown sort tag 7"},
      {prefix + bytes({0x05, 0, 0, 0xc3}), "Can't parse subject in members_key: incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& [k, message] : refusals) EXPECT_EQ(query_index::parse_members_key(k).error().message, message);
}

}  // namespace
}  // namespace quillet
