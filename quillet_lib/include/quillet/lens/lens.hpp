#pragma once
// Module lens: lens transforms, their identity and the store's lens index.
// May use store/, resources/ and everything beneath them; commits/ checks a
// lens's identity through this module.
//
// Lenses: a lens makes values stored under one property (lensFrom) show up
// under another (lensTo), and back, through a small transform. This header
// gives the transform record, the conversions between typed values and the
// JSON values transforms work on, and the lens's content-addressed identity:
// "quillet:lens:" + BLAKE3 (derive-key mode) over the RFC 8785 form of
// {"from", "to", "transform"}.
//
// Results that merely do not apply (a transform on a value it has no rule
// for, a conversion without an answer) are no value, never errors.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "quillet/model/datatype.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/model/values.hpp"

namespace quillet {
class Resource;
}

namespace quillet::lens {

inline constexpr std::string_view LENS_FROM = QUILLET_VOCABULARY_ORIGIN "/properties/lensFrom";
inline constexpr std::string_view LENS_TO = QUILLET_VOCABULARY_ORIGIN "/properties/lensTo";
inline constexpr std::string_view LENS_TRANSFORM = QUILLET_VOCABULARY_ORIGIN "/properties/lensTransform";
inline constexpr std::string_view LENS_CLASS = QUILLET_VOCABULARY_ORIGIN "/classes/Lens";

// One of five operations on a JSON value, with its parameters.
class Transform {
 public:
  enum class Op : std::uint8_t { Rename, Wrap, Head, Map, Convert };

  // Reads {"op": ..., ...}; refuses unknown ops, fields that the op does not
  // take, and missing or ill-typed parameters, with the texts users see.
  static Result<Transform> parse(const json::Value& json);
  // The canonical JSON: members in key order, convert's "from" only when set.
  json::Value to_json() const;

  // The value to show under lensTo for a value under lensFrom.
  std::optional<json::Value> forward(const json::Value& input) const;
  // The value to show under lensFrom for a value under lensTo; never one
  // when has_backward() is false.
  std::optional<json::Value> backward(const json::Value& input) const;
  // False only for a map that sends two keys to one text.
  bool has_backward() const;

  Op op() const { return op_; }
  const std::map<std::string, std::string>& values() const { return values_; }  // map only
  const std::string& to() const { return to_; }                                   // convert only
  const std::optional<std::string>& from() const { return from_; }                // convert only

  friend bool operator==(const Transform&, const Transform&) = default;

 private:
  Op op_ = Op::Rename;
  std::map<std::string, std::string> values_;
  std::string to_;
  std::optional<std::string> from_;
};

// The JSON a lensTransform value holds: a Json value as it is, any other
// value's display text read as JSON (its reader's error otherwise).
Result<json::Value> transform_json(const Value& value);

// A JSON value as a typed value of the datatype, or of the type it implies
// when the datatype is absent or unknown.
std::optional<Value> json_to_value(const json::Value& json, const std::optional<DataType>& datatype);
// A typed value as the JSON a transform works on: the form the class
// constraints check (class_constraints::value_to_json), narrowed to what a
// transform takes. A whole Float gives an integer (as lens::number), so a
// convert to Integer takes it; a Json value and a resource array holding a
// nested resource give none, so they never feed a lens.
std::optional<json::Value> value_to_json(const Value& value);

// The building blocks of the transforms.
std::optional<json::Value> convert(const json::Value& json, std::string_view datatype_url);
// An integer when x is whole and within 2^53 - 1, else a float; none when not finite.
std::optional<json::Value> number(double x);
// A boolean, number or string as a one-element array.
std::optional<json::Value> wrap(const json::Value& json);
// A string (or each string of an array) through the map; other types have none.
std::optional<json::Value> map_value(const json::Value& json, const std::map<std::string, std::string>& map);

// "quillet:lens:" + 64 lower-case hex digits derived from the properties
// (identifier scheme canonicalised) and the transform's canonical JSON.
Result<std::string> lens_id(std::string_view from, std::string_view to, const json::Value& transform);
// Whether the identifier's hash part is exactly 64 lower-case hex digits.
bool is_lens_id(std::string_view id);
// Success when `id` is the identifier lens_id gives for the rest.
Status verify_lens_id(std::string_view id, std::string_view from, std::string_view to, const json::Value& transform);
// A new lens resource: lensFrom, lensTo, lensTransform and parent are there
// and its subject (canonical scheme) is the hash of the first three.
Status verify_lens_genesis(std::string_view subject, const PropVals& propvals);
// Success when parent, lensFrom, lensTo and lensTransform read the same in both states.
Status check_lens_identity_unchanged(const Resource& old_state, const Resource& new_state);

}  // namespace quillet::lens
