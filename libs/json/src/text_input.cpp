/*
 * Reads JSON text in one forward pass with i_ as the cursor into s_, checking the grammar as
 * values are taken. peek names the next value without taking it; the read functions then take it.
 * Containers need begin, next and end calls in that order, with frames_ recording the kind and
 * whether an item was seen, and remaining_depth_ limiting the nesting; unwind takes the place of
 * end after a failure among the items. The colon after a key stays pending until its value is
 * asked for. skip_value and the ignore functions check form without building values.
 */
#include "text_input.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "plain_run.hpp"
#include "platform/utf8.hpp"

namespace json {

namespace {
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number text whose double conversion left the range is too large
// (rather than too small, which reads as zero).
bool overflows(std::string_view t) {
  // The number is 0.ddd times ten to the power decimal_point + exponent, so the sum's sign tells
  // the two cases apart: `1e400` gives 1 + 400 and is too large, `1e-400` gives 1 - 400 and is
  // not. `0.001e-400` has two leading zeros and gives -2 - 400.
  std::size_t i = t[0] == '-' ? 1 : 0;
  long magnitude = 0;
  bool seen_nonzero = false;
  long leading_fraction_zeros = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (t[i] != '0' || seen_nonzero) {
      seen_nonzero = true;
      ++magnitude;
    }
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && is_digit(t[i]); ++i) {
      if (seen_nonzero) continue;
      if (t[i] == '0') ++leading_fraction_zeros;
      else seen_nonzero = true;
    }
  }
  long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    // The cap keeps an exponent of many digits from overflowing long.
    for (; i < t.size(); ++i) exponent = std::min(exponent * 10 + (t[i] - '0'), 100000L);
    if (negative) exponent = -exponent;
  }
  long decimal_point = magnitude > 0 ? magnitude : -leading_fraction_zeros;
  return decimal_point + exponent > 0;
}
}  // namespace

bool TextInput::position(std::uint32_t& line, std::uint32_t& column) const {
  std::size_t index = i_;
  std::size_t start_of_line = 0;
  std::uint32_t lines = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++lines;
      start_of_line = k + 1;
    }
  }
  line = lines;
  column = static_cast<std::uint32_t>(index - start_of_line);
  return true;
}

// position works from i_, so the cursor is moved for the call and then put back.
bool TextInput::error_at(std::size_t index, const char* reason, bool drop_last_segment) {
  std::size_t saved = i_;
  i_ = index;
  Error e{ErrorKind::syntax, reason};
  position(e.line, e.column);
  i_ = saved;
  return set_error(std::move(e), drop_last_segment);
}

// Returns the next byte without taking it, or -1 at the end; the cast keeps bytes of 0x80 and
// above from turning negative.
int TextInput::skip_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++i_;
  }
  return -1;
}

// Takes the colon that next_key left pending. The flag is cleared at once, so a second peek does
// not look for another colon.
bool TextInput::value_start() {
  if (!colon_pending_) return true;
  colon_pending_ = false;
  int c = skip_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  // Pointing one past the offending character makes the column count from 1 at that character. The
  // last path segment, normally the key entered for this value, is left out of the message.
  std::size_t at = i_ < s_.size() ? i_ + 1 : i_;
  return error_at(at, c < 0 ? kEofObject : kExpectedColon, true);
}

// Takes whitespace and a pending colon but not the value, so it can be called again. Only the
// first byte decides: `nul` counts as null here and fails when read.
Token TextInput::peek() {
  if (failed() || !value_start()) return Token::failed;
  switch (skip_ws()) {
    case -1: peek_error(kEofValue); return Token::failed;
    case 'n': return Token::null;
    case 't':
    case 'f': return Token::boolean;
    case '"': return Token::string;
    case '[': return Token::array;
    case '{': return Token::object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Token::number;
    default: peek_error(kExpectedValue); return Token::failed;
  }
}

// Checks what follows the first letter. `nul` gives the end-of-text error, `nulx` the ident error
// with the x already taken; in `nullx` the x is left for the next step to refuse.
bool TextInput::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ == s_.size()) return error(kEofValue);
    if (s_[i_++] != expected) return error(kExpectedIdent);
  }
  return true;
}

bool TextInput::read_null(std::string_view wanted) {
  Token t = peek();
  if (t == Token::failed) return false;
  if (t != Token::null) return invalid_type(wanted);
  ++i_;
  return parse_ident("ull");
}

bool TextInput::read_bool(bool& out, std::string_view wanted) {
  Token t = peek();
  if (t == Token::failed) return false;
  if (t != Token::boolean) return invalid_type(wanted);
  out = s_[i_++] == 't';
  return parse_ident(out ? "rue" : "alse");
}

