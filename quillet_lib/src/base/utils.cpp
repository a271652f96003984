/*
 * Small helpers for the rest of the library: clock readings in milliseconds, random names, URL
 * checks and text made fit for messages. The clock functions share one conversion, so the clamping
 * of dates before 1970 also covers the timestamp check. The two debug functions walk text one code
 * point at a time and write bytes that are not UTF-8 as escapes, so their output stays readable
 * for any input. State is kept only in the per-thread batch of random bytes.
 */
#include "quillet/base/utils.hpp"

#include <fmt/format.h>
#include "platform/random.hpp"
#include "platform/utf8.hpp"

#include <unicode/uchar.h>

#include <array>
#include <chrono>

#include "base/log_targets.hpp"
#include "url/url.hpp"

namespace quillet::utils {

std::int64_t now() { return millis_since_epoch(std::chrono::system_clock::now().time_since_epoch()); }

std::int64_t millis_since_epoch(std::chrono::system_clock::duration since_epoch) {
  using namespace std::chrono;
  if (since_epoch.count() < 0) {
    // A wrong wall clock must not take the process down: report it and clamp.
    detail::library_log().error("You're a time traveler: the system clock is set before 1970");
    return 0;
  }
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = duration_cast<nanoseconds>(since_epoch - secs);
  // Whole seconds and the remainder are converted apart, and the remainder is cut, not rounded:
  // 1.9999 s gives 1000 + 999 = 1999.
  return static_cast<std::int64_t>(secs.count()) * 1000 + static_cast<std::int64_t>(nanos.count() / 1000000);
}

std::string format_millis(std::int64_t millis) {
  using namespace std::chrono;
  const sys_time<milliseconds> time{milliseconds(millis)};
  // Rounds down, not towards zero, so the time of day is never negative: -1 ms falls on 1969-12-31
  // at 23:59:59.999.
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} UTC", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string random_string(std::size_t n) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes are drawn from the OS generator a batch at a time, per thread: every
  // commit names its change with a few of them, and a system call per name
  // costs far more than the draw. Each byte is used once.
  struct Batch {
    std::array<std::uint8_t, 256> bytes;
    // Starts at the array's size, which marks the batch as used up, so a thread's first draw fills
    // it.
    std::size_t next = 256;
  };
  // One batch per thread needs no lock, and no two threads take the same byte.
  thread_local Batch batch;
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    if (batch.next == batch.bytes.size()) {
      platform::os_random().fill(batch.bytes);
      batch.next = 0;
    }
    const std::uint8_t b = batch.bytes[batch.next++];
    // 248 = 4 * 62: rejecting larger bytes keeps the draw uniform.
    if (b >= 248) continue;
    char c = kChars[b % 62];
    // Capitals fold to lower case, leaving 36 different characters: bytes 0 and 26 both give "a".
    // A letter therefore has 2 chances in 62 and a digit 1, which matters when choosing n for
    // names that must not collide.
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

Status check_valid_url(std::string_view url) {
  bool ok = url.starts_with("http") || (url.starts_with("quillet:") && !url.starts_with("quillet://")) ||
            url.starts_with("did:qd:") || url.starts_with("/") || url.starts_with("internal:/");
  if (ok) return {};
  return fail(fmt::format("Url does not start with http, did: or internal:/: {}", url));
}

// No value means the bytes are valid UTF-8; otherwise the text describes the first fault only.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  auto fault = platform::utf8::first_fault(bytes);
  if (!fault) return std::nullopt;
  if (fault->incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->offset);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->offset);
}

std::string truncate_string(std::string_view text, std::size_t max_bytes) {
  return std::string(platform::utf8::truncate_bytes(text, max_bytes));
}

namespace {

void append_bad_byte(std::string& out, char byte) {
  out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(byte));
}

}  // namespace

std::string debug_text(std::string_view text) {
  if (platform::utf8::is_valid(text)) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = platform::utf8::decode(text.substr(i));
    if (!c) {
      // Steps over a single byte, so decoding picks up again at the very next one: "a", 0xff, "b"
      // becomes a\x{ff}b.
      append_bad_byte(out, text[i++]);
      continue;
    }
    out += text.substr(i, c->length);
    i += c->length;
  }
  return out;
}

bool is_printable(char32_t code_point) {
  // Controls (C0, DEL and C1 such as U+0085), format characters, surrogates,
  // private-use and unassigned code points are not printable.
  return u_isprint(static_cast<UChar32>(code_point));
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = platform::utf8::decode(text.substr(i));
    if (!c) {
      append_bad_byte(out, text[i++]);
      continue;
    }
    char32_t cp = c->code_point;
    // Taken before i moves on, since the last branch copies these original bytes.
    std::string_view bytes = text.substr(i, c->length);
    i += c->length;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == 0) {
      out += "\\0";
    } else if (!is_printable(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
    } else {
      out += bytes;
    }
  }
  return out + '"';
}

// The bound is inclusive: at clock 1000 with a tolerance of 10, 1010 passes and 1011 fails. The
// tolerance absorbs clocks that differ between machines.
Status check_timestamp_in_past(std::int64_t timestamp_ms, std::int64_t tolerance_ms) {
  std::int64_t current = now();
  if (timestamp_ms <= current + tolerance_ms) return {};
  return fail(fmt::format(
      "Commit CreatedAt timestamp must lie in the past. Check your clock. Timestamp now: {} CreatedAt is: {}",
      current, timestamp_ms));
}

Result<std::string> server_url(std::string_view url) {
  auto parsed = ::url::Url::parse(url);
  if (!parsed) return fail(parsed.error().message);
  // A URL such as "mailto:x" has no hierarchical path to reset, so it is refused before clear_path
  // runs.
  if (parsed->has_opaque_path()) return fail(fmt::format("Url {} is not valid.", url));
  parsed->clear_path();
  parsed->set_query(std::nullopt);
  return parsed->href();
}

}  // namespace quillet::utils
