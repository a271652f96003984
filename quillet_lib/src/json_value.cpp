/*
 * Turns JSON text into Json values and writes them back as compact text. Json::parse hands the
 * text to a Reader, a recursive descent parser whose methods share one cursor, pos_, and one depth
 * budget, depth_left_; a failed step returns an error that the callers above pass straight up, so
 * a parse yields a whole value or none. In the other direction dump starts an empty string and
 * dump_to appends to it recursively, using json_quote for strings and keys and format_float_plain
 * for floats.
 */
#include "quillet/json_value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace quillet {
namespace {

// Holds a view of the text, not a copy, so the text must outlive the Reader. Each parse method
// starts with pos_ on the first character of its construct and leaves it just past the last one.
// After an error neither pos_ nor depth_left_ is restored, so a Reader serves for one document.
class Reader {
 public:
  Reader(std::string_view text, int max_depth) : text_(text), depth_left_(max_depth) {}

  Result<Json> document() {
    skip_ws();
    auto value = parse_value();
    if (!value) return value;
    skip_ws();
    // One value is the whole document: for "1 2" parse_value stops after the 1 and this test
    // rejects the rest.
    if (pos_ != text_.size()) return error("trailing characters");
    return value;
  }

 private:
  std::unexpected<QuilletError> error(std::string_view what) const {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return std::unexpected(QuilletError(fmt::format("{} at line {} column {}", what, line, column)));
  }

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // Moves pos_ only on a match. It does not look at what follows the word, so "nullx" reads as
  // null and the x is left for the caller to reject.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Result<Json> parse_value() {
    if (pos_ >= text_.size()) return error("EOF while parsing a value");
    char c = text_[pos_];
    switch (c) {
      // A word that does not match breaks out of the switch to the "expected value" error below
      // it.
      case 'n': if (literal("null")) return Json(); break;
      case 't': if (literal("true")) return Json(true); break;
      case 'f': if (literal("false")) return Json(false); break;
      case '"': {
        auto s = parse_string();
        if (!s) return std::unexpected(s.error());
        return Json(std::move(*s));
      }
      case '[': return parse_array();
      case '{': return parse_object();
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    }
    return error("expected value");
  }

  Result<Json> parse_number() {
    size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size() || !(text_[pos_] >= '0' && text_[pos_] <= '9')) return error("invalid number");
    // A leading zero stands alone: "012" ends the number after the 0, and the 1 then fails in the
    // caller as an unexpected character.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    }
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      // The start of the digit run is kept so that an empty run, as in "1." or "1e+", can be told
      // apart and refused.
      size_t digits = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      if (pos_ == digits) return error("invalid number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      size_t digits = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      if (pos_ == digits) return error("invalid number");
    }
    std::string_view num = text_.substr(start, pos_ - start);
    // Integers are tried as 64-bit first, signed with a minus and unsigned without. One that does
    // not fit, such as 18446744073709551616, drops through to the double below and loses exactness
    // instead of failing.
    if (!is_float) {
      if (num[0] == '-') {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
        if (ec == std::errc() && p == num.data() + num.size()) return Json(v);
      } else {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
        if (ec == std::errc() && p == num.data() + num.size()) return Json(v);
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
    // A number too large for a double, such as 1e400, is an error here, so parsing never yields an
    // infinity.
    if (ec != std::errc() || !std::isfinite(d)) return error("number out of range");
    return Json(d);
  }

  // Writes one code point as one to four UTF-8 bytes. For 0x20AC the three-byte branch gives
  // 0xE0|0x2, 0x80|0x02 and 0x80|0x2C, that is E2 82 AC. The caller must have resolved surrogates
  // already, since they are not checked here.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four hex digits, with pos_ on the first one. The length test up front lets the
  // loop index the text without a bounds check.
  Result<std::uint32_t> hex4() {
    if (pos_ + 4 > text_.size()) return error("EOF while parsing a string");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return error("invalid escape");
    }
    return v;
  }

