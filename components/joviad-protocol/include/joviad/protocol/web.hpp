// Per-game profile keys and the local web server's address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "joviad/protocol/ids.hpp"

namespace joviad::protocol {

// 32 lower-case hex characters: the first 16 bytes of SHA-256 over the domain
// tag, a zero byte, the game id, a zero byte and the profile id. Stable
// across runs and hosts, different per game, not reversible.
std::string profile_key(std::string_view game, std::string_view profile);

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  std::string to_string() const;  // dotted decimal
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

// The seam under lan_ip: which local address would the system use toward
// `destination`? Nothing when no socket, route or local address is had.
class LocalAddressProbe {
 public:
  virtual ~LocalAddressProbe() = default;
  virtual std::optional<Ipv4Address> local_address_toward(Ipv4Address destination) const = 0;
};

// The real probe: a UDP socket bound to 0.0.0.0:0, connected (which sends
// nothing) and asked for its local address, closed again.
class UdpRouteProbe final : public LocalAddressProbe {
 public:
  std::optional<Ipv4Address> local_address_toward(Ipv4Address destination) const override;
};

// The address phones on the local network reach this computer by: the local
// address of the route toward a documentation address (203.0.113.1), unless
// it is unspecified or loopback.
std::optional<Ipv4Address> lan_ip(const LocalAddressProbe& probe);
std::optional<Ipv4Address> lan_ip();

// "http://" + the LAN address + ":7913", or "http://127.0.0.1:7913" without one.
std::string web_base_url(std::optional<Ipv4Address> lan);
std::string web_base_url();

}  // namespace joviad::protocol
