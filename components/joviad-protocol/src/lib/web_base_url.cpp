/*
 * Builds the http base URL from the LAN address and the fixed web port, using loopback when there
 * is none.
 */
#include <fmt/format.h>

#include "joviad/protocol/choices.hpp"
#include "joviad/protocol/web.hpp"

namespace joviad::protocol {

std::string web_base_url(std::optional<net::Ipv4Address> lan) {
  return fmt::format("http://{}:{}", lan ? lan->to_string() : "127.0.0.1", choices::kLocalWebPort);
}

std::string web_base_url() { return web_base_url(net::lan_ip()); }

}  // namespace joviad::protocol