  Result<std::string> parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) return error("EOF while parsing a string");
      char c = text_[pos_++];
      if (c == '"') return out;
      // The cast matters where char is signed: bytes from 0x80 up would be negative, compare below
      // 0x20 and make non-ASCII text fail.
      if (static_cast<unsigned char>(c) < 0x20) return error("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return error("EOF while parsing a string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(cp.error());
          std::uint32_t code = *cp;
          if (code >= 0xD800 && code < 0xDC00) {
            if (!literal("\\u")) return error("lone leading surrogate in hex escape");
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low >= 0xE000) return error("invalid unicode code point");
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (code >= 0xDC00 && code < 0xE000) {
            return error("lone trailing surrogate in hex escape");
          }
          append_utf8(out, code);
          break;
        }
        default:
          return error("invalid escape");
      }
    }
  }

  // The decrement comes before the test, so a max_depth of n admits n - 1 nested arrays or
  // objects; with 1 even "[]" is refused. Each successful return must call leave, or sibling
  // containers would use up the budget as if they were nested.
  bool enter() { return --depth_left_ > 0; }
  void leave() { ++depth_left_; }

  Result<Json> parse_array() {
    if (!enter()) return error("recursion limit exceeded");
    ++pos_;
    Json::Array items;
    skip_ws();
    // The empty array is handled before the loop, so inside it an item is required after each
    // comma and "[1,]" fails in parse_value.
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      leave();
      return Json(std::move(items));
    }
    while (true) {
      skip_ws();
      auto item = parse_value();
      if (!item) return item;
      items.push_back(std::move(*item));
      skip_ws();
      if (pos_ >= text_.size()) return error("EOF while parsing a list");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        ++pos_;
        leave();
        return Json(std::move(items));
      }
      return error("expected `,` or `]`");
    }
  }

  Result<Json> parse_object() {
    if (!enter()) return error("recursion limit exceeded");
    ++pos_;
    Json::Object members;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      leave();
      return Json(std::move(members));
    }
    while (true) {
      skip_ws();
      if (pos_ >= text_.size()) return error("EOF while parsing an object");
      // This also rejects a trailing comma, since a closing brace after a comma is not a quote.
      if (text_[pos_] != '"') return error("key must be a string");
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      skip_ws();
      if (pos_ >= text_.size() || text_[pos_] != ':') return error("expected `:`");
      ++pos_;
      skip_ws();
      auto value = parse_value();
      if (!value) return value;
      // A repeated key replaces the earlier value: {"a":1,"a":2} ends with a as 2.
      members.insert_or_assign(std::move(*key), std::move(*value));
      skip_ws();
      if (pos_ >= text_.size()) return error("EOF while parsing an object");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        ++pos_;
        leave();
        return Json(std::move(members));
      }
      return error("expected `,` or `}`");
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_left_;
};

}  // namespace

Result<Json> Json::parse(std::string_view text, int max_depth) { return Reader(text, max_depth).document(); }

// Kinds other than numbers give 0, so a caller that must tell them from a real zero has to check
// kind() first. Integers beyond 2^53 may be rounded.
double Json::to_double() const {
  switch (kind()) {
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::UInt: return static_cast<double>(as_uint());
    case Kind::Float: return as_float();
    default: return 0;
  }
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

// Writes a double without an exponent, using the shortest digits that read back as the same value.
// The digits come from the scientific form and the decimal point is then placed by hand. For
// 1.25e-03 the digits are 125 and point is -2, giving 0.00125; for 1.5e+03 they are 15 and point
// is 4, giving 1500.
std::string format_float_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  bool negative = sci.starts_with('-');
  // The sign is taken off so that digits holds digits alone and point counts correctly; the return
  // puts it back.
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits = d0 d1 d2 ..., value = d0.d1d2... * 10^exponent
  std::string out;
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  // Zeros are stripped only behind a decimal point; without this test 1500 would shrink to 15.
  if (out.find('.') != std::string::npos) {
    while (out.ends_with('0')) out.pop_back();
    if (out.ends_with('.')) out.pop_back();
  }
  return negative ? "-" + out : out;
}

void Json::dump_to(std::string& out) const {
  switch (kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += as_bool() ? "true" : "false"; break;
    case Kind::Int: out += std::to_string(as_int()); break;
    case Kind::UInt: out += std::to_string(as_uint()); break;
    case Kind::Float: {
      double d = as_float();
      // JSON has no text for NaN or infinity, so both become null and do not read back as floats.
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        std::string text = format_float_plain(d);
        // The added ".0" keeps the kind across a round trip: 3.0 written as "3" would be parsed as
        // an integer.
        if (text.find('.') == std::string::npos) text += ".0";
        out += text;
      }
      break;
    }
    case Kind::String: out += json_quote(as_string()); break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : as_array()) {
        if (!first) out += ',';
        first = false;
        item.dump_to(out);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : as_object()) {
        if (!first) out += ',';
        first = false;
        out += json_quote(k);
        out += ':';
        v.dump_to(out);
      }
      out += '}';
      break;
    }
  }
}

std::string Json::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

}  // namespace quillet
