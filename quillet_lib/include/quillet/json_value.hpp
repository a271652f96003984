#pragma once
// A JSON document as the data model holds it: integers kept apart from floats,
// object members ordered by key (bytewise ascending), a reader with a nesting
// budget and a compact writer. Small on purpose: it serves the Json value
// kind, localized texts, constraint definitions and the JSON-QD writer.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillet/errors.hpp"

namespace quillet {

class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json, std::less<>>;
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : v_(b) {}
  Json(int i) : Json(static_cast<std::int64_t>(i)) {}
  // Non-negative integers are held as unsigned, negative ones as signed.
  Json(std::int64_t i) {
    if (i >= 0) v_ = static_cast<std::uint64_t>(i); else v_ = i;
  }
  Json(std::uint64_t u) : v_(u) {}
  Json(double d) : v_(d) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(Array a) : v_(std::move(a)) {}
  Json(Object o) : v_(std::move(o)) {}

  // Reads exactly one document (white space around it allowed). Objects and
  // arrays may nest at most max_depth - 1 deep. Errors carry line and column.
  static Result<Json> parse(std::string_view text, int max_depth = 128);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Int || kind() == Kind::UInt || kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  // Any number as the nearest double.
  double to_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Compact text: no white space, members in key order.
  std::string dump() const;
  void dump_to(std::string& out) const;

  friend bool operator==(const Json&, const Json&) = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

// JSON string literal of a text: double quotes, backslash escapes.
std::string json_quote(std::string_view text);
// The shortest decimal text that reads back as the same double, never in
// exponent form; whole numbers without fraction; "-0", "NaN", "inf", "-inf".
std::string format_float_plain(double value);

}  // namespace quillet
