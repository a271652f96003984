// Origins of web pages that may open a WebSocket.
#include "net/origin.hpp"

#include <algorithm>

#include "url/url.hpp"

namespace net {

namespace {

struct Origin {
  std::string scheme;
  std::string host;  // as the URL serialises it: lower case, IPv6 in brackets
  url::HostKind host_kind;
  std::string serialised;
};

std::optional<Origin> parse_origin(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return std::nullopt;
  std::string scheme(parsed->scheme());
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return std::nullopt;
  // The parser has lower-cased scheme and host and dropped a default port.
  std::string host(parsed->host());
  std::string serialised = scheme + "://" + host;
  if (auto port = parsed->port()) (serialised += ':') += *port;
  return Origin{std::move(scheme), std::move(host), parsed->host_kind(), std::move(serialised)};
}

bool loopback(const Origin& origin) {
  if (origin.scheme != "http" && origin.scheme != "https") return false;
  switch (origin.host_kind) {
    case url::HostKind::domain: return origin.host == "localhost";
    case url::HostKind::ipv4: return origin.host.starts_with("127.");
    case url::HostKind::ipv6: return origin.host == "[::1]";
    default: return false;
  }
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  auto origin = parse_origin(url);
  if (!origin) return std::nullopt;
  return std::move(origin->serialised);
}

bool upgrade_origin_allowed(std::optional<std::string_view> header, std::span<const std::string> allowed) {
  if (!header) return true;
  auto origin = parse_origin(*header);
  if (!origin) return false;
  if (loopback(*origin)) return true;
  return std::ranges::find(allowed, origin->serialised) != allowed.end();
}

}  // namespace net
