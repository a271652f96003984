/*
 * Implements comparison and conversion of numbers, member lookup and insertion, and the ordering
 * of object members. Lookup is a linear scan that works in any member order, while put_sorted
 * relies on the order that sort_members sets up.
 */
#include "json/value.hpp"

#include <algorithm>

namespace json {

double Number::as_double() const {
  switch (kind_) {
    case Kind::unsigned_integer: return static_cast<double>(u_);
    // Signed integers share the unsigned field, so the bits are turned back into a signed value
    // before widening.
    case Kind::signed_integer: return static_cast<double>(static_cast<std::int64_t>(u_));
    case Kind::floating: return d_;
  }
  return 0;
}

// Kinds must match, so integer 1 differs from floating 1.0; a floating NaN differs even from
// itself.
bool operator==(const Number& a, const Number& b) {
  if (a.kind_ != b.kind_) return false;
  return a.kind_ == Number::Kind::floating ? a.d_ == b.d_ : a.u_ == b.u_;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  // With repeated names the first member wins.
  for (const Member& m : as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value& Value::operator[](std::string_view key) {
  // Null turns into an empty object first, so the lookup below finds nothing and the member is
  // appended.
  if (is_null()) v_ = Object{};
  if (Value* v = find(key)) return *v;
  Object& o = as_object();
  o.push_back(Member{std::string(key), Value()});
  return o.back().value;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

void sort_members(Value& value) {
  if (value.is_array()) {
    for (Value& v : value.as_array()) sort_members(v);
  } else if (value.is_object()) {
    Object& o = value.as_object();
    // A stable sort keeps members with the same name in their existing order.
    std::stable_sort(o.begin(), o.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    for (Member& m : o) sort_members(m.value);
  }
}

void put_sorted(Object& object, std::string key, Value value) {
  // The binary search needs the object already sorted by name; an equal name has its value
  // replaced, otherwise the member goes in where the order holds.
  auto at = std::lower_bound(object.begin(), object.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (at != object.end() && at->key == key)
    at->value = std::move(value);
  else
    object.insert(at, Member{std::move(key), std::move(value)});
}

}  // namespace json
