#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crdt/version.hpp"

namespace crdt {

enum class ContainerType : std::uint8_t { Map = 0, List = 1, Text = 2 };

const char* to_string(ContainerType type);

// Names a container: a root one by its name and type, or a child one by the
// operation that created it (and its type).
struct ContainerId {
  bool is_root = true;
  ContainerType type = ContainerType::Map;
  std::string name;  // root containers only
  Id id;             // child containers only

  static ContainerId root(std::string name, ContainerType type);
  static ContainerId child(Id id, ContainerType type);

  friend bool operator==(const ContainerId&, const ContainerId&) = default;
  friend auto operator<=>(const ContainerId&, const ContainerId&) = default;
};

std::string to_string(const ContainerId& id);

using Bytes = std::vector<std::uint8_t>;

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;

// A value stored in a map or list: a scalar, a plain nested list or map
// (stored as one value), or a reference to a child container.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Double, I64, Bytes, String, List, Map, Container };
  using Storage = std::variant<std::monostate, bool, double, std::int64_t, Bytes, std::string,
                               ValueList, ValueMap, ContainerId>;

  Value() = default;
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  // Moves never throw, so containers of values move rather than copy.
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(std::int64_t v) : v_(v) {}
  Value(int v) : v_(std::int64_t{v}) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(ValueList v) : v_(std::move(v)) {}
  Value(ValueMap v) : v_(std::move(v)) {}
  Value(ContainerId v) : v_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_container() const { return kind() == Kind::Container; }

  // Typed access; nullptr when the value holds another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const double* as_double() const { return std::get_if<double>(&v_); }
  const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&v_); }
  const Bytes* as_bytes() const { return std::get_if<Bytes>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const ValueList* as_list() const { return std::get_if<ValueList>(&v_); }
  const ValueMap* as_map() const { return std::get_if<ValueMap>(&v_); }
  const ContainerId* as_container() const { return std::get_if<ContainerId>(&v_); }

  const Storage& storage() const { return v_; }

  // Deep equality; floats compare by their bits, so NaN equals the same NaN
  // and 0.0 differs from -0.0.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

// Debug form, e.g. Map({"a": I64(1), "b": List([String("x"), Null])}).
std::string debug_string(const Value& value);
std::string debug_string(const ValueMap& map);
std::string debug_string(const ValueList& list);

}  // namespace crdt
