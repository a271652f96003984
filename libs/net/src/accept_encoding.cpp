/*
 * Decides whether a list of weighted codings, such as "gzip;q=0.5, *", permits a given one. The
 * header is cut at commas and each element's parameters go through quality(); an element naming
 * the coding outranks "*" wherever the two stand, so "gzip;q=0, *" refuses gzip but accepts br.
 */
#include "net/accept_encoding.hpp"

#include <charconv>

#include <boost/beast/core/string.hpp>

#include "platform/utf8.hpp"

namespace net {

namespace {

using boost::beast::iequals;
using platform::utf8::trim;

// The weight of one list element's parameters: 1 without "q", else its value
// (0 when it does not read as a number from 0 to 1).
double quality(std::string_view params) {
  while (!params.empty()) {
    auto semicolon = params.find(';');
    auto param = trim(params.substr(0, semicolon));
    params = semicolon == std::string_view::npos ? std::string_view{} : params.substr(semicolon + 1);
    auto equals = param.find('=');
    if (equals == std::string_view::npos || !iequals(trim(param.substr(0, equals)), "q")) continue;
    auto value = trim(param.substr(equals + 1));
    double q = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), q);
    // The number must fill the whole value, so "0.5x" weighs 0. The range test is negated so that
    // a NaN, which from_chars can read, fails it too.
    if (error != std::errc{} || end != value.data() + value.size() || !(q >= 0 && q <= 1)) return 0;
    return q;
  }
  return 1;
}

}  // namespace

bool accepts_encoding(std::optional<std::string_view> header, std::string_view coding) {
  if (!header) return false;
  std::optional<double> named;
  std::optional<double> any;
  std::string_view rest = *header;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto semicolon = element.find(';');
    auto name = trim(element.substr(0, semicolon));
    double q = semicolon == std::string_view::npos ? 1.0 : quality(element.substr(semicolon + 1));
    // A repeated name overwrites the earlier weight: the last one counts.
    if (iequals(name, coding)) named = q;
    else if (name == "*") any = q;
  }
  if (named) return *named > 0;
  return any && *any > 0;
}

}  // namespace net
