/*
 * Pins the binary and the tagged JSON encodings of property values. Expected bytes are written as
 * readable specs, turned into Bytes by one helper, and compared with what the writer produces
 * before being read back. Further tests feed the readers forms the writer does not produce, broken
 * records and nesting at the exact limits. Global operator new is replaced for the whole program
 * so that one test can measure how much memory a read requests; the two variables it shares with
 * that test are plain globals, so measuring assumes a single thread.
 */
#include "quillet/serialize/msgpack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>

// The largest single allocation made while `watching` is set: a reader must
// not size its buffers by lengths the input only declares.
namespace {
// Off by default, so allocations by the test framework and by other tests are not counted.
bool watching = false;
std::size_t largest_allocation = 0;
}  // namespace

// The replacement pair allocates with malloc and frees with free, which GCC
// cannot tell from a mismatch once both are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (watching) largest_allocation = std::max(largest_allocation, size);
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced too, because the compiler may call either one for memory that
// came from malloc.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quillet::msgpack {
namespace {

// Hex text with quoted ASCII runs: 81 a7 "Integer" 05.
Bytes bytes_of(std::string_view spec) {
  Bytes out;
  size_t i = 0;
  while (i < spec.size()) {
    if (spec[i] == ' ') {
      ++i;
    } else if (spec[i] == '"') {
      // The closing quote must be present. The run is copied without its quotes, and no length is
      // added: the spec spells it out beforehand, as a7 does for the 7 letters of Integer.
      size_t end = spec.find('"', i + 1);
      out.insert(out.end(), spec.begin() + static_cast<long>(i) + 1, spec.begin() + static_cast<long>(end));
      i = end + 1;
    } else {
      // Takes exactly two hex digits, so a7 becomes the byte 167; a single digit has to be written
      // with its leading zero.
      out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(spec.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

Bytes record(const Value& v) {
  Bytes out;
  write_value(out, v);
  return out;
}

// Byte equality matters because stored records have to stay readable. A value is a one-entry map
// (81) from variant name to payload. Integers take the shortest form: 127 is 7f, 128 needs cc 80,
// -32 is e0 and -33 needs d0 df. Floats keep eight bytes even for 2.0, so they do not turn into
// integers. CrdtDoc is an array of numbers, which is why 255 costs two bytes, and localized texts
// come out sorted by tag.
TEST(MsgPack, ExamplesByteForByte) {
  const std::pair<Value, const char*> cases[] = {
      {Value::integer(5), R"(81 a7 "Integer" 05)"},
      {Value::integer(-1), R"(81 a7 "Integer" ff)"},
      {Value::integer(300), R"(81 a7 "Integer" cd 01 2c)"},
      {Value::timestamp(1LL << 40), R"(81 a9 "Timestamp" cf 00 00 01 00 00 00 00 00)"},
      {Value::float_value(1.5), R"(81 a5 "Float" cb 3f f8 00 00 00 00 00 00)"},
      {Value::float_value(2.0), R"(81 a5 "Float" cb 40 00 00 00 00 00 00 00)"},
      {Value::boolean(true), R"(81 a7 "Boolean" c3)"},
      {Value::string("hi"), R"(81 a6 "String" a2 68 69)"},
      {Value::crdt_doc({0x01, 0xff}), R"(81 a7 "CrdtDoc" 92 01 cc ff)"},
      {Value::unsupported({"x", "d"}), R"(81 ab "Unsupported" 92 a1 78 a1 64)"},
      {Value::nested_resource(SubResource(PropVals{})), R"(81 ae "NestedResource" 81 a6 "Nested" 80)"},
      {Value::integer(127), R"(81 a7 "Integer" 7f)"},
      {Value::integer(128), R"(81 a7 "Integer" cc 80)"},
      {Value::integer(-32), R"(81 a7 "Integer" e0)"},
      {Value::integer(-33), R"(81 a7 "Integer" d0 df)"},
      {Value::integer(65536), R"(81 a7 "Integer" ce 00 01 00 00)"},
      {Value::integer(INT64_MIN), R"(81 a7 "Integer" d3 80 00 00 00 00 00 00 00)"},
      {Value::quillet_url(Subject::from_raw("quillet:a?drive=quillet:d")),
       R"(81 aa "QuilletUrl" b9 "quillet:a?drive=quillet:d")"},
      {Value::localized_text({{"nl", "b"}, {"en", "a"}}), R"(81 ad "LocalizedText" 82 a2 "en" a1 "a" a2 "nl" a1 "b")"},
      {Value::json(*parse_json(R"({"b":[null,-2],"a":true})")), R"(81 a4 "Json" 82 a1 "a" c3 a1 "b" 92 c0 fe)"},
      {Value::resource_array({SubResource::from_text("/a")}),
       R"(81 ad "ResourceArray" 91 81 a7 "Subject" ab "internal:/a")"},
  };
  for (const auto& [value, spec] : cases) {
    EXPECT_EQ(record(value), bytes_of(spec)) << spec;
    auto back = read_value(bytes_of(spec));
    // Stops here on failure, since the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << spec << ": " << back.error().message;
    EXPECT_EQ(*back, value) << spec;
  }
  Bytes empty;
  write_propvals(empty, {});
  EXPECT_EQ(empty, bytes_of("80"));
  EXPECT_TRUE(read_propvals(empty)->empty());
}

// Input the reader accepts although the writer produces something else. The variant may be given
// by index, with 2 standing for Integer, or by a name sent as a byte string. Integers and 32-bit
// floats are widened to Float, byte strings serve as text or as CrdtDoc content, and a NaN inside
// Json becomes null. Unsupported may arrive as a map keyed by field name or position, with unknown
// fields skipped.
TEST(MsgPack, LenientReadsAccepted) {
  const std::pair<const char*, Value> cases[] = {
      {R"(81 02 05)", Value::integer(5)},
      {R"(81 a5 "Float" 05)", Value::float_value(5.0)},
      {R"(81 a5 "Float" ca 3f c0 00 00)", Value::float_value(1.5)},
      {R"(81 ad "ResourceArray" c4 00)", Value::resource_array({})},
      {R"(81 a7 "CrdtDoc" c4 02 01 ff)", Value::crdt_doc({0x01, 0xff})},
      {R"(81 a6 "String" c4 02 "hi")", Value::string("hi")},
      {R"(81 c4 06 "String" a0)", Value::string("")},
      {R"(81 a4 "Json" cb 7f f8 00 00 00 00 00 00)", Value::json(json::Value())},
      {R"(81 ab "Unsupported" 83 a8 "datatype" a1 "d" a5 "value" a1 "x" a5 "extra" 01)",
       Value::unsupported({"x", "d"})},
      {R"(81 ab "Unsupported" 82 00 a1 "x" 01 a1 "d")", Value::unsupported({"x", "d"})},
  };
  for (const auto& [spec, value] : cases) {
    auto back = read_value(bytes_of(spec));
    ASSERT_TRUE(back.has_value()) << spec << ": " << back.error().message;
    EXPECT_EQ(*back, value) << spec;
  }
}

// Only a fragment of each message is matched. Several rows sit right beside accepted input: index
// 02 is fine but the same number as d0 02 is not, index 16 is one past the last variant, and an
// empty byte string passes as a ResourceArray while one with content fails. The integer cf 80 00
// and so on is 2^63, one more than a signed 64-bit value holds, and cd 01 00 is 256, too large for
// a byte.
TEST(MsgPack, RefusedRecords) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(81 d0 02 05)", "variant identifier"},
      {R"(81 10 05)", "variant index 0 <= i < 16"},
      {R"(82 a7 "Integer" 05 a7 "Integer" 05)", "length"},
      {R"(a7 "Integer")", "unit variant"},
      {R"(81 a7 "integer" 05)", "unknown variant `integer`"},
      {R"(81 a7 "Integer" cb 3f f8 00 00 00 00 00 00)", "invalid type"},
      {R"(81 a7 "Integer" cf 80 00 00 00 00 00 00 00)", "invalid value"},
      {R"(81 a7 "Integer" a1 "x")", "marker"},
      {R"(81 ad "ResourceArray" c4 01 00)", "invalid type"},
      {R"(81 a7 "CrdtDoc" 92 01 cd 01 00)", "invalid value"},
      {R"(81 ab "Unsupported" 91 a1 "x")", "struct UnsupportedValue with 2 elements"},
      {R"(81 ab "Unsupported" 93 a1 "x" a1 "d" a1 "y")", "length"},
      {R"(81 ab "Unsupported" 81 a5 "value" a1 "x")", "missing field `datatype`"},
      {R"(81 ab "Unsupported" 82 a5 "value" a1 "x" a5 "value" a1 "y")", "duplicate field `value`"},
      {R"(81 a6 "String" a1 ff)", "utf-8"},
      {R"(81 a6 "String" c4 01 ff)", "utf-8"},
      {R"(81 a7 "Boolean" c0)", "invalid type"},
      {R"(81 a6 "String" a5 "ab")", "end of file"},
      {R"(81 a6 "String" c1)", "marker"},
      {R"(81 a4 "Json" 81 01 c0)", "invalid type"},
      {R"(81 a4 "Json" c7 01 00 00)", "marker"},
  };
  for (const auto& [spec, fragment] : cases) {
    auto back = read_value(bytes_of(spec));
    ASSERT_FALSE(back.has_value()) << spec;
    EXPECT_NE(back.error().message.find(fragment), std::string::npos) << spec << ": " << back.error().message;
  }
}

TEST(MsgPack, DeclaredLengthsReserveNoMoreThanTheInputHolds) {
  // 14 bytes declaring a byte string of 4 GiB - 1 elements.
  const Bytes input = bytes_of(R"(81 a7 "CrdtDoc" dd ff ff ff ff)");
  // Reset first, so that a previous measurement cannot carry over.
  largest_allocation = 0;
  watching = true;
  auto back = read_value(input);
  // Switched off before the assertions, because building their messages allocates as well.
  watching = false;
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().message, "unexpected end of file");
  // Reserving by the declared count would request gigabytes; the bound leaves room for small
  // buffers and the error text.
  EXPECT_LE(largest_allocation, 1024u);
}

TEST(MsgPack, PropertyMapsRoundTripAndKeepLaterDuplicate) {
  PropVals map{{"https://p/a", Value::integer(1)},
               {"https://p/b", Value::resource_array({SubResource(PropVals{{"https://p/n", Value::boolean(false)}}),
                                                     SubResource::from_text("did:qd:x")})},
               {"https://p/c", Value::float_value(-0.25)}};
  Bytes out;
  write_propvals(out, map);
  out.push_back(0xc1);  // bytes after the record are not examined
  size_t used = 0;
  auto back = read_propvals(out, &used);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, map);
  // The reader reports how many bytes it consumed, so a caller can continue after the record; the
  // extra c1 byte is left out of the count.
  EXPECT_EQ(used, out.size() - 1);

  // A map that names p twice is not an error, and the second value replaces the first.
  auto twice = read_propvals(bytes_of(R"(82 a1 "p" 81 a7 "Integer" 01 a1 "p" 81 a7 "Integer" 02)"));
  EXPECT_EQ(twice->at("p"), Value::integer(2));
}

TEST(MsgPack, DepthBudget) {
  // Builds exactly `arrays` nested arrays: each 91 opens an array of one element and the final 90
  // is the empty innermost one. The count must be at least 1.
  auto nested_json = [](int arrays) {
    Bytes b = bytes_of(R"(81 a1 "p" 81 a4 "Json")");
    for (int i = 0; i < arrays - 1; ++i) b.push_back(0x91);
    b.push_back(0x90);
    return b;
  };
  // The property map and the variant map add two levels, so 1022 arrays make 1024 nested
  // containers, which is the deepest accepted; one more is refused.
  EXPECT_TRUE(read_propvals(nested_json(1022)).has_value());
  auto deep = read_propvals(nested_json(1023));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "depth limit exceeded");
}

