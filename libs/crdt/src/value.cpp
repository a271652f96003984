/*
 * Builds the ids that name containers, compares values and renders both as text. A container id
 * comes either from a name or from the operation that created the container, and its text form
 * shows which. The debug text is built by helpers that append to one shared output string and call
 * each other for nested lists and maps, so the depth of recursion follows the nesting of the
 * value.
 */
#include "crdt/value.hpp"

#include <bit>
#include <cmath>

#include <fmt/format.h>

namespace crdt {

const char* to_string(ContainerType type) {
  switch (type) {
    case ContainerType::Map: return "Map";
    case ContainerType::List: return "List";
    case ContainerType::Text: return "Text";
  }
  return "Unknown";
}

// The operation id stays as constructed: ContainerIdHash mixes in both name and operation id for
// either form, so a stray value here would make equal names hash apart.
ContainerId ContainerId::root(std::string name, ContainerType type) {
  ContainerId id;
  id.is_root = true;
  id.type = type;
  id.name = std::move(name);
  return id;
}

ContainerId ContainerId::child(Id op, ContainerType type) {
  ContainerId id;
  id.is_root = false;
  id.type = type;
  id.id = op;
  return id;
}

std::string to_string(const ContainerId& id) {
  if (id.is_root) return fmt::format("cid:root-{}:{}", id.name, to_string(id.type));
  return fmt::format("cid:{}:{}", to_string(id.id), to_string(id.type));
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match first, so an integer 1 never equals a double 1.0, and b.as_double() below can
  // be dereferenced after testing only a.
  if (a.v_.index() != b.v_.index()) return false;
  if (const auto* x = a.as_double()) {
    // Comparing bits makes a NaN equal to itself and keeps 0.0 apart from -0.0, the reverse of
    // what == on doubles gives.
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.as_double());
  }
  return a.v_ == b.v_;
}

namespace {

void append_quoted(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_debug(std::string& out, const Value& v);

void append_list(std::string& out, const ValueList& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    append_debug(out, list[i]);
  }
  out += ']';
}

void append_map(std::string& out, const ValueMap& map) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, k);
    out += ": ";
    append_debug(out, v);
  }
  out += '}';
}

void append_debug(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "Null"; return;
    case Value::Kind::Bool: out += *v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case Value::Kind::Double: {
      double d = *v.as_double();
      // Whole numbers below 1e16 keep one decimal, so 3.0 prints as Double(3.0); fractions, larger
      // magnitudes, infinities and NaN take the default format.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16) {
        out += fmt::format("Double({:.1f})", d);
      } else {
        out += fmt::format("Double({})", d);
      }
      return;
    }
    case Value::Kind::I64: out += fmt::format("I64({})", *v.as_i64()); return;
    case Value::Kind::Bytes: {
      out += "Binary([";
      const auto& b = *v.as_bytes();
      for (std::size_t i = 0; i < b.size(); ++i) out += (i ? ", " : "") + std::to_string(b[i]);
      out += "])";
      return;
    }
    case Value::Kind::String:
      out += "String(";
      append_quoted(out, *v.as_string());
      out += ')';
      return;
    case Value::Kind::List:
      out += "List(";
      append_list(out, *v.as_list());
      out += ')';
      return;
    case Value::Kind::Map:
      out += "Map(";
      append_map(out, *v.as_map());
      out += ')';
      return;
    case Value::Kind::Container: out += "Container(" + to_string(*v.as_container()) + ")"; return;
  }
}

}  // namespace

std::string debug_string(const Value& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// Prints the bare braces, as {"a": I64(1)}, where the same map inside a Value is wrapped in
// Map(...).
std::string debug_string(const ValueMap& map) {
  std::string out;
  append_map(out, map);
  return out;
}

std::string debug_string(const ValueList& list) {
  std::string out;
  append_list(out, list);
  return out;
}

}  // namespace crdt
