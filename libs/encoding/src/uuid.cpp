/*
 * Creates, parses, prints and hashes UUIDs. Parsing first strips a URN prefix or braces, then
 * tests the rest against the two accepted shapes; from_digits does no checks of its own and relies
 * on those tests. Only when both shapes fail does explain scan the text again to find the fault to
 * report. Printing starts from the plain hex digits and cuts them into groups.
 */
#include "encoding/uuid.hpp"

#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "encoding/hex.hpp"
#include "platform/random.hpp"
#include "platform/utf8.hpp"

namespace encoding {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Digits per group, 32 in total; the error search and to_string both use it.
constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a hex digit. Setting bit 0x20 lowers a letter, so 'F' and 'f' both give 15.
int hex_value(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Characters (UTF-8 code points) in text[0, end).
std::size_t char_count(std::string_view text, std::size_t end) {
  return platform::utf8::code_point_count(text.substr(0, end));
}

// Only `text` is folded, so `prefix` must already be lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if ((text[i] | 0x20) != prefix[i]) return false;
  }
  return true;
}

// Reads 32 hex digits from `digits` (hyphens already removed).
Uuid from_digits(std::string_view digits) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    bytes[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  }
  return Uuid(bytes);
}

bool all_hex(std::string_view s) {
  for (char c : s) {
    if (!is_hex(c)) return false;
  }
  return true;
}

bool is_hyphenated(std::string_view body) {
  if (body.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    // Each place counts the digits and hyphens before it: 8, then 8 + 1 + 4 = 13, and so on.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? body[i] != '-' : !is_hex(body[i])) return false;
  }
  return true;
}

// Explains why `body` (the text after any prefix or braces, starting at byte
// `start` of `text`) is no UUID. Faults are looked for in this order: a bad
// character, the number of groups, the length of each group, the length.
// The error with its message filled in.
UuidError explained(UuidError e) {
  // `index` is a character position for one kind and a group number for another.
  switch (e.kind) {
    case UuidError::Kind::invalid_character:
      e.message = fmt::format("invalid character: found `{}` at {}", e.found, e.index);
      break;
    case UuidError::Kind::invalid_group_count:
      e.message = fmt::format("invalid group count: expected {}, found {}", e.expected, e.count);
      break;
    case UuidError::Kind::invalid_group_length:
      e.message = fmt::format("invalid group length in group {}: expected {}, found {}", e.index, e.expected, e.count);
      break;
    case UuidError::Kind::invalid_length:
      e.message = fmt::format("invalid length: found {}", e.count);
      break;
  }
  return e;
}

// Expects text that parse has refused. `wrapped` forces the group checks, so 32 plain digits
// inside braces are reported as one group instead of five.
UuidError explain(std::string_view text, std::string_view body, std::size_t start, bool wrapped) {
  using Kind = UuidError::Kind;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (!is_hex(body[i]) && body[i] != '-') {
      std::size_t next = i;
      platform::utf8::next_code_point(body, next);
      // Counts from the start of the whole text: in "{g}" the 'g' is at position 2.
      return explained({Kind::invalid_character, {}, std::string(body.substr(i, next - i)),
              char_count(text, start + i) + kUuidPositionBase});
    }
  }
  if (wrapped || body.find('-') != std::string_view::npos) {
    std::vector<std::string_view> groups;
    std::size_t from = 0;
    for (;;) {
      const std::size_t hyphen = body.find('-', from);
      // For the last group `hyphen` is npos, and substr cuts the huge length down to what remains.
      groups.push_back(body.substr(from, hyphen - from));
      if (hyphen == std::string_view::npos) break;
      from = hyphen + 1;
    }
    if (groups.size() != 5) {
      return explained({Kind::invalid_group_count, {}, {}, 0, 5, groups.size()});
    }
    for (std::size_t g = 0; g < 5; ++g) {
      if (groups[g].size() != kGroupLengths[g]) {
        return explained({Kind::invalid_group_length, {}, {}, g + kUuidPositionBase, kGroupLengths[g], groups[g].size()});
      }
    }
  }
  // Only unwrapped text made of hex digits gets this far, with a length other than 32; empty text
  // is one case.
  return explained({Kind::invalid_length, {}, {}, 0, 0, char_count(text, text.size())});
}

}  // namespace


Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> bytes;
  platform::os_random().fill(bytes);
  // The two masks fix six bits and leave 122 random. The 13th digit is then 4, and the 17th is 8,
  // 9, a or b.
  bytes[6] = (bytes[6] & 0x0f) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3f) | 0x80;  // variant of RFC 9562
  return Uuid(bytes);
}

std::expected<Uuid, UuidError> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  std::size_t start = 0;
  bool wrapped = false;
  if (starts_with_ignoring_case(text, kUrnPrefix)) {
    start = kUrnPrefix.size();
    wrapped = true;
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    // The opening brace or URN prefix is removed by the shared substr below; only the closing
    // brace is cut here.
    start = 1;
    wrapped = true;
    body = text.substr(0, text.size() - 1);
  }
  body = body.substr(start);

  // Plain digits count only without a wrapper; the braced and URN forms need hyphens.
  if (!wrapped && body.size() == 32 && all_hex(body)) return from_digits(body);
  if (is_hyphenated(body)) {
    std::string digits;
    for (char c : body) {
      if (c != '-') digits += c;
    }
    return from_digits(digits);
  }
  return std::unexpected(explain(text, body, start, wrapped));
}

std::string Uuid::to_simple_string() const { return to_hex(bytes_); }

std::string Uuid::to_string() const {
  const std::string digits = to_simple_string();
  std::string out;
  out.reserve(36);
  std::size_t at = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) out += '-';
    out.append(digits, at, kGroupLengths[g]);
    at += kGroupLengths[g];
  }
  return out;
}

}  // namespace encoding

std::size_t std::hash<encoding::Uuid>::operator()(const encoding::Uuid& id) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  // Multiplying one half keeps UUIDs with two equal halves from all hashing to 0. The halves are
  // read in the machine's byte order, so the hash is not fit for storing or exchange.
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}