TEST(TaggedJson, ReadsAndRefuses) {
  // Surrounding spaces are allowed, a whole number is accepted for Float, and the unknown member z
  // of Unsupported is skipped.
  auto ok = propvals_from_tagged_json(R"( {"p":{"Float":1},"q":{"NestedResource":{"Subject":"x"}},
      "r":{"Unsupported":{"datatype":"d","value":"v","z":1}},"s":{"CrdtDoc":[1,255]}} )");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->at("p"), Value::float_value(1.0));
  EXPECT_EQ(ok->at("q"), Value::nested_resource(SubResource::from_text("x")));
  EXPECT_EQ(ok->at("r"), Value::unsupported({"v", "d"}));
  EXPECT_EQ(ok->at("s"), Value::crdt_doc({1, 255}));
  // Repeated names: a property keeps its later value, and so does a tag of a
  // localized text and a member of a Json payload (held sorted).
  auto repeated = propvals_from_tagged_json(
      R"({"p":{"Integer":1},"p":{"Integer":2},"t":{"LocalizedText":{"nl":"a","en":"b","nl":"c"}},)"
      R"("j":{"Json":{"b":1,"a":2,"b":3}}})");
  ASSERT_TRUE(repeated.has_value()) << repeated.error().message;
  EXPECT_EQ(repeated->at("p"), Value::integer(2));
  EXPECT_EQ(repeated->at("t"), Value::localized_text({{"en", "b"}, {"nl", "c"}}));
  EXPECT_EQ(repeated->at("j").to_string(), R"({"a":2,"b":3})");
  // Repeats are tolerated for property names but not for the variant tag or the fields of
  // Unsupported. Integer does not take 1.0, a value needs exactly one variant with a payload, and
  // text after the closing brace is an error.
  for (const char* bad : {R"({"p":{"Integer":1.0}})", R"({"p":{"Integer":5,"Float":1.0}})", R"({"p":"Integer"})",
                          R"({"p":{"Integer":1}} x)", R"([1])", R"({"p":{"Integer":5,"Integer":6}})",
                          R"({"p":{"Unsupported":{"value":"a","datatype":"d","value":"b"}}})"})
    EXPECT_FALSE(propvals_from_tagged_json(bad).has_value()) << bad;

  auto nest = [](int depth) {  // depth counts every object and array
    std::string s = R"({"p":{"Json":)";
    // Two levels are already used by the outer objects, hence depth - 2 arrays.
    for (int i = 0; i < depth - 2; ++i) s += "[";
    for (int i = 0; i < depth - 2; ++i) s += "]";
    return s + "}}";
  };
  // 127 levels are accepted and 128 refused, a much lower limit than that of the binary reader.
  EXPECT_TRUE(propvals_from_tagged_json(nest(127)).has_value());
  EXPECT_FALSE(propvals_from_tagged_json(nest(128)).has_value());
}

