// The start of every link the local web server hands out for phones.
#pragma once

#include <optional>
#include <string>

#include "net/lan.hpp"

namespace joviad::local_web {

// "http://" + the LAN address (net::lan_ip) + ":7913", or "http://127.0.0.1:7913" without one.
std::string web_base_url(std::optional<net::Ipv4Address> lan);
std::string web_base_url();

}  // namespace joviad::local_web
