/*
 * Covers the small helpers for URLs, quoting, truncation, timestamps and random strings. The cases
 * sit mostly on edges: a prefix that just passes, a cut inside a character, a time before 1970.
 * The last test also captures the log, because the clamped clock reports itself there.
 */
#include "quillet/base/utils.hpp"

#include <gtest/gtest.h>

namespace quillet::utils {
namespace {

TEST(Utils, CheckValidUrl) {
  // The check looks at how the text starts, so a bare "http" passes. The slash matters both ways:
  // "internal:" needs one, "quillet:" must not be followed by two.
  for (const char* ok : {"/", "http", "https://x", "internal:/", "quillet:x", "did:qd:x"})
    EXPECT_TRUE(check_valid_url(ok).has_value()) << ok;
  for (const char* bad : {"internal:", "quillet://x", "ftp://x", ""}) {
    auto r = check_valid_url(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, std::string("Url does not start with http, did: or internal:/: ") + bad);
  }
}

// Quoting escapes what does not print as itself: controls of every range
// (U+0085 among them), format characters; printable letters stay as they are.
TEST(Utils, DebugQuotedEscapesEveryNonPrintableCodePoint) {
  // The text with a zero byte needs an explicit length. Literals are split after \x85 because the
  // hex escape would otherwise swallow the b.
  const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"plain \"q\" \\", R"("plain \"q\" \\")"},
      {std::string_view("\0\t\r\n", 4), R"("\0\t\r\n")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"a\xc2\x85" "b", R"("a\u{85}b")"},
      {"\xe2\x80\x8b\xef\xbb\xbf", R"("\u{200b}\u{feff}")"},
      {"\xc3\xa9\xe2\x82\xac \xf0\x9f\x99\x82", "\"\xc3\xa9\xe2\x82\xac \xf0\x9f\x99\x82\""},
      {"\xff", R"("\x{ff}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.quoted;
}

TEST(Utils, TruncateOnCharacterBoundary) {
  // The limit counts bytes. Two would cut the two-byte letter in half, so the result falls back to
  // one byte.
  EXPECT_EQ(truncate_string("h\xc3\xa9llo", 2), "h");
  EXPECT_EQ(truncate_string("h\xc3\xa9llo", 3), "h\xc3\xa9");
  EXPECT_EQ(truncate_string("h\xc3\xa9llo", 99), "h\xc3\xa9llo");
}

TEST(Utils, TimestampInPastToleranceEdge) {
  std::int64_t t = now();
  // The check reads the clock later than t, which can only add room here. The failing case is 50
  // seconds past the tolerance, so a slow run doesn't turn it into a pass.
  EXPECT_TRUE(check_timestamp_in_past(t + 10000, 10000).has_value());
  auto late = check_timestamp_in_past(t + 60000, 10000);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().message.starts_with(
      "Commit CreatedAt timestamp must lie in the past. Check your clock. Timestamp now: "));
  EXPECT_TRUE(late.error().message.ends_with(" CreatedAt is: " + std::to_string(t + 60000)));
}

TEST(Utils, MillisecondsReadAsUtcDates) {
  EXPECT_EQ(format_millis(0), "1970-01-01 00:00:00.000 UTC");
  EXPECT_EQ(format_millis(1797547210536), "2026-12-17 22:40:10.536 UTC");
  // Negative times round down to the previous day, not towards zero.
  EXPECT_EQ(format_millis(-1), "1969-12-31 23:59:59.999 UTC");
}

TEST(Utils, RandomStringIsLowerAlnum) {
  EXPECT_EQ(random_string(0), "");
  std::string s = random_string(500);
  ASSERT_EQ(s.size(), 500u);
  for (char c : s) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
}

TEST(Utils, ServerUrl) {
  // Path and query go, but the fragment stays.
  EXPECT_EQ(server_url("https://host:8080/a/b?x=1#top").value(), "https://host:8080/#top");
  EXPECT_EQ(server_url("https://host").value(), "https://host/");
  EXPECT_EQ(server_url("HTTPS://Host:443/a").value(), "https://host/");
  EXPECT_EQ(server_url("quillet:abc").error().message, "Url quillet:abc is not valid.");
  EXPECT_FALSE(server_url("not a url").has_value());
}

}  // namespace
}  // namespace quillet::utils

#include "log/capture.hpp"

namespace quillet::utils {
namespace {

TEST(Utils, ClockBefore1970IsLoggedAndClamped) {
  // The sink must exist before the calls it is to record.
  logging::CaptureSink capture;
  EXPECT_EQ(millis_since_epoch(-std::chrono::seconds(5)), 0);
  // The part below a millisecond is dropped, and a valid time logs nothing, hence the single event
  // below.
  EXPECT_EQ(millis_since_epoch(std::chrono::milliseconds(1500) + std::chrono::nanoseconds(999999)), 1500);
  auto events = capture.lines();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::error);
  EXPECT_EQ(events[0].target, "quillet_lib");
  EXPECT_TRUE(events[0].message.starts_with("You're a time traveler"));
}

}  // namespace
}  // namespace quillet::utils
