// The address other machines on the local network reach this one by.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace net {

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

// The local address of the route toward a documentation address
// (203.0.113.1), unless it is unspecified or loopback.
std::optional<Ipv4Address> lan_ip(const LocalAddressProbe& probe);
std::optional<Ipv4Address> lan_ip();

}  // namespace net
