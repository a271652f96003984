// JSON forms of the playlist, with its tolerant whole-number fields.
#include <charconv>
#include <cmath>
#include <limits>

#include "codec_support.hpp"

namespace joviad::protocol {

using enum json::Presence;
using json::field;

namespace whole_number {
namespace {

// One more than the largest uint64_t. That maximum has no double of its own and rounds up to this
// value.
constexpr double kTwoTo64 = 18446744073709551616.0;

// The shortest digits that read back to `d`, in plain decimal notation.
std::string plain_decimal(double d) {
  // Enough for any double: the largest takes 309 digits and the smallest positive one 326
  // characters, so the conversion cannot run out of room.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

}  // namespace

bool plain(json::Input& in, std::uint64_t& out) {
  json::Number number;
  if (!in.read_number(number, "f64")) return false;
  const double d = number.as_double();
  // Written as a negated conjunction so that NaN, which fails every comparison, is refused along
  // with -1 and 2.5. A number such as 3.0 passes as 3.
  if (!(d >= 0 && d <= kTwoTo64 && d == std::trunc(d))) {
    return in.fail("expected a whole number, got " + plain_decimal(d));
  }
  // Casting 2^64 itself would be undefined, so it becomes the maximum, 18446744073709551615.
  out = d == kTwoTo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(d);
  return true;
}

bool option(json::Input& in, std::optional<std::uint64_t>& out) {
  const json::Token token = in.peek();
  if (token == json::Token::failed) return false;
  if (token == json::Token::null) {
    out.reset();
    return in.read_null("f64");
  }
  // emplace() puts in a 0 for plain() to overwrite, so the value means nothing after a false
  // return.
  return plain(in, out.emplace());
}

}  // namespace whole_number

JOVIAD_RECORD(PlaylistEntry,
              field<&PlaylistEntry::game>("game"),
              field<&PlaylistEntry::title>("title"))

JOVIAD_RECORD(PlaylistSnapshot,
              field<&PlaylistSnapshot::entries>("entries"),
              codec::read_with(field<&PlaylistSnapshot::current>("current"),
                               [](json::Input& in, void* p) {
                                 // `p` is the whole PlaylistSnapshot, not the field. The lambda
                                 // must capture nothing, as read_with takes a plain function
                                 // pointer.
                                 return whole_number::option(in, static_cast<PlaylistSnapshot*>(p)->current);
                               }),
              codec::read_with(field<&PlaylistSnapshot::queued>("queued", defaulted),
                               [](json::Input& in, void* p) {
                                 return whole_number::plain(in, static_cast<PlaylistSnapshot*>(p)->queued);
                               }))

}  // namespace joviad::protocol
