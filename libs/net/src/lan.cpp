#include "net/lan.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

namespace net {
namespace {

// A documentation address (RFC 5737): the route toward it is the one to the
// outside, and nothing is ever sent to it.
constexpr Ipv4Address kRouteProbeTarget{{203, 0, 113, 1}};
constexpr std::uint16_t kRouteProbePort = 80;

// Closes the probe socket on every path.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string Ipv4Address::to_string() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::optional<Ipv4Address> UdpRouteProbe::local_address_toward(Ipv4Address destination) const {
  SocketFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::nullopt;

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::nullopt;
  }

  // A UDP connect only picks the route and the local address.
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kRouteProbePort);
  std::memcpy(&target.sin_addr.s_addr, destination.octets.data(), 4);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return std::nullopt;
  }

  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET) {
    return std::nullopt;
  }
  Ipv4Address address;
  std::memcpy(address.octets.data(), &local.sin_addr.s_addr, 4);
  return address;
}

std::optional<Ipv4Address> lan_ip(const LocalAddressProbe& probe) {
  const auto address = probe.local_address_toward(kRouteProbeTarget);
  if (!address) return std::nullopt;
  if (*address == Ipv4Address{} || address->octets[0] == 127) return std::nullopt;
  return address;
}

std::optional<Ipv4Address> lan_ip() { return lan_ip(UdpRouteProbe{}); }

}  // namespace net
