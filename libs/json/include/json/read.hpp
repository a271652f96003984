#pragma once
// Reading JSON text into a value tree.

#include <expected>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace json {

// What the reader does with a member name that repeats within one object.
enum class Duplicates : std::uint8_t {
  last_wins,  // the later value replaces the earlier one, at the earlier place
  refuse,     // "duplicate field `name`", positioned after the second name
  keep,       // both members are kept, in order
};

struct ParseOptions {
  Duplicates duplicates = Duplicates::last_wins;
  // Sort every object's members by name in byte order after reading (the
  // order a record-to-value writer produces); otherwise document order.
  bool sort_members = false;
};

// Reads exactly one JSON value from the whole text. White space (space, tab,
// line feed, carriage return) may surround it; anything else after it fails
// with "trailing characters". Strings must be UTF-8; arrays and objects nest
// at most 127 levels ("recursion limit exceeded"). Errors carry a position.
std::expected<Value, Error> parse(std::string_view text, ParseOptions options = {});

}  // namespace json