bool TextInput::read_number(Number& out, std::string_view wanted) {
  Token t = peek();
  if (t == Token::failed) return false;
  if (t != Token::number) return invalid_type(wanted);
  return parse_number(out);
}

bool TextInput::read_string(std::string& out, std::string_view wanted) {
  Token t = peek();
  if (t == Token::failed) return false;
  if (t != Token::string) return invalid_type(wanted);
  ++i_;
  return parse_string(out);
}

// Takes a scalar first, so the message can quote it and the position falls after it; a malformed
// scalar reports its own syntax error instead.
bool TextInput::invalid_type(std::string_view wanted) {
  Token t = peek();
  std::string found;
  switch (t) {
    case Token::failed: return false;
    case Token::null:
      ++i_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case Token::boolean: {
      bool b = s_[i_++] == 't';
      if (!parse_ident(b ? "rue" : "alse")) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::number: {
      Number n;
      if (!parse_number(n)) return false;
      found = text::found(n);
      break;
    }
    case Token::string: {
      ++i_;
      if (!parse_string(scratch_)) return false;
      found = text::found_string(scratch_);
      break;
    }
    // Errors about a whole array or object are placed before it.
    case Token::array: found = "sequence"; break;
    case Token::object: found = "map"; break;
  }
  return fail(text::invalid_type(found, wanted));
}

// Expects the cursor on `-` or a digit, as after peek. Whole numbers are computed during the scan;
// a fraction, an exponent or too many digits send the text to from_chars.
bool TextInput::parse_number(Number& out) {
  std::size_t start = i_;
  bool negative = s_[i_] == '-';
  if (negative) ++i_;
  if (i_ == s_.size()) return error(kEofValue);
  char c = s_[i_++];
  std::uint64_t significand = 0;
  bool floating = false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (c == '0') {
    if (is_digit(peek_char())) return peek_error(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek_char())) {
      auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
      // The test comes before the multiplication so that it cannot wrap: 18446744073709551615
      // still fits, as its last digit equals kMax % 10 = 5, while 18446744073709551616 becomes
      // floating point. Digits go on being taken either way.
      if (!floating && (significand > kMax / 10 || (significand == kMax / 10 && digit > kMax % 10)))
        floating = true;  // beyond 64 bits: read as floating point
      if (!floating) significand = significand * 10 + digit;
      ++i_;
    }
  } else {
    return error(kInvalidNumber);
  }
  if (peek_char() == '.') {
    ++i_;
    bool digits = false;
    while (is_digit(peek_char())) {
      ++i_;
      digits = true;
    }
    if (!digits) return peek_error(i_ < s_.size() ? kInvalidNumber : kEofValue);
    floating = true;
  }
  if (peek_char() == 'e' || peek_char() == 'E') {
    ++i_;
    if (peek_char() == '+' || peek_char() == '-') ++i_;
    if (i_ == s_.size()) return error(kEofValue);
    if (!is_digit(s_[i_++])) return error(kInvalidNumber);
    while (is_digit(peek_char())) ++i_;
    floating = true;
  }
  if (!floating) {
    if (!negative) {
      out = Number(significand);
      return true;
    }
    if (significand == 0) {
      out = Number(-0.0);
      return true;
    }
    // -9223372036854775808 has the significand 2^63 and just fits; the unsigned subtraction gives
    // its two's-complement bits. One lower falls through to the double conversion.
    if (significand <= (std::uint64_t{1} << 63)) {
      out = Number(static_cast<std::int64_t>(0 - significand));
      return true;
    }
  }
  std::string_view literal = s_.substr(start, i_ - start);
  double d = 0;
  // The scan above has proved the grammar, so the end pointer needs no check. Out of range covers
  // both directions: `1e400` is an error, `1e-400` becomes zero with its sign kept.
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(literal)) return error(kNumberOutOfRange);
    d = negative ? -0.0 : 0.0;
  }
  if (!std::isfinite(d)) return error(kNumberOutOfRange);
  out = Number(d);
  return true;
}

// With fewer than four characters left the cursor moves to the end before the error is made. A bad
// digit still lets all four be taken first.
bool TextInput::decode_hex_escape(unsigned& out) {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return error(kEofString);
  }
  out = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(s_[i_ + k]);
    if (h < 0) ok = false;
    out = (out << 4) | static_cast<unsigned>(h < 0 ? 0 : h);
  }
  i_ += 4;
  return ok || error(kInvalidEscape);
}

