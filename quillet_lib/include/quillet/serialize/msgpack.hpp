#pragma once
// Module serialize: the MessagePack reader, writer and cursor, and tagged
// JSON. May use model/ and every module beneath it.
//
// MessagePack record forms of values, resource-array elements, unsupported
// values and property maps, written byte for byte in the shortest forms (a
// variant is a one-entry map from its name to its payload, structures are
// positional arrays, byte strings arrays of small integers), and read with the
// lenient rules: variant indexes, bin items for text, the map form of
// structures, integers for floats, and a budget of 1024 nesting levels.
// Also the reader of the tagged JSON form of property maps.

#include <cstdint>
#include <span>
#include <string_view>

#include "quillet/base/errors.hpp"
#include "quillet/model/values.hpp"

namespace quillet::msgpack {

// Primitive writer, appending to a byte buffer; every header in its
// shortest form, multi-byte numbers big-endian.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void nil() { out_.push_back(0xc0); }
  void boolean(bool b) { out_.push_back(b ? 0xc3 : 0xc2); }
  void uint(std::uint64_t v);
  // Non-negative values use the unsigned forms.
  void sint(std::int64_t v);
  void f64(double v);
  void str(std::string_view s);
  void array_header(std::uint32_t n);
  void map_header(std::uint32_t n);

 private:
  void be(std::uint64_t v, int bytes);
  Bytes& out_;
};

void write_value(Bytes& out, const Value& value);
void write_sub_resource(Bytes& out, const SubResource& item);
void write_unsupported(Bytes& out, const UnsupportedValue& value);
void write_propvals(Bytes& out, const PropVals& map);

// Each reader reads one record from the front of the bytes; whatever follows
// is not looked at. `consumed`, when given, receives the record's length.
// Errors are OtherErrors carrying the codec's description.
Result<Value> read_value(std::span<const std::uint8_t> bytes, std::size_t* consumed = nullptr);
Result<SubResource> read_sub_resource(std::span<const std::uint8_t> bytes, std::size_t* consumed = nullptr);
Result<UnsupportedValue> read_unsupported(std::span<const std::uint8_t> bytes, std::size_t* consumed = nullptr);
Result<PropVals> read_propvals(std::span<const std::uint8_t> bytes, std::size_t* consumed = nullptr);

// Reads a whole JSON text as a property map of tagged values:
// {"https://p": {"Integer": 5}, ...}. Nesting is limited to 127 levels.
Result<PropVals> propvals_from_tagged_json(std::string_view text);
// The compact tagged JSON text of a map, which that reader reads back as an
// equal map. What the reader would refuse is refused here first: nesting past
// 127 levels ("recursion limit exceeded"), text that is not UTF-8 ("invalid
// unicode code point") and floats that JSON cannot hold.
Result<std::string> propvals_to_tagged_json(const PropVals& map);

}  // namespace quillet::msgpack
