/*
 * Turns values into JSON text in three forms: compact, pretty and canonical. Compact and pretty
 * output go through Writer, which tracks the open containers to place commas and indentation,
 * while canonical output has its own recursive function that sorts members and formats numbers the
 * ECMAScript way. Both share the string escaping and the decimal digits produced by shortest; the
 * number formatters differ only in how they place the point and when they switch to an exponent.
 */
#include "json/write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "plain_run.hpp"
#include "platform/utf8.hpp"

namespace json {

namespace {

// Shortest round-trip digits of a finite, non-zero |d|: d = 0.DIGITS * 10^point.
struct Decimal {
  // Not terminated by a zero byte, so length must go with it; a double needs at most 17 digits to
  // round-trip.
  char digits[24];
  int length = 0;
  int point = 0;
};

// Takes the digits and exponent from the scientific form: 1500 prints as 1.5e+03, which gives the
// digits 15, exponent 3 and point 4. Infinity or NaN would print without an exponent to parse, so
// callers have to filter them out.
Decimal shortest(double d) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  Decimal out;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') out.digits[out.length++] = *p;
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is skipped.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  out.point = exp + 1;
  return out;
}

// The digits placed around the decimal point, without exponent: "1000",
// "0.00015", "2.5" (no fraction when there is none).
void append_plain_digits(std::string& out, const Decimal& dec) {
  std::string_view digits(dec.digits, dec.length);
  // For 0.00015 the digits are 15 and point is -3, so three zeros go between "0." and the digits.
  if (dec.point <= 0) {
    out += "0.";
    out.append(-dec.point, '0');
    out += digits;
  } else if (dec.point >= dec.length) {
    out += digits;
    // For 1000 the only digit is 1 and point is 4, so three zeros are added.
    out.append(dec.point - dec.length, '0');
  } else {
    out += digits.substr(0, dec.point);
    out += '.';
    out += digits.substr(dec.point);
  }
}

const char* const kHex = "0123456789abcdef";

}  // namespace

void append_float(std::string& out, double d) {
  // JSON has no form for NaN or infinity, so they become null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss; it comes
  // out as -0.0.
  if (std::signbit(d)) out += '-';
  if (d == 0) {
    out += "0.0";
    return;
  }
  // Plain decimal for 1e-5 <= |d| < 1e16, otherwise d.ddde±x; always with a
  // decimal point or an exponent so that the text reads back as floating point.
  Decimal dec = shortest(d);
  // point is one more than the scientific exponent: 1e-5 has point -4 and stays plain, while 1e16
  // has point 17 and takes the exponent form.
  if (dec.point > -5 && dec.point <= 16) {
    append_plain_digits(out, dec);
    // Here the digits ended before or at the point, so no fraction was written: 1000 becomes
    // 1000.0, while 2.5 is left as it is.
    if (dec.point >= dec.length) out += ".0";
    return;
  }
  out += dec.digits[0];
  if (dec.length > 1) {
    out += '.';
    out.append(dec.digits + 1, dec.length - 1);
  }
  out += 'e';
  out += std::to_string(dec.point - 1);
}

// Expects a finite number. With no exponent the text can be long: 1e300 takes 301 characters.
void append_plain(std::string& out, double d) {
  if (std::signbit(d)) out += '-';
  if (d == 0) {
    out += '0';
    return;
  }
  append_plain_digits(out, shortest(d));
}

