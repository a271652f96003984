#pragma once

// Base64 writers and readers.
//
// Writers: any alphabet/padding combination; encode_base64url is the
// canonical form of keys, signatures and secrets (URL-safe, no padding).
//
// Readers:
//  - decode_base64 is strict: one alphabet, canonical padding for the chosen
//    padding mode, zero spare bits in the last symbol, no whitespace.
//  - decode_base64_lenient accepts both alphabets (also mixed), and padding
//    present, missing or in excess at the end; it refuses whitespace, other
//    characters, padding inside the text and spare bits in the last symbol.
//
// Failures carry the fault with its symbol and offset; message() gives the
// fault's text, e.g. "Invalid symbol 32, offset 2.".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "encoding/bytes.hpp"

namespace encoding {

enum class Base64Alphabet {
  standard,  // '+' for 62, '/' for 63
  url_safe,  // '-' for 62, '_' for 63
};

enum class Base64Padding { padded, unpadded };

struct Base64Error {
  enum class Kind {
    invalid_symbol,       // a byte outside the alphabet, or '=' where no padding may stand
    invalid_length,       // a length no encoding has
    invalid_last_symbol,  // the last symbol carries bits beyond the data
    invalid_padding,      // padding missing, short, in excess, or present where none is allowed
  };
  Kind kind;
  // "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
  // "Invalid last symbol {byte}, offset {i}." or "Invalid padding".
  std::string message;
  std::uint8_t symbol = 0;  // the offending byte (invalid_symbol, invalid_last_symbol)
  std::size_t offset = 0;   // its offset (0-based); the input length for invalid_length

  // An error of `kind` with its message.
  static Base64Error of(Kind kind, std::uint8_t symbol = 0, std::size_t offset = 0);

  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

std::string encode_base64(std::span<const std::uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::padded);
// The same text appended to `out`, which keeps its capacity for the next use.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes,
                   Base64Alphabet alphabet = Base64Alphabet::standard,
                   Base64Padding padding = Base64Padding::padded);

// The canonical form of keys, signatures and secrets: URL-safe alphabet, no padding.
std::string encode_base64url(std::span<const std::uint8_t> bytes);

// Strict reader (see above).
std::expected<Bytes, Base64Error> decode_base64(std::string_view text,
                                                Base64Alphabet alphabet = Base64Alphabet::standard,
                                                Base64Padding padding = Base64Padding::padded);

// Lenient reader for keys, signatures and secrets: every '-' read as '+' and
// '_' as '/', trailing '=' dropped and the padding rebuilt, then read
// strictly as standard padded base64. Offsets refer to the text as given;
// a reported symbol is the byte after that mapping ('-' shows as 43).
std::expected<Bytes, Base64Error> decode_base64_lenient(std::string_view text);

// The text reported when a key, signature or secret does not decode:
// "Invalid key. Not valid Base64. " followed by error.message.
std::string invalid_key_message(const Base64Error& error);

}  // namespace encoding
