/*
 * Turns bytes into Base64 text and back, in two alphabets, with or without padding. The encoders
 * all end in append_base64, which writes straight into the caller's string. The strict decoder
 * checks symbols first, then padding and length, and only then builds bytes, refusing text whose
 * spare bits are not zero. The lenient decoder rewrites its input to the padded standard form and
 * passes it to the strict one, so its errors describe the rewritten text.
 */
#include "encoding/base64.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace encoding {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kNotInAlphabet = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

// Inverts an alphabet at compile time: 'B' maps to 1, and bytes outside the 64 symbols keep 0xff,
// which no symbol value (0 to 63) can equal.
constexpr DecodeTable make_table(std::string_view symbols) {
  DecodeTable table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    table[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

Base64Error symbol_error(Base64Error::Kind kind, char c, std::size_t offset) {
  return Base64Error::of(kind, static_cast<std::uint8_t>(c), offset);
}

}  // namespace

// For invalid_length, `offset` carries the length of the text, not a position.
Base64Error Base64Error::of(Kind kind, std::uint8_t symbol, std::size_t offset) {
  std::string message = "Invalid padding";
  switch (kind) {
    case Kind::invalid_symbol: message = fmt::format("Invalid symbol {}, offset {}.", symbol, offset); break;
    case Kind::invalid_length: message = fmt::format("Invalid input length: {}", offset); break;
    case Kind::invalid_last_symbol: message = fmt::format("Invalid last symbol {}, offset {}.", symbol, offset); break;
    case Kind::invalid_padding: break;
  }
  return Base64Error{kind, std::move(message), symbol, offset};
}

void append_base64(std::string& out, std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                   Base64Padding padding) {
  const std::string_view symbols = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
  const std::size_t rest = bytes.size() % 3;
  const std::size_t whole = bytes.size() - rest;
  // One left-over byte needs two symbols and two bytes need three; padding brings either up to
  // four.
  const std::size_t tail = rest == 0 ? 0 : padding == Base64Padding::padded ? 4 : rest + 1;
  // Sized once and written in place: snapshots of several kilobytes pass through here.
  const std::size_t start = out.size();
  out.resize(start + whole / 3 * 4 + tail);
  char* w = out.data() + start;
  for (std::size_t i = 0; i < whole; i += 3) {
    // "foo" is 0x666f6f, which splits into 25, 38, 61, 47 and gives "Zm9v".
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    w[0] = symbols[(n >> 18) & 63];
    w[1] = symbols[(n >> 12) & 63];
    w[2] = symbols[(n >> 6) & 63];
    w[3] = symbols[n & 63];
    w += 4;
  }
  if (rest > 0) {
    // Absent bytes count as zero, so the spare bits of the last symbol are zero, as decode_base64
    // demands. "f" gives 25 and 32, hence "Zg".
    const std::uint32_t n = (bytes[whole] << 16) | (rest == 2 ? bytes[whole + 1] << 8 : 0);
    *w++ = symbols[(n >> 18) & 63];
    *w++ = symbols[(n >> 12) & 63];
    if (rest == 2) *w++ = symbols[(n >> 6) & 63];
    if (padding == Base64Padding::padded) std::fill(w, out.data() + out.size(), '=');
  }
}

std::string encode_base64(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding) {
  std::string out;
  append_base64(out, bytes, alphabet, padding);
  return out;
}

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  return encode_base64(bytes, Base64Alphabet::url_safe, Base64Padding::unpadded);
}

std::expected<Bytes, Base64Error> decode_base64(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding) {
  using Kind = Base64Error::Kind;
  const DecodeTable& table = alphabet == Base64Alphabet::standard ? kStandardTable : kUrlSafeTable;

  // Data symbols are everything before the trailing run of '='.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t pad_len = text.size() - data_len;

  // A '=' before the trailing run is caught here too: "Zm=v" fails at offset 2.
  for (std::size_t i = 0; i < data_len; ++i) {
    if (table[static_cast<unsigned char>(text[i])] == kNotInAlphabet) {
      return std::unexpected(symbol_error(Kind::invalid_symbol, text[i], i));
    }
  }
  const std::size_t tail = data_len % 4;  // symbols in the last, partial group
  if (padding == Base64Padding::padded) {
    // Padding can only complete a group of two or three symbols.
    if (pad_len > 0 && tail < 2) {
      // The first '=' directly follows the data, so data_len is its offset: 5 for "Zm9vZ===".
      return std::unexpected(symbol_error(Kind::invalid_symbol, '=', data_len));
    }
    if (tail == 1) return std::unexpected(Base64Error::of(Kind::invalid_length, 0, text.size()));
    // The outer % 4 turns the 4 of a complete last group into 0; tails of 2 and 3 need two and one
    // '='.
    if (pad_len != (4 - tail) % 4) return std::unexpected(Base64Error::of(Kind::invalid_padding));
  } else {
    if (pad_len > 0) return std::unexpected(Base64Error::of(Kind::invalid_padding));
    if (tail == 1) return std::unexpected(Base64Error::of(Kind::invalid_length, 0, text.size()));
  }

  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | table[static_cast<unsigned char>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Clears the bits just written, so that after the loop `acc` holds only spare bits. "Zm9"
      // ends with 61, whose low two bits are 01, and is refused.
      acc &= (1u << bits) - 1;
    }
  }
  // What is left in the accumulator are spare bits of the last symbol; a
  // canonical encoding leaves them zero.
  if (acc != 0) {
    return std::unexpected(symbol_error(Kind::invalid_last_symbol, text[data_len - 1], data_len - 1));
  }
  return out;
}

std::expected<Bytes, Base64Error> decode_base64_lenient(std::string_view text) {
  std::string normalized(text);
  // Swaps are one character for one, so offsets in errors still fit the caller's text.
  for (char& c : normalized) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (!normalized.empty() && normalized.back() == '=') normalized.pop_back();
  // Padding is rebuilt from the length: six symbols get two '=', four get none. Five get three,
  // which the strict decoder reports as a misplaced '='.
  normalized.append((4 - normalized.size() % 4) % 4, '=');
  return decode_base64(normalized, Base64Alphabet::standard, Base64Padding::padded);
}

std::string invalid_key_message(const Base64Error& error) {
  return "Invalid key. Not valid Base64. " + error.message;
}

}  // namespace encoding
