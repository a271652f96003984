#pragma once
// JSON writers: a streaming writer (compact or two-space pretty) and
// whole-value writers, including RFC 8785 canonical form.
//
// Strings are escaped minimally: quotation mark and reverse solidus with a
// reverse solidus; U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r;
// other control characters below U+0020 as \u00XX in lower-case hex;
// everything else, "/" and non-ASCII included, as it is.
// Floating-point numbers are written in their shortest round-trip form and
// always read back as floating point (1.0 stays "1.0", 1e16 is "1e16"), or,
// in the plain form, with the same digits never in exponent notation (1e16 is
// "10000000000000000.0"); NaN and infinities are written as null.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace json {

// How floating-point numbers are written (see above).
enum class FloatForm : std::uint8_t { shortest, plain };

class Writer {
 public:
  enum class Style : std::uint8_t { compact, pretty };

  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out, Style style = Style::compact, FloatForm floats = FloatForm::shortest);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void floating(double d);
  void number(const Number& n);
  void string(std::string_view s);
  void value(const Value& v);
  // Inserts text that is already one JSON value, as it is.
  void raw(std::string_view json_text);

  void begin_object();
  void key(std::string_view name);  // inside an object, before each value
  void end_object();
  void begin_array();
  void end_array();

  std::string& out() { return out_; }

 private:
  void before_value();

  struct Level {
    bool object;
    bool empty;
  };
  std::string& out_;
  Style style_;
  FloatForm floats_;
  bool after_key_ = false;
  std::vector<Level> levels_;
};

std::string to_compact(const Value& v, FloatForm floats = FloatForm::shortest);
// Two spaces per level, "key": value, empty containers as {} and [].
std::string to_pretty(const Value& v);
// RFC 8785: members sorted by the UTF-16 code units of their names, numbers
// in ECMAScript form (integers beyond 2^53 lose precision as doubles do).
// Fails for NaN and infinities.
std::expected<std::string, Error> to_canonical(const Value& v);
// The same text appended to `out` (which keeps its capacity for the next
// use); on failure `out` holds a part of it.
std::expected<void, Error> append_canonical(std::string& out, const Value& v);

// Number texts: the writers' forms, exposed for error texts and tests.
void append_float(std::string& out, double d);       // "1.0", "1e16", "null" when not finite
void append_ecmascript(std::string& out, double d);  // "1", "1e+21"; finite only
// Shortest round-trip digits in plain decimal, never in exponent form, and
// no fraction for whole numbers: "1000", "0.0000001", "2.5", "-0"; finite only.
void append_plain(std::string& out, double d);
void append_escaped(std::string& out, std::string_view s);  // with the quotation marks
std::string quoted(std::string_view s);                      // the same as a new text

}  // namespace json
