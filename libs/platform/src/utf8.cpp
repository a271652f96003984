#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace platform::utf8 {

std::optional<Decoded> decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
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
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char b = byte(i);
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return Decoded{cp, length};
}

namespace {

// The byte length of the next unit: a whole character, or one byte of an
// ill-formed sequence.
std::size_t unit_length(std::string_view text) {
  auto d = decode(text);
  return d ? d->length : 1;
}

}  // namespace

std::size_t valid_up_to(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII, the bulk of protocol texts, are skipped eight bytes at a time.
    while (pos + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    if (pos == text.size()) break;
    auto d = decode(text.substr(pos));
    if (!d) break;
    pos += d->length;
  }
  return pos;
}

bool is_valid(std::string_view text) { return valid_up_to(text) == text.size(); }

bool is_char_boundary(std::string_view text, std::size_t index) {
  if (index == 0 || index == text.size()) return true;
  if (index > text.size()) return false;
  return (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += unit_length(text.substr(pos))) ++count;
  return count;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && !is_char_boundary(text, end)) --end;
  return text.substr(0, end);
}

std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_code_points && pos < text.size(); ++n) pos += unit_length(text.substr(pos));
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
    auto d = decode(text.substr(pos));
    if (d && is_control(d->code_point)) return true;
    pos += d ? d->length : 1;
  }
  return false;
}

std::string_view trim_start(std::string_view text) {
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
    if (!d || start + d->length != text.size() || !is_white_space(d->code_point)) break;
    text.remove_suffix(d->length);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace platform::utf8