// Follows the layout of ECMAScript's number to string conversion for finite input. The limits
// differ from append_float: 1e20 is written in full and 1e21 as 1e+21, 1e-6 as 0.000001 and 1e-7
// as 1e-7. Both zeros give 0.
void append_ecmascript(std::string& out, double d) {
  if (d == 0) {
    out += '0';
    return;
  }
  if (d < 0) out += '-';
  Decimal dec = shortest(d);
  std::string_view digits(dec.digits, dec.length);
  int k = dec.length;
  int n = dec.point;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(n - k, '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, n);
    out += '.';
    out += digits.substr(n);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(-n, '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // The sign is written by hand because a positive exponent needs a plus here, so the number
    // after it is made absolute.
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
}

void append_escaped(std::string& out, std::string_view s) {
  // The plain runs are copied whole; each character between them gets its escape.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t run = detail::plain_run(s, i);
    out.append(s.data() + i, run);
    i += run;
    if (i == s.size()) break;
    // Advancing past the byte here keeps the loop moving even when the run before it was empty.
    const auto c = static_cast<unsigned char>(s[i++]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  append_escaped(out, s);
  return out;
}

Writer::Writer(std::string& out, Style style, FloatForm floats) : out_(out), style_(style), floats_(floats) {}

// Writes what must stand between the previous output and a new value. After a key that is nothing,
// since key() has already placed the comma and indentation; at the top level it is nothing either.
// In an array it adds a comma unless the value is the first, then in pretty style a new line with
// two spaces for each open level.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  if (style_ == Style::pretty) {
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
  }
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void Writer::integer(std::int64_t i) {
  before_value();
  // The longest 64-bit integer takes 20 characters, so the conversion cannot run out of room.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
}
void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, u).ptr);
}
void Writer::floating(double d) {
  before_value();
  // NaN and infinity take this path in every float form, because append_plain cannot write them.
  if (floats_ == FloatForm::shortest || !std::isfinite(d)) {
    append_float(out_, d);
    return;
  }
  // Remembered so that the search below covers only this number and not a point written earlier
  // into the same buffer.
  std::size_t start = out_.size();
  append_plain(out_, d);
  // A whole number gets a fraction, so the text reads back as floating point.
  if (out_.find('.', start) == std::string::npos) out_ += ".0";
}
void Writer::number(const Number& n) {
  switch (n.kind()) {
    case Number::Kind::unsigned_integer: unsigned_integer(n.as_u64()); break;
    case Number::Kind::signed_integer: integer(n.as_i64()); break;
    case Number::Kind::floating: floating(n.as_double()); break;
  }
}
void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}
// The text goes in unescaped and unchecked, so it must be one complete JSON value; separators are
// handled as for any other value.
void Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  levels_.push_back({true, true});
}
// Needs an open object, as it reads the innermost level. The flag set at the end tells the next
// value to follow the colon directly, so each key must be followed by exactly one value.
void Writer::key(std::string_view name) {
  Level& l = levels_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  if (style_ == Style::pretty) {
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
  }
  append_escaped(out_, name);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}
void Writer::end_object() {
  bool empty = levels_.back().empty;
  // Popped before indenting, so the closing brace lines up with the line that opened the object.
  // An empty object skips the line break and comes out as {}.
  levels_.pop_back();
  if (style_ == Style::pretty && !empty) {
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
  }
  out_ += '}';
}
void Writer::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back({false, true});
}
void Writer::end_array() {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::pretty && !empty) {
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
  }
  out_ += ']';
}

