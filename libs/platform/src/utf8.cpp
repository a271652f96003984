/*
 * Decodes, checks, repairs, cuts and trims UTF-8 text. unit_at does the decoding: it judges one
 * character at a time and gives an ill-formed sequence a length too, so a scan can step over it
 * and go on. valid_up_to adds a fast path for ASCII and serves the validity checks and lossy.
 * Positions and lengths are in bytes unless a name speaks of code points, and returned views point
 * into the caller's text.
 */
#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace platform::utf8 {

namespace {

// The character at the start of non-empty `text`, or, when it starts with an
// ill-formed sequence, U+FFFD with the length of its maximal subpart.
struct Unit {
  char32_t code_point;
  std::size_t length;
  bool well_formed;
};

Unit unit_at(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length;
  char32_t cp;
  // The allowed range of the second byte tightens for E0, ED, F0 and F4, which
  // rules out overlong forms, surrogates and code points past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // Text that ends early yields the bytes so far: E2 82 alone gives length 2.
    if (i >= text.size()) return {kReplacementCharacter, i, false};
    const unsigned char b = byte(i);
    // The offending byte is left out of the length, as it may start a character: E2 41 gives
    // length 1, and 41 is read next.
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return {kReplacementCharacter, i, false};
    // Each byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length, true};
}

// Bytes of ASCII from `pos` on, skipped eight at a time where they run long.
std::size_t skip_ascii(std::string_view text, std::size_t pos) {
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    // One test finds whether a byte has its top bit set, in either byte order; the loop below then
    // finds which.
    if (word & 0x8080808080808080ull) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

std::optional<Decoded> decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Unit u = unit_at(text);
  if (!u.well_formed) return std::nullopt;
  return Decoded{u.code_point, u.length};
}

std::size_t valid_up_to(std::string_view text) {
  std::size_t pos = 0;
  while ((pos = skip_ascii(text, pos)) < text.size()) {
    Unit u = unit_at(text.substr(pos));
    if (!u.well_formed) break;
    pos += u.length;
  }
  return pos;
}

bool is_valid(std::string_view text) { return valid_up_to(text) == text.size(); }

std::optional<Fault> first_fault(std::string_view text) {
  const std::size_t offset = valid_up_to(text);
  if (offset == text.size()) return std::nullopt;
  const Unit u = unit_at(text.substr(offset));
  const auto lead = static_cast<unsigned char>(text[offset]);
  // True only if the text stops inside a character that more bytes could complete: E2 82 at the
  // end is incomplete, FF is not.
  const bool incomplete = offset + u.length == text.size() && lead >= 0xC2 && lead <= 0xF4;
  return Fault{offset, u.length, incomplete};
}

// pos must be below text.size(), as unit_at reads the first byte unchecked; each call advances by
// at least one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  Unit u = unit_at(text.substr(pos));
  pos += u.length;
  return u.code_point;
}

std::string lossy(std::string_view text) {
  std::size_t good = valid_up_to(text);
  if (good == text.size()) return std::string(text);
  std::string out;
  // Room for one bad byte, which grows from one byte to the three of U+FFFD.
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    out.append(text.substr(0, good));
    text.remove_prefix(good);
    if (text.empty()) break;
    append(out, kReplacementCharacter);
    // Each ill-formed sequence becomes one U+FFFD: 61 FF FE 62 gives a, two of them, and b.
    text.remove_prefix(unit_at(text).length);
    good = valid_up_to(text);
  }
  return out;
}

// Range and surrogates are not checked; cp must be a valid code point for out to stay well-formed.
void append(std::string& out, char32_t cp) {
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

bool is_char_boundary(std::string_view text, std::size_t index) {
  if (index == 0 || index == text.size()) return true;
  if (index > text.size()) return false;
  return (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) next_code_point(text, pos);
  return count;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Steps back off continuation bytes: "aé" cut to 2 bytes would split the é, so only "a" is left.
  std::size_t end = max_bytes;
  while (end > 0 && !is_char_boundary(text, end)) --end;
  return text.substr(0, end);
}

std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_code_points && pos < text.size(); ++n) next_code_point(text, pos);
  return text.substr(0, pos);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool contains_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Unit u = unit_at(text.substr(pos));
    // Decoded rather than compared by bytes, since 80 to 9F are also continuation bytes inside
    // other characters.
    if (u.well_formed && is_control(u.code_point)) return true;
    pos += u.length;
  }
  return false;
}

std::string_view trim_start(std::string_view text) {
  // decode gives nothing for empty or ill-formed text, so both end the loop.
  while (auto d = decode(text)) {
    if (!is_white_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    // Step back to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && !is_char_boundary(text, start)) --start;
    auto d = decode(text.substr(start));
    // The length check catches stray continuation bytes: for 20 80, start goes back to the space,
    // whose length 1 does not reach the end.
    if (!d || start + d->length != text.size() || !is_white_space(d->code_point)) break;
    text.remove_suffix(d->length);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace platform::utf8
