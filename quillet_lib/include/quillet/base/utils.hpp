#pragma once
// Small stateless helpers shared by the whole library.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/base/errors.hpp"

namespace quillet::utils {

// Milliseconds since the Unix epoch from the wall clock. A clock set before
// 1970 is logged as an error and read as 0.
std::int64_t now();
// The same from a time since the epoch (what now() reads from the clock).
std::int64_t millis_since_epoch(std::chrono::system_clock::duration since_epoch);
// Milliseconds since the Unix epoch as a UTC date and time for messages that
// people read: "2026-12-18 00:11:09.123 UTC".
std::string format_millis(std::int64_t millis);

// n characters drawn uniformly from A-Z a-z 0-9 with a secure generator, then
// lower-cased.
std::string random_string(std::size_t n);

// Succeeds for texts beginning with "http", "quillet:" (not "quillet://"),
// "did:qd:", "/" or "internal:/".
Status check_valid_url(std::string_view url);

// Describes the first UTF-8 fault in the bytes ("invalid utf-8 sequence of
// N bytes from index I", "incomplete utf-8 byte sequence from index I"), or
// nothing when they are valid.
std::optional<std::string> utf8_fault(std::string_view bytes);
// The longest prefix of at most max_bytes bytes that ends on a UTF-8
// character boundary.
std::string truncate_string(std::string_view text, std::size_t max_bytes);

// Whether a code point shows as itself in a diagnostic form: not a control
// (C0, DEL, C1), format, surrogate, private-use or unassigned code point.
bool is_printable(char32_t code_point);
// The text quoted for a diagnostic form: quotation mark and backslash
// escaped, \t \r \n \0 by name, every other code point that is not
// printable as \u{..} (its hexadecimal code point), and
// every byte that is not part of well-formed UTF-8 as \x{..}, so the result
// is always valid UTF-8 whatever the text held.
std::string debug_quoted(std::string_view text);
// The text with only the bytes that are not well-formed UTF-8 written as
// \x{..}; for diagnostic forms that show a text unquoted.
std::string debug_text(std::string_view text);

// Succeeds when timestamp <= now() + tolerance_ms.
Status check_timestamp_in_past(std::int64_t timestamp_ms, std::int64_t tolerance_ms);

// The URL reduced to its origin: path cleared to "/", query removed.
Result<std::string> server_url(std::string_view url);

}  // namespace quillet::utils
