// Per-game profile keys and the local web server's address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "joviad/protocol/ids.hpp"
#include "net/lan.hpp"

namespace joviad::protocol {

// 32 lower-case hex characters: the first 16 bytes of SHA-256 over the domain
// tag, a zero byte, the game id, a zero byte and the profile id. Stable
// across runs and hosts, different per game, not reversible.
std::string profile_key(std::string_view game, std::string_view profile);

// "http://" + the LAN address (net::lan_ip) + ":7913", or "http://127.0.0.1:7913" without one.
std::string web_base_url(std::optional<net::Ipv4Address> lan);
std::string web_base_url();

}  // namespace joviad::protocol
