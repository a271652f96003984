// Origins of web pages that may open a WebSocket.
#include "net/origin.hpp"

#include <algorithm>

#include <fmt/core.h>

#include <boost/url/parse.hpp>

namespace net {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Origin {
  std::string scheme;
  std::string host;  // as written in the URL (IPv6 in brackets), lower case
  boost::urls::host_type host_type;
  std::string serialised;
};

std::optional<Origin> parse_origin(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority()) return std::nullopt;
  std::string scheme = lower(url->scheme());
  bool secure = scheme == "https" || scheme == "wss";
  if (!secure && scheme != "http" && scheme != "ws") return std::nullopt;
  std::string host = lower(url->encoded_host());  // IPv6 keeps its brackets
  if (host.empty()) return std::nullopt;
  std::string serialised = fmt::format("{}://{}", scheme, host);
  if (url->has_port() && !url->port().empty()) {
    auto port = url->port_number();
    if (port != (secure ? 443 : 80)) serialised += fmt::format(":{}", port);
  }
  return Origin{std::move(scheme), std::move(host), url->host_type(), std::move(serialised)};
}

bool loopback(const Origin& origin) {
  if (origin.scheme != "http" && origin.scheme != "https") return false;
  switch (origin.host_type) {
    case boost::urls::host_type::name: return origin.host == "localhost";
    case boost::urls::host_type::ipv4: return origin.host.starts_with("127.");
    case boost::urls::host_type::ipv6: return origin.host == "[::1]" || origin.host == "[0:0:0:0:0:0:0:1]";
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
