#include <fmt/format.h>

#include "joviad/local_web/server/base_url.hpp"
#include "joviad/protocol/choices.hpp"

namespace joviad::local_web {

std::string web_base_url(std::optional<net::Ipv4Address> lan) {
  return fmt::format("http://{}:{}", lan ? lan->to_string() : "127.0.0.1", protocol::choices::kLocalWebPort);
}

std::string web_base_url() { return web_base_url(net::lan_ip()); }

}  // namespace joviad::local_web