bool TextInput::parse_escape(std::string& out) {
  if (i_ == s_.size()) return error(kEofString);
  switch (s_[i_++]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return error(kInvalidEscape);
  }
  unsigned n1 = 0;
  if (!decode_hex_escape(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(kLoneSurrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    platform::utf8::append(out, n1);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (i_ == s_.size()) return error(kEofString);
    if (s_[i_++] != expected) return error(kEndOfHexEscape);
  }
  unsigned n2 = 0;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneSurrogate);
  platform::utf8::append(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Called after the opening quote; takes the closing one. Plain runs are appended whole, with
// decoded escapes between them, and start moves past each escape so its raw text is not copied.
// UTF-8 is checked once, on the finished string.
bool TextInput::parse_string(std::string& out) {
  out.clear();
  std::size_t start = i_;
  for (;;) {
    i_ += detail::plain_run(s_, i_);
    if (i_ == s_.size()) return error(kEofString);
    char c = s_[i_];
    out.append(s_.data() + start, i_ - start);
    ++i_;
    if (c == '"') return platform::utf8::is_valid(out) || error(kInvalidCodePoint);
    if (c != '\\') return error(kControlCharacter);
    if (!parse_escape(out)) return false;
    start = i_;
  }
}

// Follows parse_string without building anything: escapes are checked for form, while surrogate
// pairs and UTF-8 are not looked at.
bool TextInput::ignore_string() {
  for (;;) {
    i_ += detail::plain_run(s_, i_);
    if (i_ == s_.size()) return error(kEofString);
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c != '\\') return error(kControlCharacter);
    ++i_;
    if (i_ == s_.size()) return error(kEofString);
    switch (s_[i_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        unsigned ignored = 0;
        if (!decode_hex_escape(ignored)) return false;
        break;
      }
      default: return error(kInvalidEscape);
    }
  }
}

// A skipped number is checked for its form only, never for its range.
bool TextInput::ignore_number() {
  if (peek_char() == '-') ++i_;
  int c = i_ < s_.size() ? s_[i_++] : 0;
  if (c == '0') {
    if (is_digit(peek_char())) return peek_error(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_char())) ++i_;
  } else {
    return error(kInvalidNumber);
  }
  if (peek_char() == '.') {
    ++i_;
    bool digits = false;
    while (is_digit(peek_char())) {
      ++i_;
      digits = true;
    }
    if (!digits) return peek_error(kInvalidNumber);
  }
  if (peek_char() == 'e' || peek_char() == 'E') {
    ++i_;
    if (peek_char() == '+' || peek_char() == '-') ++i_;
    int d = i_ < s_.size() ? s_[i_++] : 0;
    if (!is_digit(d)) return error(kInvalidNumber);
    while (is_digit(peek_char())) ++i_;
  }
  return true;
}

// `enclosing` is the innermost open bracket between rounds, `open` holds the ones around it, and
// `frame` is the container worked on within a round. For `[1,{"a":2}]`, reaching `{` pushes `[`
// onto open; the `}` pops it back into frame, and the last `]` finds open empty, which ends the
// value.
bool TextInput::skip_value() {
  if (failed() || !value_start()) return false;
  // Iterative, with its own stack of open brackets, so that skipped values
  // are not limited in depth and cannot exhaust the call stack.
  std::string open;
  char enclosing = 0;
  for (;;) {
    int c = skip_ws();
    char frame = 0;
    switch (c) {
      case -1: return peek_error(kEofValue);
      case 'n': ++i_; if (!parse_ident("ull")) return false; break;
      case 't': ++i_; if (!parse_ident("rue")) return false; break;
      case 'f': ++i_; if (!parse_ident("alse")) return false; break;
      case '"': ++i_; if (!ignore_string()) return false; break;
      case '[':
      case '{':
        if (enclosing) open += enclosing;
        enclosing = 0;
        ++i_;
        frame = static_cast<char>(c);
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!ignore_number()) return false;
          break;
        }
        return peek_error(kExpectedValue);
    }
    // A comma is accepted only after a finished value, so `[,` is refused.
    bool accept_comma = false;
    if (frame == 0) {
      if (enclosing) {
        frame = enclosing;
        enclosing = 0;
      } else if (!open.empty()) {
        frame = open.back();
        open.pop_back();
      } else {
        return true;
      }
      accept_comma = true;
    }
    // Closes as many containers as end here, as in `]]}`, and stops after a comma or before a
    // first item.
    for (;;) {
      int p = skip_ws();
      if (p == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
        ++i_;
        if (open.empty()) return true;
        frame = open.back();
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (p == -1) return peek_error(frame == '[' ? kEofList : kEofObject);
      if (accept_comma)
        return peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      break;
    }
    // In an object the key and colon are taken now, so the next round starts at a value; a `}`
    // after a comma is refused here.
    if (frame == '{') {
      int p = skip_ws();
      if (p == -1) return peek_error(kEofObject);
      if (p != '"') return peek_error(kKeyMustBeString);
      ++i_;
      if (!ignore_string()) return false;
      p = skip_ws();
      if (p == -1) return peek_error(kEofObject);
      if (p != ':') return peek_error(kExpectedColon);
      ++i_;
    }
    enclosing = frame;
  }
}

