#pragma once
// JSON value tree. Numbers keep their kind (unsigned, negative integer,
// floating point); objects keep their members in the order they were added
// (a reader may also keep repeated member names, see read.hpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json {

// A JSON number as the reader found it: a whole number without fraction or
// exponent is kept as u64 (non-negative) or i64 (negative); anything else,
// and whole numbers beyond 64 bits, is a double. "-0" is the double -0.0.
class Number {
 public:
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };

  constexpr Number() = default;
  constexpr Number(std::uint64_t u) : kind_(Kind::unsigned_integer), u_(u) {}
  // Non-negative values are kept as unsigned, as the reader does.
  constexpr Number(std::int64_t i)
      : kind_(i < 0 ? Kind::signed_integer : Kind::unsigned_integer),
        u_(static_cast<std::uint64_t>(i)) {}
  constexpr Number(double d) : kind_(Kind::floating), d_(d) {}

  Kind kind() const { return kind_; }
  bool is_integer() const { return kind_ != Kind::floating; }
  std::uint64_t as_u64() const { return u_; }   // meaningful for unsigned_integer
  std::int64_t as_i64() const { return static_cast<std::int64_t>(u_); }
  double as_double() const;                     // any kind, converted

  friend bool operator==(const Number& a, const Number& b);

 private:
  Kind kind_ = Kind::unsigned_integer;
  union {
    std::uint64_t u_ = 0;
    double d_;
  };
};

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Type : std::uint8_t { null, boolean, number, string, array, object };

  // Defined below, once Member is complete.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(Number n);
  Value(int i);
  Value(std::int64_t i);
  Value(std::uint64_t u);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_number() const { return type() == Type::number; }
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }

  // Accessors; calling one for another type is a programming error.
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The value of the first member named `key`; nullptr when this is not an
  // object or has no such member.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Object member access that adds the member (null) at the end when absent;
  // turns a null value into an empty object first.
  Value& operator[](std::string_view key);

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(Number n) : v_(n) {}
inline Value::Value(int i) : v_(Number(static_cast<std::int64_t>(i))) {}
inline Value::Value(std::int64_t i) : v_(Number(i)) {}
inline Value::Value(std::uint64_t u) : v_(Number(u)) {}
inline Value::Value(double d) : v_(Number(d)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

// Sorts every object's members by name in byte order, at every depth (stable,
// so repeated names keep their relative order). A record written into a value
// tree has its members in this order.
void sort_members(Value& value);

// For objects kept sorted by name with each name once: replaces the value of
// the member named `key`, or inserts the member at its place in byte order.
void put_sorted(Object& object, std::string key, Value value);

}  // namespace json