// Recurses once per nesting level and writes members in stored order, repeated names included.
void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::null: null(); break;
    case Value::Type::boolean: boolean(v.as_bool()); break;
    case Value::Type::number: number(v.as_number()); break;
    case Value::Type::string: string(v.as_string()); break;
    case Value::Type::array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      break;
    case Value::Type::object:
      begin_object();
      for (const Member& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

namespace {

// About the compact text's length (exact for strings without escapes), so
// that a long text is written into one buffer rather than grown step by step.
std::size_t size_hint(const Value& v) {
  switch (v.type()) {
    case Value::Type::null:
    case Value::Type::boolean: return 5;
    case Value::Type::number: return 24;
    case Value::Type::string: return v.as_string().size() + 2;
    case Value::Type::array: {
      std::size_t size = 2;
      for (const Value& e : v.as_array()) size += size_hint(e) + 1;
      return size;
    }
    case Value::Type::object: {
      std::size_t size = 2;
      // The 4 stands for two quotation marks, a colon and a comma. {"a":1} is estimated at 2 + 1 +
      // 4 + 24 = 31 bytes, as each number is counted as 24.
      for (const Member& m : v.as_object()) size += m.key.size() + 4 + size_hint(m.value);
      return size;
    }
  }
  return 0;
}

}  // namespace

std::string to_compact(const Value& v, FloatForm floats) {
  std::string s;
  s.reserve(size_hint(v));
  Writer(s, Writer::Style::compact, floats).value(v);
  return s;
}

std::string to_pretty(const Value& v) {
  std::string s;
  Writer(s, Writer::Style::pretty).value(v);
  return s;
}

namespace {

// The UTF-16 code units of a UTF-8 text (ill-formed bytes read as U+FFFD).
std::u16string utf16_units(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    // The call must advance i itself, since the loop header does not.
    char32_t cp = platform::utf8::next_code_point(s, i);
    if (cp >= 0x10000) {
      // Code points above U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
      // upper bits give D83D and lower ten bits DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Appends as it goes and stops at the first number that is not finite, so false can leave a
// partial text in out.
bool write_canonical(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::null: out += "null"; return true;
    case Value::Type::boolean: out += v.as_bool() ? "true" : "false"; return true;
    case Value::Type::number: {
      // Integers are written through a double as well, so those beyond 2^53 may be rounded:
      // 9007199254740993 comes out as 9007199254740992.
      double d = v.as_number().as_double();
      if (!std::isfinite(d)) return false;
      append_ecmascript(out, d);
      return true;
    }
    case Value::Type::string: append_escaped(out, v.as_string()); return true;
    case Value::Type::array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        if (!write_canonical(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case Value::Type::object: {
      const Object& object = v.as_object();
      // Sorting pointers leaves the caller's object untouched and avoids copying members.
      std::vector<const Member*> members;
      members.reserve(object.size());
      for (const Member& m : object) members.push_back(&m);
      // ASCII names sort the same by bytes as by UTF-16 code units, and an
      // object kept sorted by name needs no sorting at all. Other names are
      // compared by their UTF-16 code units.
      const bool ascii = std::all_of(object.begin(), object.end(), [](const Member& m) { return is_ascii(m.key); });
      auto by_name = [](const Member* a, const Member* b) { return a->key < b->key; };
      if (!ascii) {
        // Byte order and UTF-16 order disagree above U+FFFF: U+FF61 sorts before U+1F600 by bytes,
        // but after it by code units, as D83D is less than FF61. Each name is converted once,
        // ahead of the sort.
        std::vector<std::pair<std::u16string, const Member*>> named;
        named.reserve(object.size());
        for (const Member& m : object) named.emplace_back(utf16_units(m.key), &m);
        std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < named.size(); ++i) members[i] = named[i].second;
      } else if (!std::is_sorted(members.begin(), members.end(), by_name)) {
        std::stable_sort(members.begin(), members.end(), by_name);
      }
      out += '{';
      bool first = true;
      for (const Member* m : members) {
        if (!first) out += ',';
        first = false;
        append_escaped(out, m->key);
        out += ':';
        if (!write_canonical(out, m->value)) return false;
      }
      out += '}';
      return true;
    }
  }
  return true;
}

}  // namespace

std::expected<void, Error> append_canonical(std::string& out, const Value& v) {
  out.reserve(out.size() + size_hint(v));
  // On failure out keeps whatever was appended before the offending number, so a caller that
  // reuses the buffer has to cut it back.
  if (!write_canonical(out, v))
    return std::unexpected(Error{ErrorKind::data, "canonical JSON has no form for NaN or infinity"});
  return {};
}

std::expected<std::string, Error> to_canonical(const Value& v) {
  std::string s;
  // The partial text stays in the local string and is dropped with it; the caller gets only the
  // error.
  if (auto written = append_canonical(s, v); !written) return std::unexpected(written.error());
  return s;
}

}  // namespace json
