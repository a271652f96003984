// Which web pages may open a WebSocket to a local service. Browsers let any
// page connect to 127.0.0.1; the Origin header they send says whose page it
// is. Programs that are not browsers send no Origin.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace net {

// The origin of an http, https, ws or wss URL as browsers write it: lower-case
// scheme and host, the port only when it is not the scheme's default, e.g.
// "http://192.168.1.20:7913". None for other URLs and unparsable texts.
std::optional<std::string> url_origin(std::string_view url);

// Whether an upgrade request with this Origin header may go on: no header at
// all; an http or https origin whose host is loopback ("localhost",
// 127.0.0.0/8, [::1]); or an origin equal to one of `allowed` (url_origin
// forms). "null" and anything unparsable are refused.
bool upgrade_origin_allowed(std::optional<std::string_view> origin, std::span<const std::string> allowed);

}  // namespace net
