/*
 * Keeps the first error of a read and builds the wording of data errors. Failures end in
 * set_error, which puts the path in front of the message and returns false, so readers can return
 * its result directly. An error gets its position at once (fail) or is left without one
 * (fail_record) until place_error fills it in. The functions in `text` only build strings and
 * touch no reader state.
 */
#include "json/input.hpp"

#include <fmt/format.h>

#include "json/write.hpp"

namespace json {

// Only the first error is kept; later ones are dropped. With key `a`, index 2 and key `b` in the
// path the message becomes `a[2].b: ...`; drop_last_segment leaves out the final `b`.
bool Input::set_error(Error error, bool drop_last_segment) {
  if (error_) return false;
  if (tracking_) {
    std::size_t n = path_.size() - (drop_last_segment && !path_.empty() ? 1 : 0);
    std::string prefix;
    for (std::size_t i = 0; i < n; ++i) {
      const Segment& s = path_[i];
      if (s.is_key) {
        if (!prefix.empty()) prefix += '.';
        prefix += s.key;
      } else {
        prefix += fmt::format("[{}]", s.index);
      }
    }
    if (!prefix.empty()) error.message = prefix + ": " + error.message;
  }
  error_ = std::move(error);
  return false;
}

// The fallback for inputs without positions: both arguments stay as they were.
bool Input::position(std::uint32_t&, std::uint32_t&) const { return false; }

// Does nothing once the error has a position, so with nested containers the first one to place it
// wins.
void Input::place_error() {
  if (!error_ || error_->has_position()) return;
  std::uint32_t line = 0, column = 0;
  if (position(line, column)) {
    error_->line = line;
    error_->column = column;
  }
}

bool Input::fail(std::string reason) {
  Error e{ErrorKind::data, std::move(reason)};
  position(e.line, e.column);
  return set_error(std::move(e));
}

// Leaves the position unset: the text reader's unwind places it after closing the container.
bool Input::fail_record(std::string reason) { return set_error(Error{ErrorKind::data, std::move(reason)}); }

// Call only after a failure, as error_ must hold a value. Clearing it lets the input record a new
// error.
Error Input::take_error() {
  Error e = std::move(*error_);
  error_.reset();
  return e;
}

namespace text {

std::string found(const Number& n) {
  switch (n.kind()) {
    case Number::Kind::unsigned_integer: return fmt::format("integer `{}`", n.as_u64());
    case Number::Kind::signed_integer: return fmt::format("integer `{}`", n.as_i64());
    case Number::Kind::floating: {
      std::string s = "floating point `";
      append_float(s, n.as_double());
      s += '`';
      return s;
    }
  }
  return {};
}

std::string found_string(std::string_view s) {
  std::string out = "string \"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

std::string found(const Value& v) {
  switch (v.type()) {
    case Value::Type::null: return "null";
    case Value::Type::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::number: return found(v.as_number());
    case Value::Type::string: return found_string(v.as_string());
    case Value::Type::array: return "sequence";
    case Value::Type::object: return "map";
  }
  return {};
}

std::string invalid_type(std::string_view found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", found, wanted);
}

std::string invalid_value(std::string_view found, std::string_view wanted) {
  return fmt::format("invalid value: {}, expected {}", found, wanted);
}

std::string invalid_length(std::size_t given, std::string_view wanted) {
  return fmt::format("invalid length {}, expected {}", given, wanted);
}

// Three names give "one of `a`, `b`, `c`", two give "`a` or `b`". unknown_field and
// unknown_variant deal with an empty list before calling this.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string s = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += '`';
        s += names[i];
        s += '`';
      }
      return s;
    }
  }
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> fields) {
  if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, one_of(fields));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(variants));
}

}  // namespace text

}  // namespace json