// The count drops before the test, so a starting count of n allows n - 1 open containers.
// end_object, end_array and unwind give it back, and read_enum does so itself.
bool TextInput::enter_container() {
  if (--remaining_depth_ == 0) return peek_error(kRecursionLimit);
  return true;
}

// Peek for an object first: another kind of value makes this return false without recording an
// error.
bool TextInput::begin_object() {
  if (peek() != Token::object || !enter_container()) return false;
  ++i_;
  frames_.push_back({true, true});
  return true;
}

bool TextInput::begin_array() {
  if (peek() != Token::array || !enter_container()) return false;
  ++i_;
  frames_.push_back({false, true});
  return true;
}

// Leaves a closing `}` for end_object to take, so asking again gives the end again. f.first is
// true until a member has been seen; it refuses a comma before the first member and demands one
// before the others.
Step TextInput::next_key(std::string& key) {
  if (failed()) return Step::failed;
  Frame& f = frames_.back();
  int c = skip_ws();
  if (c == '}') return Step::end;
  if (c == ',' && !f.first) {
    ++i_;
    c = skip_ws();
  } else if (c >= 0) {
    if (!f.first) return peek_error(kExpectedObjectCommaOrEnd), Step::failed;
    f.first = false;
  } else {
    return peek_error(kEofObject), Step::failed;
  }
  if (c == '"') {
    ++i_;
    if (!parse_string(key)) return Step::failed;
    // The colon is taken only when the value is asked for, by which time the caller may have
    // entered the key in the path.
    colon_pending_ = true;
    return Step::item;
  }
  // Reached only after a comma, as in `{"a":1,}`.
  if (c == '}') return peek_error(kTrailingComma), Step::failed;
  if (c == -1) return peek_error(kEofValue), Step::failed;
  return peek_error(kKeyMustBeString), Step::failed;
}

bool TextInput::end_object() {
  if (failed()) return false;
  int c = skip_ws();
  if (c == '}') {
    ++i_;
    frames_.pop_back();
    ++remaining_depth_;
    return true;
  }
  if (c == ',') return peek_error(kTrailingComma);
  if (c == -1) return peek_error(kEofObject);
  return peek_error(kTrailingCharacters);
}

Step TextInput::next_element() {
  if (failed()) return Step::failed;
  Frame& f = frames_.back();
  int c = skip_ws();
  if (c == ']') return Step::end;
  if (c == ',' && !f.first) {
    ++i_;
    c = skip_ws();
  } else if (c >= 0) {
    if (!f.first) return peek_error(kExpectedListCommaOrEnd), Step::failed;
    f.first = false;
  } else {
    return peek_error(kEofList), Step::failed;
  }
  if (c == ']') return peek_error(kTrailingComma), Step::failed;
  if (c == -1) return peek_error(kEofValue), Step::failed;
  return Step::item;
}