// The tagged writer and reader agree: every kind written reads back equal,
// and at the reader's limits the writer refuses exactly where the reader
// refuses the same text.
TEST(TaggedJson, WriterAndReaderAgree) {
  // One property for each kind, with content that strains the writer: the lowest integer, an empty
  // string, a quote that needs escaping, a non-ASCII letter and a very long text.
  PropVals all{{"a", Value::quillet_url(Subject::from_raw("quillet:x"))},
               {"b", Value::date("2024-01-02")},
               {"c", Value::integer(INT64_MIN)},
               {"d", Value::float_value(-0.5)},
               {"e", Value::markdown("*\u00e9*")},
               {"f", Value::resource_array({SubResource::from_text("/r"), SubResource(PropVals{})})},
               {"g", Value::slug("s")},
               {"h", Value::string("")},
               {"i", Value::timestamp(1)},
               {"j", Value::nested_resource(SubResource(PropVals{{"k", Value::boolean(false)}}))},
               {"k", Value::boolean(true)},
               {"l", Value::uri("https://u.test/?q=\"")},
               {"m", Value::json(json::Value(json::Array{json::Value(1.5), json::Value(), json::Value("x")}))},
               {"n", Value::crdt_doc({0, 9, 255})},
               {"o", Value::localized_text({{"en", "a"}, {"nl", "b"}})},
               {"p", Value::unsupported({"v", "https://d.test"})},
               {"q", Value::string(std::string(70000, 'z'))}};
  auto text = propvals_to_tagged_json(all);
  ASSERT_TRUE(text) << text.error().message;
  auto back = propvals_from_tagged_json(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, all);
  EXPECT_EQ(propvals_to_tagged_json(PropVals{}).value(), "{}");

  // {"p": {"Json": [[...]]}}: the map and the variant take two levels.
  auto arrays = [](int n) {
    // Starts from one empty array and wraps it n - 1 times, so n must be at least 1 and matches
    // the n brackets of text_of.
    json::Value v{json::Array{}};
    for (int i = 1; i < n; ++i) v = json::Value(json::Array{std::move(v)});
    return PropVals{{"p", Value::json(std::move(v))}};
  };
  auto text_of = [](int n) {
    return R"({"p":{"Json":)" + std::string(n, '[') + std::string(n, ']') + "}}";
  };
  // With the two outer levels these are depths 127 and 128, either side of the reader's limit.
  for (int n : {125, 126}) {
    auto written = propvals_to_tagged_json(arrays(n));
    auto read = propvals_from_tagged_json(text_of(n));
    // If the writer went deeper than the reader, it could store text that nobody can load again.
    ASSERT_EQ(written.has_value(), read.has_value()) << n;
    if (written) {
      EXPECT_EQ(*written, text_of(n));
      EXPECT_EQ(*read, arrays(n));
    } else {
      EXPECT_EQ(written.error().message, "recursion limit exceeded");
      EXPECT_NE(read.error().message.find("recursion limit exceeded"), std::string::npos);
    }
  }
  // c3 opens a two-byte UTF-8 sequence, but an opening parenthesis is not a continuation byte, so
  // the string is not valid UTF-8.
  const char* bad = "\xc3(";
  // Tries the broken text as a property name, as a string and inside a localized text, since each
  // has to be checked on writing.
  for (const PropVals& map : {PropVals{{bad, Value::integer(1)}}, PropVals{{"p", Value::string(bad)}},
                              PropVals{{"p", Value::localized_text({{"en", bad}})}}}) {
    auto written = propvals_to_tagged_json(map);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "invalid unicode code point");
  }
  // The reader refuses the same bytes, so both sides agree here too.
  EXPECT_FALSE(propvals_from_tagged_json(R"({"p":{"String":")" + std::string(bad) + R"("}})"));
}

}  // namespace
}  // namespace quillet::msgpack