// Also meets arrays whose reader stopped early, as read_positional does after its last field: for
// two fields, `[1,2,3]` gives trailing characters and `[1,2,]` a trailing comma.
bool TextInput::end_array() {
  if (failed()) return false;
  int c = skip_ws();
  if (c == ']') {
    ++i_;
    frames_.pop_back();
    ++remaining_depth_;
    return true;
  }
  if (c == ',') {
    ++i_;
    return peek_error(skip_ws() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  if (c == -1) return peek_error(kEofList);
  return peek_error(kTrailingCharacters);
}

void TextInput::unwind() {
  // Closing the container as the reader does after a failure inside it: the
  // closing bracket is taken when it is next, and a record-level error is
  // placed where reading then stands.
  if (frames_.empty()) return;
  // A failure may have left a key without its value; its pending colon must not be looked for
  // after the container.
  colon_pending_ = false;
  int c = skip_ws();
  if (frames_.back().object) {
    if (c == '}') ++i_;
  } else if (c == ']') {
    ++i_;
  } else if (c == ',') {
    ++i_;
    skip_ws();
  }
  frames_.pop_back();
  ++remaining_depth_;
  // Runs last, after the bracket is taken; an error that already has a position keeps it.
  place_error();
}

// Builds the value recursively, with the depth bounded by enter_container. Arrays and objects are
// built aside and put into `out` only after their end was read.
bool TextInput::parse_value(Value& out, Duplicates duplicates) {
  switch (peek()) {
    case Token::failed: return false;
    case Token::null: out = Value(); return read_null("unit");
    case Token::boolean: {
      bool b = false;
      if (!read_bool(b, "a boolean")) return false;
      out = Value(b);
      return true;
    }
    case Token::number: {
      Number n;
      if (!parse_number(n)) return false;
      out = Value(n);
      return true;
    }
    case Token::string: {
      std::string s;
      ++i_;
      if (!parse_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case Token::array: {
      if (!begin_array()) return false;
      Array a;
      for (std::size_t i = 0;; ++i) {
        Step st = next_element();
        if (st == Step::end) break;
        if (st == Step::failed) return unwind(), false;
        enter_index(i);
        bool ok = parse_value(a.emplace_back(), duplicates);
        leave();
        if (!ok) return unwind(), false;
      }
      if (!end_array()) return false;
      out = Value(std::move(a));
      return true;
    }
    case Token::object: {
      if (!begin_object()) return false;
      Object o;
      std::unordered_map<std::string, std::size_t> index;  // filled past a few members
      std::string key;
      for (;;) {
        Step st = next_key(key);
        if (st == Step::end) break;
        if (st == Step::failed) return unwind(), false;
        Value* target = nullptr;
        if (duplicates != Duplicates::keep) {
          std::size_t found = o.size();
          // Up to 8 members are searched directly; the first lookup with 9 builds the index from
          // all of them, and from then on each new member is added below.
          if (o.size() <= 8) {
            for (std::size_t k = 0; k < o.size(); ++k)
              if (o[k].key == key) found = k;
          } else {
            if (index.empty())
              for (std::size_t k = 0; k < o.size(); ++k) index.emplace(o[k].key, k);
            if (auto it = index.find(key); it != index.end()) found = it->second;
          }
          if (found != o.size()) {
            if (duplicates == Duplicates::refuse) {
              fail_record(text::duplicate_field(key));
              return unwind(), false;
            }
            // A repeated name that is neither refused nor kept twice overwrites in place:
            // `{"a":1,"b":2,"a":3}` gives a = 3, then b = 2.
            target = &o[found].value;
          }
        }
        if (!target) {
          // o.size() is the position the member is about to get, so this must come before
          // push_back.
          if (!index.empty()) index.emplace(key, o.size());
          o.push_back(Member{key, Value()});
          target = &o.back().value;
        }
        enter_key(key);
        bool ok = parse_value(*target, duplicates);
        leave();
        if (!ok) return unwind(), false;
      }
      if (!end_object()) return false;
      out = Value(std::move(o));
      return true;
    }
  }
  return false;
}

// Accepts `"name"` or `{"name": null}`. The object form is read by hand, without a frame or a
// pending colon, so the depth is given back here and there is nothing for unwind to close.
bool TextInput::read_enum(const EnumTable& table, std::size_t& index) {
  auto lookup = [&](const std::string& name) {
    for (std::size_t k = 0; k < table.values.size(); ++k)
      if (table.values[k] == name) {
        index = k;
        return true;
      }
    return fail(text::unknown_variant(name, table.values));
  };
  if (failed() || !value_start()) return false;
  int c = skip_ws();
  if (c == '"') {
    ++i_;
    return parse_string(scratch_) && lookup(scratch_);
  }
  if (c == -1) return peek_error(kEofValue);
  if (c != '{') return peek_error(kExpectedValue);
  // {"value": null}
  if (!enter_container()) return false;
  ++i_;
  c = skip_ws();
  if (c == -1) return peek_error(kEofValue);
  // For `{1: null}` this reports the integer it found.
  if (c != '"') return invalid_type("variant identifier");
  ++i_;
  if (!parse_string(scratch_) || !lookup(scratch_)) return false;
  c = skip_ws();
  if (c != ':') return peek_error(c == -1 ? kEofObject : kExpectedColon);
  ++i_;
  if (!read_null("unit")) return false;
  ++remaining_depth_;
  c = skip_ws();
  if (c == '}') {
    ++i_;
    return true;
  }
  return error(c == -1 ? kEofObject : kExpectedValue);
}

// Whitespace may follow the value, nothing else.
bool TextInput::finish() {
  if (failed()) return false;
  if (skip_ws() != -1) return peek_error(kTrailingCharacters);
  return true;
}

}  // namespace json
